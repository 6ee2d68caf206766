// tavrin-test-server: serves the daemon's protocol through the real request
// frame with a few bodies of its own, for end-to-end tests of the frame and the
// service layer (the daemon program itself needs a whole device to start).
//   tavrin-test-server [--service NAME]
// Prints "READY" once it listens and every log line as "LOG <level> <function> | <message>".
// Bodies: installURL sends the progress steps listed in options "Progress"
// ([[status, percent], [status]] ...), then the last callback and an empty
// receipt with "PackageURL" (the URL's text, or any other value given) and
// "PackageExisted" (whether an item was at the URL's path), or, with option
// "Error" (an error's property list), that error, each "$PACKAGE" in its
// messages (underlying errors included) replaced by the URL's path; with
// option "WaitForClientToLeave" it first prints "WAITING" and waits until the
// client has gone;
// uninstallIdentifiers sends one progress dictionary (or, as they stand, the
// dictionaries listed in options "Progress"), the last callback and its
// receipt (of the identifiers in option "Removed" when given, else of all
// but those ending in ".missing", as if they were not installed);
// lookupUninstalledWithOptions, fetchDiskUsageForIdentifiers and
// listSafeHarborsOfType answer option "Reply" when given;
// enumerateInstalledAppsWithOptions with option
// "WaitForClientToLeave" sends one record, waits until the client has gone,
// then finishes, and with option "Records" sends those records, the last
// callback and no error; lookupUninstalledWithOptions with option "Throw"
// throws; fetchInstalledAppsWithOptions answers {"ClientName": client name,
// "Options": the options given, when a dictionary}.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "daemon/service/TNClientConnection.h"
#include "library/base/TNErrors.h"
#include "platform/foundation/ProgramInfo.h"
#include "platform/ipc/PiporaListener.h"
#include "platform/log/Syslane.h"

namespace {

std::mutex gOutput;

// The error's property list with "$PACKAGE" in each message replaced.
PlistValue withPackage(const PlistValue& error, const std::string& package) {
  const PlistDictionary* d = error.dictionary();
  if (!d) return error;
  PlistDictionary out = *d;
  if (const PlistDictionary* info = d->dictionary("UserInfo")) {
    PlistDictionary changed = *info;
    if (const std::string* message = info->string(kLocalizedDescriptionKey)) {
      std::string text = *message;
      for (size_t at; (at = text.find("$PACKAGE")) != std::string::npos;) text.replace(at, 8, package);
      changed.set(kLocalizedDescriptionKey, text);
    }
    out.set("UserInfo", changed);
  }
  if (const PlistValue* underlying = d->find("Underlying")) out.set("Underlying", withPackage(*underlying, package));
  return PlistValue(out);
}

// The option "Reply" of a request, when given.
const PlistValue* cannedReply(const PiporaValue& options) {
  const PlistDictionary* o = options.isPlist() ? options.dictionary() : nullptr;
  return o ? o->find("Reply") : nullptr;
}

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutput);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

class TestClientConnection : public TNClientConnection {
 public:
  void installURL(const PiporaValue& url, const PiporaValue& options, TNDictionaryReply completion) override {
    const PlistDictionary* o = options.dictionary();
    const PlistArray* steps = o ? o->array("Progress") : nullptr;
    for (const PlistValue& step : steps ? *steps : PlistArray{}) {
      const PlistArray* s = step.array();
      if (!s || s->empty() || !(*s)[0].string()) continue;
      if (s->size() > 1) sendProgressWithStatus(*(*s)[0].string(), static_cast<uint32_t>((*s)[1].uint64Value()));
      else sendProgressWithStatus(*(*s)[0].string());
    }
    if (o && o->contains("WaitForClientToLeave")) {
      say("WAITING");
      piporaConnection()->waitUntilPeerClosedForTesting();
    }
    sendDelegateMessagesComplete();
    std::string path = url.isURL() ? url.url()->path() : "";
    if (const PlistValue* error = o ? o->find("Error") : nullptr) {
      completion(PlistValue(), TNError::fromPlist(withPackage(*error, path)));
      return;
    }
    PlistDictionary receipt{{"InstalledAppInfoArray", PlistValue(PlistArray{})}};
    if (!url.isNil()) receipt.set("PackageURL", url.isURL() ? PlistValue(url.url()->description()) : url.plist());
    struct stat st {};
    if (url.isURL()) receipt.set("PackageExisted", lstat(path.c_str(), &st) == 0);
    completion(PlistValue(std::move(receipt)), nullptr);
  }

  void uninstallIdentifiers(const PiporaValue& identifiers, const PiporaValue& options,
                            TNDictionaryReply completion) override {
    const PlistDictionary* o = options.dictionary();
    if (const PlistArray* steps = o ? o->array("Progress") : nullptr) {
      for (const PlistValue& step : *steps)
        if (const PlistDictionary* d = step.dictionary()) sendProgressWithDictionary(*d);
    } else {
      sendProgressWithDictionary({{"Status", "RemovingApplication"}, {"PercentComplete", PlistValue(50u)}});
    }
    PlistArray removed;
    const PlistArray* listed = o ? o->array("Removed") : nullptr;
    const PlistArray* named = listed ? listed : identifiers.array();
    auto notInstalled = [&](const PlistValue& id) {
      const std::string* s = id.string();
      return !listed && s && s->size() >= 8 && s->compare(s->size() - 8, 8, ".missing") == 0;
    };
    if (named)
      for (const PlistValue& id : *named)
        if (!notInstalled(id)) removed.push_back(PlistValue(PlistDictionary{{"ZCBundleIdentifier", id}}));
    sendDelegateMessagesComplete();
    completion(PlistValue(PlistDictionary{{"UninstalledAppInfoArray", PlistValue(removed)}}), nullptr);
  }

  void enumerateInstalledAppsWithOptions(const PiporaValue& options, TNErrorReply completion) override {
    const PlistDictionary* o = options.dictionary();
    const PlistArray* records = o ? o->array("Records") : nullptr;
    if (!o || (!o->contains("WaitForClientToLeave") && !records)) {
      TNClientConnection::enumerateInstalledAppsWithOptions(options, completion);
      return;
    }
    std::shared_ptr<KEPiporaConnection> connection = piporaConnection();
    auto proxy = connection->remoteObjectProxyWithErrorHandler([](TNErrorRef error) {
      TNLog(kSyslaneLevelError, "test-server enumerate", "Failed to call enumerator callback: %@", error);
    });
    if (records) {
      for (const PlistValue& record : *records)
        PiporaCall<&TavrinDelegateProtocol::enumerateAppDictionary>(*proxy, PiporaValue(record), TNErrorRef());
      sendDelegateMessagesComplete();
      completion(nullptr);
      return;
    }
    PiporaCall<&TavrinDelegateProtocol::enumerateAppDictionary>(
        *proxy, PiporaValue(PlistDictionary{{"ZCBundleIdentifier", "com.example.a"}}), TNErrorRef());
    say("WAITING");
    connection->waitUntilPeerClosedForTesting();
    sendDelegateMessagesComplete();
    completion(nullptr);
    // The failed last callback is reported on the queue after this body; the
    // marker follows it there.
    connection->queue()->async([] { say("REQUEST DONE"); });
  }

  void lookupUninstalledWithOptions(const PiporaValue& options, TNDictionaryReply completion) override {
    const PlistDictionary* o = options.dictionary();
    if (o && o->contains("Throw")) throw TNException("TestException", "thrown on request");
    if (const PlistValue* reply = cannedReply(options)) return completion(*reply, nullptr);
    TNClientConnection::lookupUninstalledWithOptions(options, completion);
  }

  void fetchDiskUsageForIdentifiers(const PiporaValue& identifiers, const PiporaValue& options,
                                    TNDictionaryReply completion) override {
    if (const PlistValue* reply = cannedReply(options)) return completion(*reply, nullptr);
    TNClientConnection::fetchDiskUsageForIdentifiers(identifiers, options, completion);
  }

  void listSafeHarborsOfType(int32_t type, const PiporaValue& options, TNDictionaryReply completion) override {
    if (const PlistValue* reply = cannedReply(options)) return completion(*reply, nullptr);
    TNClientConnection::listSafeHarborsOfType(type, options, completion);
  }

  void fetchInstalledAppsWithOptions(const PiporaValue& options, TNDictionaryReply completion) override {
    PlistDictionary reply{{"ClientName", clientName()}};
    if (options.dictionary()) reply.set("Options", options.plist());
    completion(PlistValue(std::move(reply)), nullptr);
  }
};

class TestServiceDelegate : public KEPiporaListenerDelegate {
 public:
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    c->setExportedInterface(TavrinProtocol::table().interface());
    auto client = std::make_shared<TestClientConnection>();
    c->setExportedObject(client);
    c->setRemoteObjectInterface(TavrinDelegateProtocol::table().interface());
    client->setPiporaConnection(c);
    c->setInterruptionHandler([] {});
    c->setInvalidationHandler([] {});
    c->resume();
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "tavrin-test-server",
                            "usage: tavrin-test-server [--service NAME]\n"
                            "Serves the daemon's protocol with test bodies (see its source); prints READY once it listens.\n"))
    return 0;
  std::string service = kTavrinServiceName;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--service") service = argv[++i];
  SyslaneSetCaptureHookForTesting([](int level, const std::string& function, const std::string& message) {
    say("LOG " + std::to_string(level) + " " + function + " | " + SyslaneEscape(message));
  });
  auto listener = KEPiporaListener::initWithMachServiceName(service);
  listener->setDelegate(std::make_shared<TestServiceDelegate>());
  TNErrorRef error;
  if (!listener->resume(&error)) {
    fprintf(stderr, "tavrin-test-server: %s\n", error->description().c_str());
    return 1;
  }
  say("READY");
  for (;;) pause();
}
