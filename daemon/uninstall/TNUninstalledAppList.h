// The process-wide list of uninstalled apps and when they went, kept in
// "UninstalledApplications.plist" in the daemon's data directory while the
// device's app-sync directory shows recent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

class WorkQueue;

class TNUninstalledAppList {
 public:
  static std::shared_ptr<TNUninstalledAppList> sharedList();
  TNUninstalledAppList();

  const std::shared_ptr<WorkQueue>& listQueue() const { return listQueue_; }

  // A snapshot: identifier to uninstall date; empty when there is none.
  PlistDictionary uninstalledDictionary();
  // Recorded only while the app-sync directory is recent.
  void addIdentifier(const std::string& identifier);
  void removeIdentifiers(const std::vector<std::string>& identifiers);
  // First start after boot: drops the stored list when the app-sync directory
  // is missing or stale.
  void preflightUninstalledMap();

  URL _mapPath() const;
  static bool _ApplicationSyncDirectoryIsRecent();

 private:
  PlistDictionary& _onQueue_uninstalledList();
  // Keeps the new list (an empty one removes the file) and answers the bytes
  // of the file to write, if one is to be written.
  std::optional<PlistData> _onQueue_setUninstalledList(std::optional<PlistDictionary> list);
  void _onQueue_moveAsideUnreadableList();
  // Changes the list on the queue and puts the new list on disk.
  void _changeList(const std::function<void(PlistDictionary&)>& change);

  std::shared_ptr<WorkQueue> listQueue_;
  std::optional<PlistDictionary> uninstalledList_;
  // Set when an unreadable file could not be moved aside: it is then kept as
  // it is, and the list lives in memory only.
  bool keepUnreadableFile_ = false;
  // Each new list's number, and the number of the list on disk (a removed
  // file counts as written).
  uint64_t version_ = 0;
  uint64_t written_ = 0;
};
