// tavrin-client: calls any operation of the daemon's protocol and prints the
// callbacks as they come and the reply as XML.
//   tavrin-client [--service NAME] [--fd N] OPERATION [ARGUMENT...]
//   tavrin-client --list
// OPERATION is a selector ("installURL:withOptions:completion:") or its first
// label ("installURL"). An argument is "nil", "@FILE" (a property-list file),
// an inline XML property-list value ("<array><string>a</string></array>"), a
// number or boolean where the operation takes one, a path or file URL where it
// takes a URL, a "file://" URL (as a URL) anywhere else, and otherwise a string.
// Exit status: 0 reply without error, 1 reply with an error, 2 no connection or
// the service layer failed, 64 wrong usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/service/TavrinProtocol.h"
#include "platform/plist/PlistSerialization.h"

namespace {

std::mutex gOutput;

void printXML(const PlistValue& value) {
  PlistData xml;
  if (PlistEncodeXML(value, &xml, nullptr)) fwrite(xml.data(), 1, xml.size(), stdout);
  else fputs("<!-- unencodable -->\n", stdout);
}

// Prints the daemon's callbacks as they arrive, on the connection's queue.
class PrintingDelegate : public TavrinDelegateProtocol {
 public:
  void reportProgress(const PiporaValue& progress) override {
    std::lock_guard<std::mutex> lock(gOutput);
    const PlistDictionary* d = progress.dictionary();
    const std::string* status = d ? d->string(kTNCallbackStatusKey) : nullptr;
    const PlistValue* percent = d ? d->find(kTNCallbackPercentCompleteKey) : nullptr;
    printf("reportProgress: %s %s\n", status ? status->c_str() : "(null)",
           percent ? percent->description().c_str() : "(null)");
    fflush(stdout);
  }
  void enumerateAppDictionary(const PiporaValue& record, TNErrorRef error) override {
    std::lock_guard<std::mutex> lock(gOutput);
    PlistDictionary d;
    if (!record.isNil()) d.set("Record", record.plist());
    if (error) d.set("Error", error->toPlist());
    printf("enumerateAppDictionary:\n");
    printXML(PlistValue(d));
    fflush(stdout);
  }
  void delegateMessageDeliveryComplete() override {
    std::lock_guard<std::mutex> lock(gOutput);
    printf("delegateMessageDeliveryComplete\n");
    fflush(stdout);
  }
};

int usage() {
  fprintf(stderr, "usage: tavrin-client [--service NAME] [--fd N] OPERATION [ARGUMENT...] | --list\n");
  return 64;
}

const PiporaSelector* findOperation(const std::string& name) {
  const PiporaProtocol& protocol = TavrinProtocol::table().protocol();
  if (const PiporaSelector* s = protocol.find(name)) return s;
  for (const PiporaSelector& s : protocol.selectors)
    if (s.name.substr(0, s.name.find(':')) == name) return &s;
  return nullptr;
}

bool parseArgument(const std::string& text, PiporaKind kind, PiporaValue* out, std::string* why) {
  if (text == "nil") {
    *out = PiporaValue();
    return true;
  }
  switch (kind) {
    case PiporaKind::URL: {
      URL url = text.rfind("file://", 0) == 0 ? URL::fromString(text) : URL();
      if (url.empty()) {
        std::string path = text;
        if (path.empty() || path[0] != '/') {
          char cwd[4096];
          if (!getcwd(cwd, sizeof cwd)) return false;
          path = std::string(cwd) + "/" + path;
        }
        url = URL::fileURL(path, !path.empty() && path.back() == '/');
      }
      *out = PiporaValue(url);
      return true;
    }
    case PiporaKind::Integer: {
      char* end = nullptr;
      long long n = strtoll(text.c_str(), &end, 0);
      if (text.empty() || *end) {
        *why = "not a number: " + text;
        return false;
      }
      *out = PiporaValue(PlistValue(n));
      return true;
    }
    case PiporaKind::Boolean:
      *out = PiporaValue(PlistValue(text == "true" || text == "yes" || text == "1"));
      return true;
    case PiporaKind::Error:
      *why = "errors cannot be given as arguments";
      return false;
    case PiporaKind::Object:
      break;
  }
  if (text.rfind("file://", 0) == 0) {
    URL url = URL::fromString(text);
    if (url.empty()) {
      *why = "not a file URL: " + text;
      return false;
    }
    *out = PiporaValue(url);
    return true;
  }
  TNErrorRef error;
  if (text[0] == '@') {
    std::optional<PlistValue> v = PlistReadFile(text.substr(1), nullptr, &error);
    if (!v) {
      *why = error->description();
      return false;
    }
    *out = PiporaValue(*v);
    return true;
  }
  if (text[0] == '<') {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + text + "</plist>";
    std::optional<PlistValue> v = PlistDecode(doc, nullptr, &error);
    if (!v) {
      *why = error->description();
      return false;
    }
    *out = PiporaValue(*v);
    return true;
  }
  *out = PiporaValue(text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service = kTavrinServiceName;
  int fd = -1;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    std::string flag = argv[i];
    if (flag == "--list") {
      for (const PiporaSelector& s : TavrinProtocol::table().protocol().selectors)
        printf("%s%s%s\n", s.name.c_str(), s.requiredEntitlement.empty() ? "" : "  entitlement ",
               s.requiredEntitlement.c_str());
      return 0;
    }
    if (i + 1 >= argc) return usage();
    if (flag == "--service") service = argv[++i];
    else if (flag == "--fd") fd = atoi(argv[++i]);
    else return usage();
  }
  if (i >= argc) return usage();
  const PiporaSelector* selector = findOperation(argv[i++]);
  if (!selector) {
    fprintf(stderr, "tavrin-client: no operation %s (see --list)\n", argv[i - 1]);
    return 64;
  }
  if (static_cast<size_t>(argc - i) != selector->arguments.size()) {
    fprintf(stderr, "tavrin-client: %s takes %zu arguments\n", selector->name.c_str(),
            selector->arguments.size());
    return 64;
  }
  PiporaArguments arguments;
  for (size_t k = 0; k < selector->arguments.size(); ++k) {
    PiporaValue v;
    std::string why;
    if (!parseArgument(argv[i + k], selector->arguments[k], &v, &why)) {
      fprintf(stderr, "tavrin-client: argument %zu: %s\n", k + 1, why.c_str());
      return 64;
    }
    arguments.push_back(std::move(v));
  }

  TNErrorRef error;
  std::shared_ptr<KEPiporaConnection> connection =
      fd >= 0 ? KEPiporaConnection::connectionWithSocket(fd, service, &error)
              : KEPiporaConnection::initWithServiceName(service, &error);
  if (!connection) {
    fprintf(stderr, "tavrin-client: cannot connect to %s: %s\n", service.c_str(),
            error ? error->description().c_str() : "unknown error");
    return 2;
  }
  auto delegate = std::make_shared<PrintingDelegate>();
  connection->setExportedInterface(TavrinDelegateProtocol::table().interface());
  connection->setExportedObject(
      std::make_shared<PiporaTableExport<TavrinDelegateProtocol>>(TavrinDelegateProtocol::table(), delegate));
  connection->setRemoteObjectInterface(TavrinProtocol::table().interface());
  connection->resume();

  int status = 2;
  TNErrorRef layerError;
  auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler([&](TNErrorRef e) { layerError = e; });
  if (!selector->hasReply) {
    proxy->invoke(*selector, std::move(arguments));
    // One-way: a second request tells whether the daemon is still there once
    // the first was served (requests of a connection are served in order).
    const PiporaSelector* probe = TavrinProtocol::table().protocol().find("checkCapabilities:withOptions:completion:");
    bool answered = false;
    proxy->invoke(*probe, {PiporaValue(), PiporaValue()}, [&](PiporaArguments) { answered = true; });
    printf("%s: %s\n", selector->name.c_str(), answered ? "the service is still running" : "the service ended");
    status = answered || layerError ? 0 : 2;
  } else {
    proxy->invoke(*selector, std::move(arguments), [&](PiporaArguments reply) {
      std::lock_guard<std::mutex> lock(gOutput);
      PlistDictionary d;
      bool failed = false;
      for (size_t k = 0; k < reply.size(); ++k) {
        if (selector->replyArguments[k] == PiporaKind::Error) {
          if (TNErrorRef e = reply[k].error()) {
            d.set("Error", e->toPlist());
            failed = true;
          }
        } else if (!reply[k].isNil()) {
          d.set("Result", reply[k].isURL() ? PlistValue(reply[k].url()->description()) : reply[k].plist());
        }
      }
      printf("reply:\n");
      printXML(PlistValue(d));
      fflush(stdout);
      status = failed ? 1 : 0;
    });
    if (layerError) {
      fprintf(stderr, "tavrin-client: %s\n", layerError->description().c_str());
      status = 2;
    }
  }
  connection->invalidate();
  return status;
}
