// The process-wide list of uninstalled apps and when they went, kept in
// "UninstalledApplications.plist" in the daemon's data directory while the
// device's app-sync directory shows recent use.
#pragma once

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
  void _onQueue_setUninstalledList(std::optional<PlistDictionary> list);
  void _onQueue_moveAsideUnreadableList();

  std::shared_ptr<WorkQueue> listQueue_;
  std::optional<PlistDictionary> uninstalledList_;
  // Set when an unreadable file could not be moved aside: it is then kept as
  // it is, and the list lives in memory only.
  bool keepUnreadableFile_ = false;
};
