// The uninstalled-app list: every access runs on its serial queue.
#include "daemon/uninstall/TNUninstalledAppList.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "platform/fileops/AtomicWrite.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/queue/WorkQueue.h"
#include "platform/root/DeviceRoot.h"

namespace {
// Keeps a dictionary of identifier to uninstall date in memory and mirrors each change to a
// property list. The file is read on the first access, and the _onQueue_ methods expect to run on
// listQueue_ already, as they take no lock themselves. Adding or removing copies the list, edits
// the copy and hands it to _onQueue_setUninstalledList, which saves it or, when it is empty,
// deletes the file.
constexpr const char* kListFileName = "UninstalledApplications.plist";
// 365 days of 86400 seconds each.
constexpr time_t kAppSyncRecentSeconds = 31536000;

// The system's text for a failed call's error number.
std::string systemErrorText(const TNErrorRef& error) {
  if (error && error->domain() == kPOSIXErrorDomain) return strerror(static_cast<int>(error->code()));
  return error ? error->descriptionText() : std::string("unknown error");
}
}  // namespace

std::shared_ptr<TNUninstalledAppList> TNUninstalledAppList::sharedList() {
  static std::shared_ptr<TNUninstalledAppList> instance = std::make_shared<TNUninstalledAppList>();
  return instance;
}

TNUninstalledAppList::TNUninstalledAppList()
    : listQueue_(WorkQueue::createSerial("com.corvane.Tavrin.UninstalledAppListQueue")) {}

URL TNUninstalledAppList::_mapPath() const {
  return TNGlobalConfiguration::sharedInstance()->dataDirectory().URLByAppendingPathComponent(kListFileName);
}

// A directory changed 364 days ago is recent, one changed 366 days ago is not. A failed lstat, as
// for a missing directory, counts as not recent.
bool TNUninstalledAppList::_ApplicationSyncDirectoryIsRecent() {
  struct stat st {};
  if (lstat(TNDevicePath("/var/mobile/Library/ApplicationSync").c_str(), &st) != 0) return false;
  return st.st_mtim.tv_sec > time(nullptr) - kAppSyncRecentSeconds;
}

void TNUninstalledAppList::_onQueue_moveAsideUnreadableList() {
  // A list we cannot read is kept for inspection rather than overwritten by the next save.
  URL path = _mapPath();
  // rename replaces an earlier file of this name, so just the latest unreadable list is kept.
  std::string aside = path.path() + ".unreadable";
  if (rename(path.path().c_str(), aside.c_str()) == 0) {
    TNLog(kSyslaneLevelError, "-[TNUninstalledAppList _onQueue_uninstalledList]",
          "Moved unreadable uninstalled list aside to %s", aside.c_str());
  } else if (errno != ENOENT) {  // a file gone meanwhile needs no word
    keepUnreadableFile_ = true;
    TNLog(kSyslaneLevelError, "-[TNUninstalledAppList _onQueue_uninstalledList]",
          "Failed to move aside unreadable uninstalled list %@: %s", path, strerror(errno));
  }
}

// The reference points into uninstalledList_, so it must not be used after the list has been set
// again or reset.
PlistDictionary& TNUninstalledAppList::_onQueue_uninstalledList() {
  if (!uninstalledList_) {
    URL path = _mapPath();
    TNErrorRef error;
    std::optional<PlistDictionary> loaded =
        TNMutableDictionaryWithContentsOfURL(path, kTNPropertyListMutableContainers, &error);
    if (!loaded) {
      // No file is the normal state of an empty list; only a file that exists but cannot be loaded
      // is moved aside.
      if (!TNFileManager::defaultManager()->itemDoesNotExistAtURL(path)) _onQueue_moveAsideUnreadableList();
      loaded = PlistDictionary{};
    }
    uninstalledList_ = std::move(loaded);
  }
  return *uninstalledList_;
}

std::optional<PlistData> TNUninstalledAppList::_onQueue_setUninstalledList(std::optional<PlistDictionary> list) {
  ++version_;
  if (keepUnreadableFile_) {
    uninstalledList_ = list ? std::move(list) : PlistDictionary{};
    TNLog(kSyslaneLevelError, "-[TNUninstalledAppList _onQueue_setUninstalledList:]",
          "Failed to write uninstalled list");
    return std::nullopt;
  }
  if (list && !list->empty()) {
    uninstalledList_ = std::move(list);
    PlistData bytes;
    if (PlistEncode(PlistValue(*uninstalledList_), PlistFormat::XML, &bytes, nullptr)) return bytes;
    TNLog(kSyslaneLevelError, "-[TNUninstalledAppList _onQueue_setUninstalledList:]",
          "Failed to write uninstalled list");
    return std::nullopt;
  }
  uninstalledList_.reset();
  written_ = version_;
  TNErrorRef error;
  if (!TNFileManager::defaultManager()->removeItemAtURL(_mapPath(), &error))
    TNLog(kSyslaneLevelError, "-[TNUninstalledAppList _onQueue_setUninstalledList:]",
          "Failed to unlink no longer needed install map: %s",
          systemErrorText(error));
  return std::nullopt;
}

void TNUninstalledAppList::_changeList(const std::function<void(PlistDictionary&)>& change) {
  // The list changes on the queue; the file of the new list is written and
  // flushed off it and renamed into place on it, unless a later list is on
  // disk by then, so that installs side by side wait for a rename, not for a
  // flush. Either way this list, or a later one, is on disk on return.
  uint64_t version = 0;
  std::optional<PlistData> bytes;
  listQueue_->sync([&] {
    PlistDictionary list = _onQueue_uninstalledList();
    change(list);
    bytes = _onQueue_setUninstalledList(std::move(list));
    version = version_;
  });
  if (!bytes) return;
  PreparedFileWrite write;  // outlives the queue's turn: the replaced file is let go after it
  TNErrorRef error;
  bool prepared = write.prepare(_mapPath().path(), bytes->data(), bytes->size(), 0644, &error);
  listQueue_->sync([&] {
    if (written_ >= version) return;  // a later list is there
    if (!prepared || !write.commit(&error)) {
      TNLog(kSyslaneLevelError, "-[TNUninstalledAppList _onQueue_setUninstalledList:]",
            "Failed to write uninstalled list");
      return;
    }
    written_ = version;
  });
}

PlistDictionary TNUninstalledAppList::uninstalledDictionary() {
  PlistDictionary snapshot;
  listQueue_->sync([&] { snapshot = _onQueue_uninstalledList(); });
  return snapshot;
}

void TNUninstalledAppList::addIdentifier(const std::string& identifier) {
  if (!_ApplicationSyncDirectoryIsRecent()) return;
  _changeList([&](PlistDictionary& list) { list.set(identifier, PlistDate::now()); });
}

void TNUninstalledAppList::removeIdentifiers(const std::vector<std::string>& identifiers) {
  _changeList([&](PlistDictionary& list) {
    for (const std::string& identifier : identifiers) list.remove(identifier);
  });
}

void TNUninstalledAppList::preflightUninstalledMap() {
  // This acts on the stored file alone; a list already loaded into memory stays as it is.
  if (_ApplicationSyncDirectoryIsRecent()) return;
  TNErrorRef error;
  if (!TNFileManager::defaultManager()->removeItemAtURL(_mapPath(), &error))
    TNLog(kSyslaneLevelError, "-[TNUninstalledAppList preflightUninstalledMap]",
          "Failed to unlink no longer needed install map: %s",
          systemErrorText(error));
}
