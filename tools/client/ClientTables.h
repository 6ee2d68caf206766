// The client tool's forms for a person: small tables and a few lines per
// reply, for the replies people look at most. Scripts use --json or --xml,
// which print the whole reply instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/lanvora/Lanvora.h"
#include "platform/plist/PlistValue.h"

// Rows of cells, each column but the last padded to its widest cell.
void ClientPrintTable(const std::vector<std::vector<std::string>>& rows);

// A registry map: the eight buckets of records and "PartialResultReturned".
bool ClientIsRegistryMap(const PlistValue& value);
void ClientPrintRegistryMap(const PlistDictionary& map);
// The apps of a developer disk image (identifier to record).
void ClientPrintDeveloperApps(const PlistDictionary& apps);

// An install receipt: {"InstalledAppInfoArray": [one or more records]} and nothing else.
bool ClientIsInstallReceipt(const PlistValue& value);
void ClientPrintInstallReceipt(const PlistDictionary& receipt);

// The asked identifiers an uninstall receipt does not name, each once.
std::vector<std::string> ClientNotRemoved(const PlistDictionary& receipt, const std::vector<std::string>& asked);
// An uninstall receipt: a line per removed identifier, then one per
// identifier in *notRemoved (when the uninstall is judged at all).
void ClientPrintUninstallReceipt(const PlistDictionary& receipt, const std::vector<std::string>* notRemoved);

// The uninstalled-app list (identifier to date), disk usage (identifier to
// usage; the asked identifiers without figures as "-") and the safe harbors
// of a content class (identifier to information with "HarborPathKey").
void ClientPrintUninstalledList(const PlistDictionary& list);
void ClientPrintDiskUsage(const PlistDictionary& usage, const std::vector<std::string>& asked);
void ClientPrintSafeHarbors(const PlistDictionary& harbors, int64_t contentClass);

// The application registry's journal of registrations, oldest first.
void ClientPrintRegistryJournal(const std::vector<RGJournalEntry>& journal);

// "812 B", "12.1 KiB", "3.4 MiB", ...
std::string ClientByteCount(uint64_t bytes);
