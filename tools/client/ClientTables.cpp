// The client tool's forms for a person (see ClientTables.h).
#include "tools/client/ClientTables.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "platform/plist/PlistSerialization.h"
#include "tools/client/ClientJSON.h"

namespace {

const char* const kMapBuckets[] = {"System",       "Fundry",       "Internal",  "User",
                                   "VPNPlugin",    "ExtaraPlugin", "Framework", "EmbeddedDovikApp"};

// The bundle's version as its Info.plist gives it, or "-".
std::string versionAt(const std::string* path) {
  if (!path) return "-";
  std::optional<PlistValue> info = PlistReadFile(*path + "/Info.plist", nullptr, nullptr);
  const PlistDictionary* d = info ? info->dictionary() : nullptr;
  for (const char* key : {"ZCBundleVersion", "ZCBundleShortVersionString"})
    if (const std::string* v = d ? d->string(key) : nullptr) return *v;
  return "-";
}

std::vector<std::string> sortedKeys(const PlistDictionary& d) {
  std::vector<std::string> keys = d.keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

std::string dateText(double unixTime) {
  std::string text = ClientUTCDateText(unixTime);
  return text.empty() ? "-" : text;
}

}  // namespace

void ClientPrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t c = 0; c + 1 < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 2, ' ');
    }
    puts(line.c_str());
  }
}

bool ClientIsRegistryMap(const PlistValue& value) {
  const PlistDictionary* d = value.dictionary();
  if (!d || !d->find("PartialResultReturned") || !d->find("PartialResultReturned")->isBoolean()) return false;
  for (const char* bucket : kMapBuckets)
    if (!d->dictionary(bucket)) return false;
  return true;
}

void ClientPrintRegistryMap(const PlistDictionary& map) {
  std::vector<std::vector<std::string>> rows = {{"IDENTIFIER", "TYPE", "VERSION", "PATH"}};
  for (const char* bucket : kMapBuckets) {
    const PlistDictionary* records = map.dictionary(bucket);
    for (const std::string& identifier : sortedKeys(*records)) {
      const PlistDictionary* record = records->dictionary(identifier);
      const std::string* path = record ? record->string("Path") : nullptr;
      rows.push_back({identifier, bucket, versionAt(path), path ? *path : "-"});
    }
  }
  printf("reply: registry map of %zu bundles, PartialResultReturned %s\n", rows.size() - 1,
         map.find("PartialResultReturned")->boolValue() ? "YES" : "NO");
  ClientPrintTable(rows);
}

void ClientPrintDeveloperApps(const PlistDictionary& apps) {
  std::vector<std::vector<std::string>> rows = {{"IDENTIFIER", "TYPE", "VERSION", "PATH"}};
  for (const std::string& identifier : sortedKeys(apps)) {
    const PlistDictionary* record = apps.dictionary(identifier);
    const std::string* type = record ? record->string("ApplicationType") : nullptr;
    const std::string* path = record ? record->string("Path") : nullptr;
    rows.push_back({identifier, type ? *type : "-", versionAt(path), path ? *path : "-"});
  }
  printf("reply: %zu bundles on the developer disk image\n", rows.size() - 1);
  ClientPrintTable(rows);
}

bool ClientIsInstallReceipt(const PlistValue& value) {
  const PlistDictionary* d = value.dictionary();
  const PlistArray* records = d ? d->array("InstalledAppInfoArray") : nullptr;
  if (!records || records->empty() || d->size() != 1) return false;
  for (const PlistValue& record : *records)
    if (!record.dictionary()) return false;
  return true;
}

// Identifier and version, then its bundle and data containers.
void ClientPrintInstallReceipt(const PlistDictionary& receipt) {
  const PlistArray& records = *receipt.array("InstalledAppInfoArray");
  printf("reply: installed %zu bundle%s\n", records.size(), plural(records.size()));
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

std::vector<std::string> ClientNotRemoved(const PlistDictionary& receipt, const std::vector<std::string>& asked) {
  std::set<std::string> removed;
  if (const PlistArray* entries = receipt.array("UninstalledAppInfoArray"))
    for (const PlistValue& entry : *entries)
      if (const std::string* identifier = entry.dictionary() ? entry.dictionary()->string("ZCBundleIdentifier") : nullptr)
        removed.insert(*identifier);
  std::vector<std::string> missing;
  for (const std::string& identifier : asked)
    if (!removed.count(identifier) && std::find(missing.begin(), missing.end(), identifier) == missing.end())
      missing.push_back(identifier);
  return missing;
}

void ClientPrintUninstallReceipt(const PlistDictionary& receipt, const std::vector<std::string>* notRemoved) {
  std::set<std::string> told;
  if (const PlistArray* entries = receipt.array("UninstalledAppInfoArray")) {
    for (const PlistValue& entry : *entries) {
      const PlistDictionary* d = entry.dictionary();
      const std::string* identifier = d ? d->string("ZCBundleIdentifier") : nullptr;
      if (identifier && told.insert(*identifier).second) printf("removed %s\n", identifier->c_str());
    }
  }
  if (!notRemoved) {
    if (told.empty()) puts("reply: no app named as removed");
    return;
  }
  // The receipt names what was removed only: an identifier it leaves out was
  // not installed, or its removal was refused or not finished, which the
  // daemon's log tells apart.
  for (const std::string& identifier : *notRemoved)
    printf("not removed %s: not installed, or it could not be removed (the daemon's log says which)\n",
           identifier.c_str());
  if (told.empty() && notRemoved->empty()) puts("reply: nothing to remove");
}

void ClientPrintUninstalledList(const PlistDictionary& list) {
  if (list.empty()) {
    puts("reply: no uninstalled apps");
    return;
  }
  std::vector<std::vector<std::string>> rows = {{"IDENTIFIER", "UNINSTALLED"}};
  for (const std::string& identifier : sortedKeys(list)) {
    const PlistValue* when = list.find(identifier);
    rows.push_back({identifier, when && when->date() ? dateText(when->date()->unixTime()) : "-"});
  }
  printf("reply: %zu uninstalled app%s\n", list.size(), plural(list.size()));
  ClientPrintTable(rows);
}

void ClientPrintDiskUsage(const PlistDictionary& usage, const std::vector<std::string>& asked) {
  struct Column {
    const char* key;
    const char* title;
  };
  const Column kColumns[] = {{"StaticDiskUsage", "BUNDLE"}, {"DynamicDiskUsage", "DATA"}, {"SharedDiskUsage", "SHARED"}};
  // Only the kinds some app has a figure for; each was asked for.
  std::vector<Column> shown;
  for (const Column& column : kColumns) {
    bool any = false;
    for (const std::string& identifier : usage.keys()) {
      const PlistDictionary* figures = usage.dictionary(identifier);
      any = any || (figures && figures->find(column.key));
    }
    if (any) shown.push_back(column);
  }
  std::vector<std::string> identifiers = sortedKeys(usage);
  for (const std::string& identifier : asked)
    if (!usage.find(identifier) && std::find(identifiers.begin(), identifiers.end(), identifier) == identifiers.end())
      identifiers.push_back(identifier);
  std::vector<std::vector<std::string>> rows(1, {"IDENTIFIER"});
  for (const Column& column : shown) rows[0].push_back(column.title);
  for (const std::string& identifier : identifiers) {
    const PlistDictionary* figures = usage.dictionary(identifier);
    std::vector<std::string> row = {identifier};
    for (const Column& column : shown) {
      const PlistValue* bytes = figures ? figures->find(column.key) : nullptr;
      row.push_back(bytes && bytes->isInteger() ? ClientByteCount(bytes->uint64Value()) : "-");
    }
    rows.push_back(std::move(row));
  }
  printf("reply: disk usage of %zu app%s\n", usage.size(), plural(usage.size()));
  ClientPrintTable(rows);
}

void ClientPrintSafeHarbors(const PlistDictionary& harbors, int64_t contentClass) {
  if (harbors.empty()) {
    printf("reply: no safe harbors of content class %lld\n", static_cast<long long>(contentClass));
    return;
  }
  std::vector<std::vector<std::string>> rows = {{"IDENTIFIER", "PATH"}};
  for (const std::string& identifier : sortedKeys(harbors)) {
    const PlistDictionary* harbor = harbors.dictionary(identifier);
    const std::string* path = harbor ? harbor->string("HarborPathKey") : nullptr;
    rows.push_back({identifier, path ? *path : "-"});
  }
  printf("reply: %zu safe harbor%s of content class %lld\n", harbors.size(), plural(harbors.size()),
         static_cast<long long>(contentClass));
  ClientPrintTable(rows);
}

void ClientPrintRegistryJournal(const std::vector<RGJournalEntry>& journal) {
  std::vector<std::vector<std::string>> rows = {{"OPERATION", "IDENTIFIER", "ANSWER", "PATH"}};
  for (const RGJournalEntry& e : journal)
    rows.push_back({e.operation, e.identifier.empty() ? "-" : e.identifier, e.accepted ? "accepted" : "refused",
                    e.path});
  printf("registry journal (%s): %zu calls\n", RGStoreURL().path().c_str(), journal.size());
  ClientPrintTable(rows);
}

std::string ClientByteCount(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

