// tavrin-client: calls any operation of the daemon's protocol and prints the
// callbacks as they come and the reply as XML (with --json as JSON). A
// registry map (the reply of fetchInstalledAppsWithOptions) and the apps of a
// developer disk image (fetchInstalledDeveloperAppsWithMountPath) are printed
// as a table of their bundles (identifier, type, version, path) unless --json
// or --xml asks for the whole reply.
//   tavrin-client [--service NAME] [--fd N] [--json | --xml] OPERATION [ARGUMENT...]
//   tavrin-client --list
//   tavrin-client [--json | --xml] --registry-journal
// OPERATION is a selector ("installURL:withOptions:completion:") or its first
// label ("installURL"). An argument is "nil", "@FILE" (a property-list file),
// an inline XML property-list value ("<array><string>a</string></array>"), a
// number or boolean where the operation takes one, a path or file URL where it
// takes a URL, a "file://" URL (as a URL) anywhere else, and otherwise a string.
// --registry-journal prints what the application registry was asked to
// register and unregister (the registry stand-in's journal below the device
// root), oldest first.
// Exit status: 0 reply without error, 1 reply with an error, 2 no connection or
// the service layer failed, 64 wrong usage.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/service/TavrinProtocol.h"
#include "platform/lanvora/Lanvora.h"
#include "platform/plist/PlistSerialization.h"

namespace {

std::mutex gOutput;

enum class Output { Default, XML, JSON };
Output gOutputFormat = Output::Default;

void printXML(const PlistValue& value) {
  PlistData xml;
  if (PlistEncodeXML(value, &xml, nullptr)) fwrite(xml.data(), 1, xml.size(), stdout);
  else fputs("<!-- unencodable -->\n", stdout);
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string base64(const PlistData& data) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t n = uint32_t(data[i]) << 16;
    if (i + 1 < data.size()) n |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < data.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// JSON has no data or dates: data becomes base64 text, a date its ISO 8601 text.
void appendJSON(const PlistValue& value, int indent, std::string* out) {
  std::string pad(static_cast<size_t>(indent + 2), ' ');
  switch (value.type()) {
    case PlistValue::Type::Null: *out += "null"; break;
    case PlistValue::Type::Boolean: *out += value.boolValue() ? "true" : "false"; break;
    case PlistValue::Type::Integer: {
      const PlistInteger* i = value.integer();
      *out += i->isAboveInt64Max() ? std::to_string(i->unsignedValue()) : std::to_string(i->signedValue());
      break;
    }
    case PlistValue::Type::Real: {
      double d = value.doubleValue();
      char buf[64];
      snprintf(buf, sizeof buf, "%.17g", d);
      *out += std::isfinite(d) ? buf : "null";
      break;
    }
    case PlistValue::Type::String: *out += jsonString(*value.string()); break;
    case PlistValue::Type::Data: *out += jsonString(base64(*value.data())); break;
    case PlistValue::Type::Date: {
      time_t t = static_cast<time_t>(value.date()->unixTime());
      struct tm tm;
      gmtime_r(&t, &tm);
      char buf[32];
      strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
      *out += jsonString(buf);
      break;
    }
    case PlistValue::Type::Array: {
      const PlistArray& a = *value.array();
      if (a.empty()) {
        *out += "[]";
        break;
      }
      *out += "[\n";
      for (size_t k = 0; k < a.size(); ++k) {
        *out += pad;
        appendJSON(a[k], indent + 2, out);
        *out += k + 1 < a.size() ? ",\n" : "\n";
      }
      *out += std::string(static_cast<size_t>(indent), ' ') + "]";
      break;
    }
    case PlistValue::Type::Dictionary: {
      const PlistDictionary& d = *value.dictionary();
      if (d.empty()) {
        *out += "{}";
        break;
      }
      *out += "{\n";
      size_t k = 0;
      for (const auto& [key, v] : d) {
        *out += pad + jsonString(key) + ": ";
        appendJSON(v, indent + 2, out);
        *out += ++k < d.size() ? ",\n" : "\n";
      }
      *out += std::string(static_cast<size_t>(indent), ' ') + "}";
      break;
    }
  }
}

void printValue(const PlistValue& value) {
  if (gOutputFormat == Output::JSON) {
    std::string json;
    appendJSON(value, 0, &json);
    json += "\n";
    fputs(json.c_str(), stdout);
  } else {
    printXML(value);
  }
}

const char* const kMapBuckets[] = {"System",       "Fundry",       "Internal",  "User",
                                   "VPNPlugin",    "ExtaraPlugin", "Framework", "EmbeddedDovikApp"};

// A registry map: the eight buckets of records and "PartialResultReturned".
bool isRegistryMap(const PlistValue& value) {
  const PlistDictionary* d = value.dictionary();
  if (!d || !d->find("PartialResultReturned") || !d->find("PartialResultReturned")->isBoolean()) return false;
  for (const char* bucket : kMapBuckets)
    if (!d->dictionary(bucket)) return false;
  return true;
}

// The bundle's version as its Info.plist gives it, or "-".
std::string versionAt(const std::string* path) {
  if (!path) return "-";
  std::optional<PlistValue> info = PlistReadFile(*path + "/Info.plist", nullptr, nullptr);
  const PlistDictionary* d = info ? info->dictionary() : nullptr;
  for (const char* key : {"ZCBundleVersion", "ZCBundleShortVersionString"})
    if (const std::string* v = d ? d->string(key) : nullptr) return *v;
  return "-";
}

// Rows of four columns, each but the last padded to its widest cell.
void printTable(const std::vector<std::vector<std::string>>& rows) {
  size_t widths[3] = {0, 0, 0};
  for (const auto& row : rows)
    for (size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], row[c].size());
  for (const auto& row : rows) {
    for (size_t c = 0; c < 3; ++c) printf("%-*s  ", static_cast<int>(widths[c]), row[c].c_str());
    printf("%s\n", row[3].c_str());
  }
}

void printRegistryMapTable(const PlistDictionary& map) {
  std::vector<std::vector<std::string>> rows = {{"IDENTIFIER", "TYPE", "VERSION", "PATH"}};
  for (const char* bucket : kMapBuckets) {
    const PlistDictionary* records = map.dictionary(bucket);
    std::vector<std::string> identifiers = records->keys();
    std::sort(identifiers.begin(), identifiers.end());
    for (const std::string& identifier : identifiers) {
      const PlistDictionary* record = records->dictionary(identifier);
      const std::string* path = record ? record->string("Path") : nullptr;
      rows.push_back({identifier, bucket, versionAt(path), path ? *path : "-"});
    }
  }
  printf("reply: registry map of %zu bundles, PartialResultReturned %s\n", rows.size() - 1,
         map.find("PartialResultReturned")->boolValue() ? "YES" : "NO");
  printTable(rows);
}

// The apps of a developer disk image (identifier to record).
void printDeveloperAppsTable(const PlistDictionary& apps) {
  std::vector<std::vector<std::string>> rows = {{"IDENTIFIER", "TYPE", "VERSION", "PATH"}};
  std::vector<std::string> identifiers = apps.keys();
  std::sort(identifiers.begin(), identifiers.end());
  for (const std::string& identifier : identifiers) {
    const PlistDictionary* record = apps.dictionary(identifier);
    const std::string* type = record ? record->string("ApplicationType") : nullptr;
    const std::string* path = record ? record->string("Path") : nullptr;
    rows.push_back({identifier, type ? *type : "-", versionAt(path), path ? *path : "-"});
  }
  printf("reply: %zu bundles on the developer disk image\n", rows.size() - 1);
  printTable(rows);
}

// The application registry's journal of registrations, oldest first.
int printRegistryJournal() {
  std::vector<RGJournalEntry> journal = RGReadJournal();
  if (gOutputFormat != Output::Default) {
    PlistArray entries;
    for (const RGJournalEntry& e : journal)
      entries.emplace_back(PlistDictionary{{"Operation", e.operation},
                                           {"ZCBundleIdentifier", e.identifier},
                                           {"Path", e.path},
                                           {"Accepted", e.accepted}});
    printValue(PlistValue(std::move(entries)));
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"OPERATION", "IDENTIFIER", "ANSWER", "PATH"}};
  for (const RGJournalEntry& e : journal)
    rows.push_back({e.operation, e.identifier.empty() ? "-" : e.identifier, e.accepted ? "accepted" : "refused",
                    e.path});
  printf("registry journal (%s): %zu calls\n", RGStoreURL().path().c_str(), journal.size());
  printTable(rows);
  return 0;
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
    printValue(PlistValue(d));
    fflush(stdout);
  }
  void delegateMessageDeliveryComplete() override {
    std::lock_guard<std::mutex> lock(gOutput);
    printf("delegateMessageDeliveryComplete\n");
    fflush(stdout);
  }
};

int usage() {
  fprintf(stderr, "usage: tavrin-client [--service NAME] [--fd N] [--json | --xml] OPERATION [ARGUMENT...]\n"
                  "       tavrin-client --list\n"
                  "       tavrin-client [--json | --xml] --registry-journal\n");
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
    if (flag == "--registry-journal") return printRegistryJournal();
    if (flag == "--json" || flag == "--xml") {
      gOutputFormat = flag == "--json" ? Output::JSON : Output::XML;
      continue;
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
      const PlistValue* result = d.find("Result");
      if (gOutputFormat == Output::Default && !failed && result && isRegistryMap(*result)) {
        printRegistryMapTable(*result->dictionary());
      } else if (gOutputFormat == Output::Default && !failed && result && result->dictionary() &&
                 selector->name == "fetchInstalledDeveloperAppsWithMountPath:completion:") {
        printDeveloperAppsTable(*result->dictionary());
      } else {
        printf("reply:\n");
        printValue(PlistValue(d));
      }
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
