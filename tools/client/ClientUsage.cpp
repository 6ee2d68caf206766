// What the client tool says about itself (see ClientUsage.h).
#include "tools/client/ClientUsage.h"

#include <cctype>
#include <string_view>

#include "daemon/service/TavrinProtocol.h"

namespace {

// One key of an operation's options, as the daemon reads it.
struct OptionKey {
  const char* key;
  const char* meaning;
};

// What an operation does, and the keys of its options.
struct OperationNotes {
  const char* label;
  const char* what;
  std::vector<OptionKey> options;
};

const std::vector<OperationNotes>& operationNotes() {
  static const std::vector<OperationNotes> notes = {
      {"installURL",
       "installs a package: a zip archive with a \"Payload\" folder, a bundle directory or a\n"
       "directory with a \"Payload\" folder (the client hands over a copy; see --move)",
       {{"PackageType", "string: \"Customer\" (the default), \"Developer\" (no resource check),\n"
                        "\"Placeholder\" (a placeholder package); \"CarrierBundle\" is refused"},
        {"DowngradeToPlaceholder", "boolean: replace the installed app by the package's placeholder"},
        {"SkipBlacklist", "boolean: skip the install blacklist (needs InstallForDataMigrator)"},
        {"VerifyForMigrator", "boolean: the data migrator's signature handling (needs InstallForDataMigrator)"},
        {"AllowInstallLocalProvisioned",
         "boolean: accept a free provisioning profile (needs InstallLocalProvisioned)"},
        {"IsUserInitiated", "boolean: run at user-initiated priority"},
        {"RGInstallType", "number: the registry's install type, stored on the app"},
        {"SkipDovikAppInstall", "boolean: set the skip-Dovik-app-install mark on the app"},
        {"SorvelMetadata", "data: store metadata (a property list), written as SorvelMetadata.plist\n"
                           "in place of the package's"},
        {"SorvelArtwork", "data: written as SorvelArtwork in place of the package's"},
        {"GeoJSON", "data: written as GeoJSON in place of the package's"}}},
      {"uninstallIdentifiers",
       "removes apps",
       {{"UserDataOnly", "boolean: remove only the apps' data, keep the apps"},
        {"Placeholder", "boolean: remove an app only when it is a placeholder"},
        {"ParallelPlaceholderOnlyIfExists",
         "boolean: remove the app's parallel placeholder; without one, the app"},
        {"UninstallParallelPlaceholder", "boolean: remove the app's parallel placeholder only"},
        {"UninstallPlaceholdersOnly",
         "boolean: remove the parallel placeholder; without one, the app if it is a placeholder"}}},
      {"lookupUninstalledWithOptions", "the uninstalled apps with the dates of their uninstall", {}},
      {"clearUninstalledIdentifiers", "takes identifiers off the uninstalled-app list", {}},
      {"fetchInstalledDeveloperAppsWithMountPath",
       "the apps on the developer disk image mounted at a directory",
       {}},
      {"fetchInstalledAppsWithOptions",
       "the registry map of everything installed",
       {{"UserRequestedAppDBRebuild", "boolean: clear the container manager's code-signing cache first"}}},
      {"enumerateInstalledAppsWithOptions",
       "streams one registration record per installed bundle",
       {{"UserRequestedAppDBRebuild", "boolean: clear the container manager's code-signing cache first"}}},
      {"fetchDiskUsageForIdentifiers",
       "the bytes apps' containers hold, of the kinds asked for",
       {{"StaticDiskUsage", "boolean: the bundle containers"},
        {"DynamicDiskUsage", "boolean: the data containers"},
        {"SharedDiskUsage", "boolean: the group containers"}}},
      {"processRestoredContainerWithIdentifier",
       "takes in a container restored from a backup (content classes 1 to 8)",
       {}},
      {"registerSafeHarborAtPath",
       "makes a safe harbor from a directory the mobile user staged in\n"
       "/private/var/mobile/Library/SafeHarborStaging/",
       {}},
      {"removeSafeHarborForIdentifier", "destroys a safe harbor", {}},
      {"listSafeHarborsOfType", "the safe harbors of a content class (2, 4, 6, 7)", {}},
      {"checkCapabilities",
       "whether the device has the capabilities a bundle requires",
       {{"ZCBundleIdentifier", "string: the app asked for (a blacklisted app never matches)"}}},
      {"updateAppDataProtectionWithOptions",
       "gives built-in apps live data containers with their data protection",
       {{"UpdateSystemAppDataContainerDataProtection", "boolean: do it (without it nothing changes)"}}},
      {"snapshotGMAppInCompanionAppID",
       "copies an installed app's wearable app into a new directory",
       {{"MaxGMVersion", "string: \"1.0\" takes a Glimmet 1.0 app only"},
        {"CreatePlaceholderOption", "boolean: only its icons and a minimal Info.plist"}}},
      {"dieForTesting", "ends the daemon with status 1", {}},
  };
  return notes;
}

const OperationNotes* notesFor(const PiporaSelector& s) {
  std::string label = s.name.substr(0, s.name.find(':'));
  for (const OperationNotes& n : operationNotes())
    if (label == n.label) return &n;
  return nullptr;
}

// An argument's name from its selector label: the noun after the first
// label's last preposition or leading verb, or after a later label's leading
// word ("installURL" URL, "withOptions" OPTIONS, "snapshotGMAppInCompanionAppID"
// COMPANION_APP_ID, "options" OPTIONS).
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

std::string replyText(const PiporaSelector& s) {
  if (!s.hasReply) return "one-way, no reply";
  std::string reply;
  for (PiporaKind kind : s.replyArguments)
    reply += std::string(reply.empty() ? "" : ", ") + (kind == PiporaKind::Error ? "error" : "result");
  return "replies " + reply;
}

std::string entitlementText(const PiporaSelector& s) {
  return s.requiredEntitlement.empty() ? "no entitlement needed" : "entitlement " + s.requiredEntitlement;
}

// Lines of text indented by prefix, the first after head.
std::string indented(const std::string& head, const std::string& text, size_t width) {
  std::string out = head;
  if (out.size() < width) out.append(width - out.size(), ' ');
  else out += "\n" + std::string(width, ' ');
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(width, ' ');
  }
  return out + "\n";
}

}  // namespace

std::vector<std::string> ClientArgumentNames(const PiporaSelector& s) {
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

bool ClientTakesURL(const PiporaSelector& s, size_t k, const std::string& name) {
  return s.arguments[k] == PiporaKind::URL || (name.size() >= 3 && name.compare(name.size() - 3, 3, "URL") == 0);
}

bool ClientTakesIdentifiers(const std::string& name) {
  constexpr std::string_view kSuffix = "IDENTIFIERS";
  return name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::string ClientOperationSynopsis(const PiporaSelector& s) {
  std::string out = s.name.substr(0, s.name.find(':'));
  std::vector<std::string> names = ClientArgumentNames(s);
  for (size_t k = 0; k < names.size(); ++k)
    out += " " + names[k] + (ClientTakesURL(s, k, names[k]) ? "(url)" : kindSuffix(s.arguments[k]));
  return out;
}

const std::vector<ClientShortWord>& ClientShortWords() {
  static const std::vector<ClientShortWord> words = {
      {"install", "installURL:withOptions:completion:", "install PACKAGE", "installURL PACKAGE nil",
       "installs the package (a copy of it; see --move)"},
      {"uninstall", "uninstallIdentifiers:withOptions:completion:", "uninstall IDENTIFIER...",
       "uninstallIdentifiers [IDENTIFIER...] nil", "removes the apps"},
      {"list", "fetchInstalledAppsWithOptions:completion:", "list", "fetchInstalledAppsWithOptions nil",
       "the table of what is installed"},
      {"usage", "fetchDiskUsageForIdentifiers:withOptions:completion:", "usage IDENTIFIER...",
       "fetchDiskUsageForIdentifiers [IDENTIFIER...] {every kind}",
       "the bytes each app's containers hold, by kind"},
  };
  return words;
}

const ClientShortWord* ClientFindShortWord(const std::string& word) {
  for (const ClientShortWord& w : ClientShortWords())
    if (word == w.word) return &w;
  return nullptr;
}

const PiporaSelector* ClientFindOperation(const std::string& name) {
  const PiporaProtocol& protocol = TavrinProtocol::table().protocol();
  if (const PiporaSelector* s = protocol.find(name)) return s;
  for (const PiporaSelector& s : protocol.selectors)
    if (s.name.substr(0, s.name.find(':')) == name) return &s;
  return nullptr;
}

std::string ClientOperationHelp(const PiporaSelector& s) {
  std::string text = "usage: tavrin-client [OPTION...] " + ClientOperationSynopsis(s) + "\n";
  for (const ClientShortWord& w : ClientShortWords())
    if (s.name == w.selector)
      text += "       tavrin-client [OPTION...] " + std::string(w.synopsis) + "   (" + w.expansion + ")\n";
  text += "\n" + s.name + "\n";
  const OperationNotes* notes = notesFor(s);
  if (notes) text += indented("", notes->what, 2);
  if (s.requiredEntitlement.empty())
    text += "  needs no entitlement; " + replyText(s) + "\n";
  else
    text += "  needs the value " + s.requiredEntitlement + " in the client's entitlement\n  \"" +
            kTavrinAllowedSPIEntitlement + "\"; " + replyText(s) + "\n";
  std::vector<std::string> names = ClientArgumentNames(s);
  bool takesOptions = false;
  for (const std::string& n : names) takesOptions = takesOptions || n == "OPTIONS";
  if (takesOptions) {
    text += "\nOPTIONS, nil or a dictionary ('<dict><key>KEY</key><true/></dict>'), with the keys:\n";
    if (!notes || notes->options.empty()) text += "  none that this operation reads\n";
    else
      for (const OptionKey& key : notes->options) text += indented("  " + std::string(key.key), key.meaning, 34);
  }
  for (size_t k = 0; k < names.size(); ++k) {
    if (ClientTakesIdentifiers(names[k])) {
      text += "\n" + names[k] + ": an array of strings, or one bare identifier for an array of one.\n";
    }
  }
  return text;
}

std::string ClientUsageText() {
  std::string text =
      "usage: tavrin-client [OPTION...] OPERATION [ARGUMENT...]\n"
      "       tavrin-client [OPTION...] install PACKAGE | uninstall IDENTIFIER... | list | usage IDENTIFIER...\n"
      "       tavrin-client OPERATION --help\n"
      "       tavrin-client --list | --help | --version\n"
      "       tavrin-client [--json | --xml] --registry-journal\n"
      "\n"
      "Calls one operation of the daemon, prints the daemon's callbacks as they come,\n"
      "then the reply. OPERATION is an operation's first label, as below, or its whole\n"
      "selector (see --list). Each needs the value shown in the client's entitlement\n"
      "\"" + std::string(kTavrinAllowedSPIEntitlement) + "\".\n"
      "\n"
      "Short words:\n";
  for (const ClientShortWord& w : ClientShortWords())
    text += indented("  " + std::string(w.synopsis), std::string(w.what) + "\nas " + w.expansion, 26);
  text += "\nOperations (OPERATION --help for one, with the keys of its options):\n";
  for (const PiporaSelector& s : TavrinProtocol::table().protocol().selectors)
    text += "  " + ClientOperationSynopsis(s) + "\n      " + entitlementText(s) + "; " + replyText(s) + "\n";
  text +=
      "\n"
      "Options (before OPERATION):\n"
      "  --service NAME  the service to call (default " + std::string(kTavrinServiceName) + ")\n"
      "  --fd N          speak over the connected socket N instead of connecting\n"
      "  --json          print every callback and the reply as JSON (see Output)\n"
      "  --xml           print every callback and the whole reply, an error too,\n"
      "                  as XML property lists (see Output)\n"
      "  --move          hand the package itself to an install, not a copy: the\n"
      "                  daemon takes it, whether the install succeeds or not\n"
      "  --list          print each operation's selector and entitlement value\n"
      "  --registry-journal  print what the application registry was asked to\n"
      "                  register and unregister (the registry stand-in's journal)\n"
      "  --help          print this text\n"
      "  --version       print the client's version\n"
      "\n"
      "Argument forms (one ARGUMENT for each name above):\n"
      "  nil        no value, for any argument\n"
      "  (url)      a path (from the working directory when relative) or a \"file://\" URL;\n"
      "             \"@FILE\" or an inline XML value gives any other value instead\n"
      "  (number)   an integer: decimal, 0x hexadecimal or 0 octal\n"
      "  (bool)     true, yes or 1 for true; anything else for false\n"
      "  IDENTIFIERS  an array, or one bare identifier for an array of one\n"
      "  others     \"@FILE\" (a property-list file), an inline XML property-list value\n"
      "             ('<array><string>a</string></array>'), a \"file://\" URL (as a URL),\n"
      "             and otherwise a string\n"
      "\n"
      "The package of an install: the daemon takes what it is given out of its folder,\n"
      "whether the install succeeds or not, so the client hands over a copy of its own\n"
      "(a reflink where the file system has them, else a copy; a directory as a whole\n"
      "tree) in a new folder beside the package, or in $TMPDIR when that folder cannot\n"
      "be written, and removes what is left of it afterwards. --move hands over the\n"
      "package itself.\n"
      "\n"
      "Output (standard output; errors on standard error):\n"
      "  By default for a person: a registry map (list, fetchInstalledAppsWithOptions),\n"
      "  the apps of a developer disk image, the uninstalled apps, disk usage and safe\n"
      "  harbors are tables; an install receipt is a few lines per installed bundle\n"
      "  (identifier and version, bundle, bundle container, data container); an uninstall\n"
      "  says what it removed and names each identifier it did not remove. A reply with\n"
      "  an error is one line on standard error, \"error: DESCRIPTION (DOMAIN CODE, LEGACY)\"\n"
      "  and the underlying error's description, paths into the daemon's copy of a\n"
      "  package shown below the package as given (\"Hello.zip/Payload/Hello.app\").\n"
      "  Any other reply is \"reply:\" and an XML property list {Result}.\n"
      "  When standard output is a terminal, install and uninstall progress is one bar\n"
      "  with the step's name; it never goes back and ends at 100% with \"done\", or\n"
      "  with \"failed\" where it stopped. Otherwise each callback is a line as it\n"
      "  comes: \"reportProgress: STATUS PERCENT\", \"enumerateAppDictionary:\" and an\n"
      "  XML property list {Record, Error}, \"delegateMessageDeliveryComplete\".\n"
      "  A one-way operation prints whether the service still runs.\n"
      "  --xml: every callback as a line as above, then \"reply:\" and the whole reply as\n"
      "  an XML property list {Result, Error} (each key only when the daemon gave it).\n"
      "  --json: one JSON object a line, its \"event\" naming it:\n"
      "    {\"event\":\"reportProgress\",\"Progress\":{\"Status\":...,\"PercentComplete\":...}}\n"
      "    {\"event\":\"enumerateAppDictionary\",\"Record\":{...}} or with \"Error\"\n"
      "    {\"event\":\"delegateMessageDeliveryComplete\"}\n"
      "    {\"event\":\"reply\",\"Result\":...,\"Error\":{...}} (each only when given)\n"
      "    {\"event\":\"sent\",\"ServiceRunning\":true|false} (a one-way operation)\n"
      "    {\"event\":\"registryJournalEntry\",\"Operation\":...,\"ZCBundleIdentifier\":...,\n"
      "     \"Path\":...,\"Accepted\":true|false} (--registry-journal, oldest first)\n"
      "  Property-list values in JSON: dictionaries, arrays, strings, integers, reals\n"
      "  and booleans as themselves (a real that is not finite as null); a date as\n"
      "  {\"$date\":\"YYYY-MM-DDTHH:MM:SSZ\"} (UTC, whole seconds, rounded down; null\n"
      "  outside the years 0000 to 9999); data as {\"$data\":\"BASE64\"} (standard\n"
      "  alphabet, padded); a URL as its text; a dictionary key that begins with \"$\"\n"
      "  with one more \"$\" before it (\"$x\" is written \"$$x\").\n"
      "\n"
      "Environment:\n"
      "  TAVRIN_DEVICE_ROOT  the device root: the service's socket and the registry\n"
      "                      journal lie below it (default /)\n"
      "  TMPDIR              where the copy of a package goes when its own folder\n"
      "                      cannot be written (default /tmp)\n"
      "\n"
      "Exit status:\n"
      "  0   a reply without an error, or a one-way operation sent\n"
      "  1   a reply with an error; by default (not with --json or --xml) also an\n"
      "      uninstall without options that did not remove every identifier named\n"
      "  2   no connection, or the service layer failed before a reply came\n"
      "  64  wrong usage\n"
      "  66  the package of an install cannot be read or copied\n";
  return text;
}
