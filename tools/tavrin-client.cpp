// tavrin-client: calls any operation of the daemon's protocol and prints the
// daemon's callbacks as they come and then the reply. The usage text
// (tavrin-client --help, built from the protocol table) lists the operations
// with their arguments, the options, the argument forms, the output forms and
// the exit statuses.
//   tavrin-client [--service NAME] [--fd N] [--json | --xml] OPERATION [ARGUMENT...]
//   tavrin-client --list | --help
//   tavrin-client [--json | --xml] --registry-journal
// By default the reply is an XML property list, a registry map or the apps
// of a developer disk image a table of their bundles, and an install receipt
// a few lines per installed bundle; install and uninstall progress is a progress bar on a terminal
// and "reportProgress:" lines otherwise. With --json every callback and the
// reply is one JSON object a line. --registry-journal prints what the
// application registry was asked to register and unregister, oldest first.
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/TavrinProtocol.h"
#include "platform/lanvora/Lanvora.h"
#include "platform/plist/PlistSerialization.h"

namespace {

enum class Output { Default, XML, JSON };

void printXML(const PlistValue& value) {
  PlistData xml;
  if (PlistEncodeXML(value, &xml, nullptr)) fwrite(xml.data(), 1, xml.size(), stdout);
  else fputs("<!-- unencodable -->\n", stdout);
}

// ---- JSON ----------------------------------------------------------------
// A script reads every property-list type back: dates and data are objects
// of one "$" key, and a dictionary's own key that begins with "$" gets one
// more "$" in front, so such an object is never a reply's own dictionary.

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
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

// The shortest text that reads back as the same double; JSON has no NaN or infinity.
std::string jsonReal(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// {"$date": "YYYY-MM-DDTHH:MM:SSZ"}: UTC, whole seconds (rounded down), the
// years 0000 to 9999 as the XML form has them; null for any other date.
std::string jsonDate(const PlistDate& date) {
  double unix = std::floor(date.unixTime());
  struct tm tm {};
  time_t t = static_cast<time_t>(std::isfinite(unix) ? unix : 0);
  if (!std::isfinite(unix) || unix < -62167219200.0 || unix > 253402300799.0 || !gmtime_r(&t, &tm))
    return "{\"$date\":null}";
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return "{\"$date\":\"" + std::string(buf) + "\"}";
}

// {"$data": "BASE64"}: standard alphabet, "=" padding, no line breaks.
std::string jsonData(const PlistData& data) {
  std::string out = "{\"$data\":\"";
  const size_t kChunk = 3 * 65536;  // a multiple of 3, so chunks join without padding between
  std::vector<unsigned char> encoded(4 * (kChunk / 3) + 1);
  for (size_t at = 0; at < data.size(); at += kChunk) {
    size_t n = std::min(kChunk, data.size() - at);
    int written = EVP_EncodeBlock(encoded.data(), data.data() + at, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(written));
  }
  return out + "\"}";
}

void appendJSON(const PlistValue& value, std::string* out) {
  switch (value.type()) {
    case PlistValue::Type::Null: *out += "null"; break;
    case PlistValue::Type::Boolean: *out += value.boolValue() ? "true" : "false"; break;
    case PlistValue::Type::Integer: {
      const PlistInteger* i = value.integer();
      *out += i->isAboveInt64Max() ? std::to_string(i->unsignedValue()) : std::to_string(i->signedValue());
      break;
    }
    case PlistValue::Type::Real: *out += jsonReal(value.doubleValue()); break;
    case PlistValue::Type::String: *out += jsonString(*value.string()); break;
    case PlistValue::Type::Data: *out += jsonData(*value.data()); break;
    case PlistValue::Type::Date: *out += jsonDate(*value.date()); break;
    case PlistValue::Type::Array: {
      *out += '[';
      bool first = true;
      for (const PlistValue& v : *value.array()) {
        if (!first) *out += ',';
        first = false;
        appendJSON(v, out);
      }
      *out += ']';
      break;
    }
    case PlistValue::Type::Dictionary: {
      *out += '{';
      bool first = true;
      for (const auto& [key, v] : *value.dictionary()) {
        if (!first) *out += ',';
        first = false;
        *out += jsonString(!key.empty() && key[0] == '$' ? "$" + key : key);
        *out += ':';
        appendJSON(v, out);
      }
      *out += '}';
      break;
    }
  }
}

// ---- The registry-map table -----------------------------------------------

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

// An install receipt: {"InstalledAppInfoArray": [one or more registration records]} and nothing else.
bool isInstallReceipt(const PlistValue& value) {
  const PlistDictionary* d = value.dictionary();
  const PlistArray* records = d ? d->array("InstalledAppInfoArray") : nullptr;
  if (!records || records->empty() || d->size() != 1) return false;
  for (const PlistValue& record : *records)
    if (!record.dictionary()) return false;
  return true;
}

// A few lines per installed bundle: identifier and version, then its bundle
// and data containers.
void printInstallReceipt(const PlistDictionary& receipt) {
  const PlistArray& records = *receipt.array("InstalledAppInfoArray");
  printf("reply: installed %zu bundle%s\n", records.size(), records.size() == 1 ? "" : "s");
  for (const PlistValue& value : records) {
    const PlistDictionary& record = *value.dictionary();
    const std::string* identifier = record.string("ZCBundleIdentifier");
    const std::string* path = record.string("Path");
    const std::string* version = record.string("ZCBundleVersion");
    printf("%s %s\n", identifier ? identifier->c_str() : "-", version ? version->c_str() : versionAt(path).c_str());
    printf("  bundle:           %s\n", path ? path->c_str() : "-");
    if (const std::string* container = record.string("BundleContainer"))
      printf("  bundle container: %s\n", container->c_str());
    if (const std::string* container = record.string("Container"))
      printf("  data container:   %s\n", container->c_str());
  }
}

// The application registry's journal of registrations, oldest first.
int printRegistryJournal(Output format) {
  std::vector<RGJournalEntry> journal = RGReadJournal();
  if (format != Output::Default) {
    PlistArray entries;
    for (const RGJournalEntry& e : journal)
      entries.emplace_back(PlistDictionary{{"Operation", e.operation},
                                           {"ZCBundleIdentifier", e.identifier},
                                           {"Path", e.path},
                                           {"Accepted", e.accepted}});
    if (format == Output::JSON) {
      std::string line;
      appendJSON(PlistValue(std::move(entries)), &line);
      puts(line.c_str());
    } else {
      printXML(PlistValue(std::move(entries)));
    }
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

// ---- Progress on a terminal -----------------------------------------------

// One line redrawn in place: "[#########---------------------]  30% Status".
// The percent shown only rises; a report without one keeps the last.
class ProgressBar {
 public:
  void update(const PlistDictionary* progress) {
    if (const std::string* status = progress ? progress->string(kTNCallbackStatusKey) : nullptr) status_ = *status;
    const PlistValue* percent = progress ? progress->find(kTNCallbackPercentCompleteKey) : nullptr;
    if (percent && (percent->isInteger() || percent->isReal()) && !std::isnan(percent->doubleValue()))
      percent_ = std::max(percent_, static_cast<unsigned>(std::clamp(percent->doubleValue(), 0.0, 100.0)));
    draw();
  }
  // Leaves the last state on its own line, so what follows starts on a fresh one.
  void end() {
    if (!drawn_) return;
    fputc('\n', stdout);
    fflush(stdout);
    drawn_ = false;
    drawnWidth_ = 0;
  }

 private:
  static size_t terminalColumns() {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }
  void draw() {
    size_t columns = std::max<size_t>(terminalColumns(), 2);
    size_t bar = columns >= 60 ? 30 : std::max<size_t>(10, columns / 3);
    size_t filled = bar * percent_ / 100;
    char percent[8];
    snprintf(percent, sizeof percent, "%3u%%", percent_);
    std::string line = "[" + std::string(filled, '#') + std::string(bar - filled, '-') + "] " + percent + " " + status_;
    // Never the last column: a line that wraps cannot be redrawn with a carriage return.
    if (line.size() > columns - 1) line.resize(columns - 1);
    size_t width = line.size();
    if (width < drawnWidth_) line.append(drawnWidth_ - width, ' ');
    fputc('\r', stdout);
    fputs(line.c_str(), stdout);
    fflush(stdout);
    drawn_ = true;
    drawnWidth_ = width;
  }

  std::string status_;
  unsigned percent_ = 0;
  bool drawn_ = false;
  size_t drawnWidth_ = 0;
};

// ---- Everything the tool prints on standard output ------------------------

// Callbacks arrive on the connection's queue and the reply on another, so
// every print holds one lock; anything but progress first ends the bar.
class Console {
 public:
  Console(Output format, bool terminal) : format_(format) {
    if (terminal && format != Output::JSON) bar_.emplace();
  }

  void progress(const PiporaValue& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (format_ == Output::JSON) {
      event("reportProgress", {{"Progress", progress.plist()}});
      return;
    }
    if (bar_) {
      bar_->update(progress.dictionary());
      return;
    }
    const PlistDictionary* d = progress.dictionary();
    const std::string* status = d ? d->string(kTNCallbackStatusKey) : nullptr;
    const PlistValue* percent = d ? d->find(kTNCallbackPercentCompleteKey) : nullptr;
    printf("reportProgress: %s %s\n", status ? status->c_str() : "(null)",
           percent ? percent->description().c_str() : "(null)");
    fflush(stdout);
  }

  void record(const PiporaValue& record, TNErrorRef error) {
    std::lock_guard<std::mutex> lock(mutex_);
    PlistDictionary d;
    if (!record.isNil()) d.set("Record", record.plist());
    if (error) d.set("Error", error->toPlist());
    if (format_ == Output::JSON) {
      event("enumerateAppDictionary", std::move(d));
      return;
    }
    endBar();
    printf("enumerateAppDictionary:\n");
    printXML(PlistValue(d));
    fflush(stdout);
  }

  void lastCallback() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (format_ == Output::JSON) {
      event("delegateMessageDeliveryComplete", {});
      return;
    }
    endBar();
    printf("delegateMessageDeliveryComplete\n");
    fflush(stdout);
  }

  // reply: {"Result": ..., "Error": ...}, each only when the daemon gave it.
  void reply(PlistDictionary reply, bool failed, const std::string& selector) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (format_ == Output::JSON) {
      event("reply", std::move(reply));
      return;
    }
    endBar();
    const PlistValue* result = reply.find("Result");
    if (format_ == Output::Default && !failed && result && isRegistryMap(*result)) {
      printRegistryMapTable(*result->dictionary());
    } else if (format_ == Output::Default && !failed && result && isInstallReceipt(*result)) {
      printInstallReceipt(*result->dictionary());
    } else if (format_ == Output::Default && !failed && result && result->dictionary() &&
               selector == "fetchInstalledDeveloperAppsWithMountPath:completion:") {
      printDeveloperAppsTable(*result->dictionary());
    } else {
      printf("reply:\n");
      printXML(PlistValue(reply));
    }
    fflush(stdout);
  }

  // A one-way operation has no reply: whether the service was still there after it.
  void sent(const std::string& selector, bool serviceRunning) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (format_ == Output::JSON) {
      event("sent", {{"ServiceRunning", serviceRunning}});
      return;
    }
    endBar();
    printf("%s: %s\n", selector.c_str(), serviceRunning ? "the service is still running" : "the service ended");
    fflush(stdout);
  }

  // Before the tool writes to standard error or ends.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    endBar();
  }

 private:
  void endBar() {
    if (bar_) bar_->end();
  }
  void event(const char* name, PlistDictionary fields) {
    PlistDictionary e{{"event", name}};
    for (const auto& [key, value] : fields) e.set(key, value);
    std::string line;
    appendJSON(PlistValue(std::move(e)), &line);
    line += '\n';
    fputs(line.c_str(), stdout);
    fflush(stdout);
  }

  std::mutex mutex_;
  Output format_;
  std::optional<ProgressBar> bar_;
};

// Hands the daemon's callbacks, as they arrive, to the console.
class PrintingDelegate : public TavrinDelegateProtocol {
 public:
  explicit PrintingDelegate(Console& console) : console_(console) {}
  void reportProgress(const PiporaValue& progress) override { console_.progress(progress); }
  void enumerateAppDictionary(const PiporaValue& record, TNErrorRef error) override {
    console_.record(record, error);
  }
  void delegateMessageDeliveryComplete() override { console_.lastCallback(); }

 private:
  Console& console_;
};

// ---- Usage ----------------------------------------------------------------

// An argument's name in the usage text, from its selector label: the noun
// after the first label's last preposition or leading verb, or after a later
// label's leading word ("installURL" URL, "withOptions" OPTIONS,
// "snapshotGMAppInCompanionAppID" COMPANION_APP_ID, "options" OPTIONS).
std::string argumentName(std::string_view label, bool first) {
  auto upper = [&](size_t i) { return i < label.size() && isupper(static_cast<unsigned char>(label[i])); };
  size_t from = std::string_view::npos;
  if (first) {
    for (std::string_view preposition : {"With", "At", "Of", "In", "For", "To"})
      for (size_t i = 1; i + preposition.size() < label.size(); ++i)
        if (label.substr(i, preposition.size()) == preposition && upper(i + preposition.size()) &&
            (from == std::string_view::npos || i + preposition.size() > from))
          from = i + preposition.size();
  }
  if (from == std::string_view::npos) {
    size_t i = 0;
    while (i < label.size() && islower(static_cast<unsigned char>(label[i]))) ++i;
    from = i < label.size() ? i : 0;
  }
  std::string_view noun = label.substr(from);
  std::string out;
  for (size_t i = 0; i < noun.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(noun[i]);
    bool previousLower = i > 0 && islower(static_cast<unsigned char>(noun[i - 1]));
    bool acronymEnds = i > 0 && isupper(static_cast<unsigned char>(noun[i - 1])) && i + 1 < noun.size() &&
                       islower(static_cast<unsigned char>(noun[i + 1]));
    if (isupper(c) && (previousLower || acronymEnds)) out += '_';
    out += static_cast<char>(toupper(c));
  }
  return out;
}

const char* kindSuffix(PiporaKind kind) {
  switch (kind) {
    case PiporaKind::URL: return "(url)";
    case PiporaKind::Integer: return "(number)";
    case PiporaKind::Boolean: return "(bool)";
    case PiporaKind::Error: return "(error)";
    case PiporaKind::Object: break;
  }
  return "";
}

// The arguments' names, from the selector's labels ("ARG1"... should the
// labels not name them all).
std::vector<std::string> argumentNames(const PiporaSelector& s) {
  std::vector<std::string_view> labels;
  std::string_view name = s.name;
  for (size_t at = 0; at < name.size();) {
    size_t colon = name.find(':', at);
    if (colon == std::string_view::npos) colon = name.size();
    labels.push_back(name.substr(at, colon - at));
    at = colon + 1;
  }
  // The last label of an operation with a reply names its completion, not an argument.
  if (s.hasReply && !labels.empty()) labels.pop_back();
  std::vector<std::string> names;
  for (size_t k = 0; k < s.arguments.size(); ++k)
    names.push_back(labels.size() == s.arguments.size() ? argumentName(labels[k], k == 0)
                                                        : "ARG" + std::to_string(k + 1));
  return names;
}

// An argument the protocol or its name calls a URL is given as a path or a
// file URL; "@FILE" and inline XML still give any other value, so the
// daemon's own check of the argument can be reached.
bool takesURL(const PiporaSelector& s, size_t k, const std::string& name) {
  return s.arguments[k] == PiporaKind::URL || (name.size() >= 3 && name.compare(name.size() - 3, 3, "URL") == 0);
}

// "installURL URL(url) OPTIONS": the first label and the arguments' names.
std::string operationSynopsis(const PiporaSelector& s) {
  std::string out = s.name.substr(0, s.name.find(':'));
  std::vector<std::string> names = argumentNames(s);
  for (size_t k = 0; k < names.size(); ++k)
    out += " " + names[k] + (takesURL(s, k, names[k]) ? "(url)" : kindSuffix(s.arguments[k]));
  return out;
}

std::string usageText() {
  std::string text =
      "usage: tavrin-client [--service NAME] [--fd N] [--json | --xml] OPERATION [ARGUMENT...]\n"
      "       tavrin-client --list | --help\n"
      "       tavrin-client [--json | --xml] --registry-journal\n"
      "\n"
      "Calls one operation of the daemon, prints the daemon's callbacks as they come,\n"
      "then the reply. OPERATION is an operation's first label, as below, or its whole\n"
      "selector (see --list). Each needs the value shown in the client's entitlement\n"
      "\"" + std::string(kTavrinAllowedSPIEntitlement) + "\".\n"
      "\n"
      "Operations:\n";
  for (const PiporaSelector& s : TavrinProtocol::table().protocol().selectors) {
    std::string reply;
    for (PiporaKind kind : s.replyArguments) reply += std::string(reply.empty() ? "" : ", ") +
                                                      (kind == PiporaKind::Error ? "error" : "result");
    text += "  " + operationSynopsis(s) + "\n      " +
            (s.requiredEntitlement.empty() ? "no entitlement needed" : "entitlement " + s.requiredEntitlement) +
            "; " + (s.hasReply ? "replies " + reply : "one-way, no reply") + "\n";
  }
  text +=
      "\n"
      "Options (before OPERATION):\n"
      "  --service NAME  the service to call (default " + std::string(kTavrinServiceName) + ")\n"
      "  --fd N          speak over the connected socket N instead of connecting\n"
      "  --json          print every callback and the reply as JSON (see Output)\n"
      "  --xml           print a registry map, developer apps or an install receipt\n"
      "                  as the whole XML reply\n"
      "  --list          print each operation's selector and entitlement value\n"
      "  --registry-journal  print what the application registry was asked to\n"
      "                  register and unregister (the registry stand-in's journal)\n"
      "  --help          print this text\n"
      "\n"
      "Argument forms (one ARGUMENT for each name above):\n"
      "  nil        no value, for any argument\n"
      "  (url)      a path (from the working directory when relative) or a \"file://\" URL;\n"
      "             \"@FILE\" or an inline XML value gives any other value instead\n"
      "  (number)   an integer: decimal, 0x hexadecimal or 0 octal\n"
      "  (bool)     true, yes or 1 for true; anything else for false\n"
      "  others     \"@FILE\" (a property-list file), an inline XML property-list value\n"
      "             ('<array><string>a</string></array>'), a \"file://\" URL (as a URL),\n"
      "             and otherwise a string\n"
      "\n"
      "Output (standard output):\n"
      "  By default each callback as it comes: \"reportProgress: STATUS PERCENT\",\n"
      "  \"enumerateAppDictionary:\" and an XML property list {Record, Error},\n"
      "  \"delegateMessageDeliveryComplete\"; then \"reply:\" and an XML property list\n"
      "  {Result, Error} (each key only when the daemon gave it). A registry map\n"
      "  (fetchInstalledAppsWithOptions) is a table of its bundles, and an install\n"
      "  receipt a few lines per installed bundle (identifier and version, bundle,\n"
      "  bundle container, data container), unless --xml or --json is given. A one-way operation prints whether the service still runs.\n"
      "  When standard output is a terminal, install and uninstall progress is one\n"
      "  bar with the step's name instead of reportProgress lines; it never goes\n"
      "  back and ends on its own line before anything else is printed.\n"
      "  --json: one JSON object a line, its \"event\" naming it:\n"
      "    {\"event\":\"reportProgress\",\"Progress\":{\"Status\":...,\"PercentComplete\":...}}\n"
      "    {\"event\":\"enumerateAppDictionary\",\"Record\":{...}} or with \"Error\"\n"
      "    {\"event\":\"delegateMessageDeliveryComplete\"}\n"
      "    {\"event\":\"reply\",\"Result\":...,\"Error\":{...}} (each only when given)\n"
      "    {\"event\":\"sent\",\"ServiceRunning\":true|false} (a one-way operation)\n"
      "  Property-list values in JSON: dictionaries, arrays, strings, integers, reals\n"
      "  and booleans as themselves (a real that is not finite as null); a date as\n"
      "  {\"$date\":\"YYYY-MM-DDTHH:MM:SSZ\"} (UTC, whole seconds, rounded down; null\n"
      "  outside the years 0000 to 9999); data as {\"$data\":\"BASE64\"} (standard\n"
      "  alphabet, padded); a URL as its text; a dictionary key that begins with \"$\"\n"
      "  with one more \"$\" before it (\"$x\" is written \"$$x\").\n"
      "\n"
      "Exit status:\n"
      "  0   a reply without an error, or a one-way operation sent\n"
      "  1   a reply with an error\n"
      "  2   no connection, or the service layer failed before a reply came\n"
      "  64  wrong usage\n";
  return text;
}

int usage() {
  fputs(usageText().c_str(), stderr);
  return 64;
}

const PiporaSelector* findOperation(const std::string& name) {
  const PiporaProtocol& protocol = TavrinProtocol::table().protocol();
  if (const PiporaSelector* s = protocol.find(name)) return s;
  for (const PiporaSelector& s : protocol.selectors)
    if (s.name.substr(0, s.name.find(':')) == name) return &s;
  return nullptr;
}

bool parseArgument(const std::string& text, PiporaKind kind, bool asURL, PiporaValue* out, std::string* why) {
  if (text == "nil") {
    *out = PiporaValue();
    return true;
  }
  switch (kind) {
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
    case PiporaKind::URL:
    case PiporaKind::Object:
      break;
  }
  if (asURL && !text.empty() && text[0] != '@' && text[0] != '<' && text.rfind("file://", 0) != 0) {
    std::string path = text;
    if (path[0] != '/') {
      char cwd[4096];
      if (!getcwd(cwd, sizeof cwd)) {
        *why = std::string("getcwd: ") + strerror(errno);
        return false;
      }
      path = std::string(cwd) + "/" + path;
    }
    *out = PiporaValue(URL::fileURL(path, path.back() == '/'));
    return true;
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
  Output format = Output::Default;
  int fd = -1;
  bool journal = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      fputs(usageText().c_str(), stdout);
      return 0;
    }
    if (flag == "--list") {
      for (const PiporaSelector& s : TavrinProtocol::table().protocol().selectors)
        printf("%s%s%s\n", s.name.c_str(), s.requiredEntitlement.empty() ? "" : "  entitlement ",
               s.requiredEntitlement.c_str());
      return 0;
    }
    if (flag == "--registry-journal") {
      journal = true;
      continue;
    }
    if (flag == "--json" || flag == "--xml") {
      format = flag == "--json" ? Output::JSON : Output::XML;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (flag == "--service") service = argv[++i];
    else if (flag == "--fd") fd = atoi(argv[++i]);
    else return usage();
  }
  if (journal) return i == argc ? printRegistryJournal(format) : usage();
  if (i >= argc) return usage();
  const PiporaSelector* selector = findOperation(argv[i++]);
  if (!selector) {
    fprintf(stderr, "tavrin-client: no operation %s (see --help)\n", argv[i - 1]);
    return 64;
  }
  if (static_cast<size_t>(argc - i) != selector->arguments.size()) {
    fprintf(stderr, "tavrin-client: %s takes %zu arguments: %s\n", selector->name.c_str(),
            selector->arguments.size(), operationSynopsis(*selector).c_str());
    return 64;
  }
  PiporaArguments arguments;
  std::vector<std::string> names = argumentNames(*selector);
  for (size_t k = 0; k < selector->arguments.size(); ++k) {
    PiporaValue v;
    std::string why;
    if (!parseArgument(argv[i + k], selector->arguments[k], takesURL(*selector, k, names[k]), &v, &why)) {
      fprintf(stderr, "tavrin-client: argument %zu: %s\n", k + 1, why.c_str());
      return 64;
    }
    arguments.push_back(std::move(v));
  }

  // Made before the connection, so it outlives every callback the connection delivers.
  Console console(format, isatty(STDOUT_FILENO) == 1);
  TNErrorRef error;
  std::shared_ptr<KEPiporaConnection> connection =
      fd >= 0 ? KEPiporaConnection::connectionWithSocket(fd, service, &error)
              : KEPiporaConnection::initWithServiceName(service, &error);
  if (!connection) {
    fprintf(stderr, "tavrin-client: cannot connect to %s: %s\n", service.c_str(),
            error ? error->description().c_str() : "unknown error");
    return 2;
  }
  auto delegate = std::make_shared<PrintingDelegate>(console);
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
    console.sent(selector->name, answered);
    status = answered || layerError ? 0 : 2;
  } else {
    proxy->invoke(*selector, std::move(arguments), [&](PiporaArguments reply) {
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
      console.reply(std::move(d), failed, selector->name);
      status = failed ? 1 : 0;
    });
    console.finish();
    if (layerError) {
      fprintf(stderr, "tavrin-client: %s\n", layerError->description().c_str());
      status = 2;
    }
  }
  console.finish();
  connection->invalidate();
  return status;
}
