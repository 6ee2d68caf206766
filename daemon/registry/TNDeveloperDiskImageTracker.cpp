// The developer-disk-image tracker. Every use of the map runs on
// mapAccessQueue; the registry calls run later, one check's batch after the
// other, on rgRegisterQueue, under a transaction that keeps the daemon alive.
#include "daemon/registry/TNDeveloperDiskImageTracker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "daemon/registry/TNLanvoraDatabaseGatherer.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "library/bundles/TNExecutableBundle.h"
#include "platform/lanvora/Lanvora.h"
#include "platform/log/Syslane.h"
#include "platform/queue/WorkQueue.h"
#include "platform/root/DeviceRoot.h"

namespace {

// Keeps the app registry in step with the Applications directories of developer disk images. For
// each directory the map holds the identifiers and paths last recorded and the directory's
// modification time; a check compares that time with the current one to choose between doing
// nothing, scanning and unregistering. The map is changed and a write attempted before the
// registry work is queued, and changes the registry refuses come back as a retry flag that makes
// the next check act. The record methods replace entries from data the caller supplies, without
// registering anything. Methods with the _onQueue_ prefix must run on the map's queue.
constexpr const char* kAccessQueueLabel = "com.corvane.Tavrin.TNDeveloperDiskImageTracker.accessQueue";
constexpr const char* kRegisterQueueLabel = "com.corvane.Tavrin.TNDeveloperDiskImageTracker.rgRegisterQueue";
constexpr const char* kOldInfoFileName = "DeveloperDiskImageInfo.plist";

constexpr const char* kInitFunction = "-[TNDeveloperDiskImageTracker init]";
constexpr const char* kMountedFunction = "-[TNDeveloperDiskImageTracker imageMounted:]";
constexpr const char* kCheckFunction = "-[TNDeveloperDiskImageTracker checkMountPoint:]";
constexpr const char* kRegisterFunction =
    "__81-[TNDeveloperDiskImageTracker _onQueue_RegisterAppsWithRG:unregister:dir:dirStatTime:]_block_invoke";
constexpr const char* kRefusalFunction = "-[TNDeveloperDiskImageTracker _onQueue_noteRefusalsForDir:unregistrations:]";
constexpr const char* kScanFunction = "-[TNDeveloperDiskImageTracker scanDirectory:]";
constexpr const char* kRecordFunction = "-[TNDeveloperDiskImageTracker recordLastRGDict:forDir:]";
constexpr const char* kRecordPathsFunction = "-[TNDeveloperDiskImageTracker recordLastRGDiskImageAppPathMap:]";
constexpr const char* kStatFunction = "-[TNDeveloperDiskImageTracker _dirStatTime:]";

std::mutex gSharedMutex;
std::shared_ptr<TNDeveloperDiskImageTracker> gShared;

// An entry's "Time", when it is a number.
std::optional<int64_t> timeOf(const PlistDictionary* entry) {
  const PlistValue* time = entry ? entry->find(kTNDiskImageTimeKey) : nullptr;
  // A time of another type counts as missing, so the check treats the directory as new unless the
  // entry has the retry flag.
  if (!time || !(time->isInteger() || time->isReal())) return std::nullopt;
  return time->int64Value();
}

// The entry is built without a retry flag, so storing it over an old one also clears an earlier
// refusal. A missing time leaves the key out instead of storing 0, which timeOf would accept as a
// real time.
PlistDictionary entryWith(PlistDictionary idToPath, std::optional<int64_t> time) {
  PlistDictionary entry{{kTNDiskImageIDToPathMapKey, std::move(idToPath)}};
  if (time) entry.set(kTNDiskImageTimeKey, static_cast<long long>(*time));
  return entry;
}

std::string pathOfRecord(const PlistDictionary* record) {
  const std::string* path = record ? record->string("Path") : nullptr;
  return path ? *path : std::string("(null)");
}
std::string pathOfRecord(const PlistValue* record) { return pathOfRecord(record ? record->dictionary() : nullptr); }

// Codes of bundleForURL that mean "not a bundle to speak of" here: no
// bundle, no identifier, no readable Info.plist.
bool isQuietBundleFailure(const TNErrorRef& error) {
  // A missing error or one from another domain is not quiet, even if its code happens to be 11, 12
  // or 35.
  if (!error || error->domain() != TNInstallerErrorDomain) return false;
  return error->code() == 11 || error->code() == 12 || error->code() == 35;
}

// Two cases give nullopt: a path that is not in the table, and a directory that had no time when
// the table was made.
std::optional<int64_t> timeIn(const TNDiskImageDirectoryTimes& times, const std::string& path) {
  auto found = times.find(path);
  return found == times.end() ? std::nullopt : found->second;
}

}  // namespace

std::shared_ptr<TNDeveloperDiskImageTracker> TNDeveloperDiskImageTracker::sharedTracker() {
  // The lock is held through construction, so two first callers cannot each load the map and make
  // a tracker of their own.
  std::lock_guard<std::mutex> lock(gSharedMutex);
  if (gShared) return gShared;
  std::shared_ptr<TNDeveloperDiskImageTracker> tracker(new TNDeveloperDiskImageTracker());
  // Checked before the tracker is published, so callers do not receive one whose queues are
  // missing.
  if (!tracker->mapAccessQueue_ || !tracker->rgRegisterQueue_) {
    TNLog(kSyslaneLevelError, kInitFunction, "Failed to create the tracker's queues");
    return nullptr;  // the next use tries again
  }
  gShared = tracker;
  TNDeveloperDiskImageTracking::setSharedTracker(tracker);
  return tracker;
}

// Takes the pointer out under the lock but drains the queues after releasing it, so queued work
// that asks for the shared tracker cannot block against this call. The interface's pointer is
// cleared only if it still refers to this tracker.
void TNDeveloperDiskImageTracker::resetSharedTrackerForTesting() {
  std::shared_ptr<TNDeveloperDiskImageTracker> tracker;
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    tracker = std::move(gShared);
    gShared.reset();
  }
  if (!tracker) return;
  tracker->waitForRegistryWorkForTesting();
  if (TNDeveloperDiskImageTracking::sharedTracker() == tracker) TNDeveloperDiskImageTracking::setSharedTracker(nullptr);
}

TNDeveloperDiskImageTracker::TNDeveloperDiskImageTracker()
    : mapAccessQueue_(WorkQueue::createSerial(kAccessQueueLabel)),
      rgRegisterQueue_(WorkQueue::createSerial(kRegisterQueueLabel)) {
  // Uses map_ without its queue, which is possible only here because no other thread has the
  // object yet. If the file cannot be read, the map starts empty and a directory that is present
  // is scanned as new at its first check.
  if (std::optional<PlistDictionary> stored =
          TNMutableDictionaryWithContentsOfURL(_dirMapURL(), kTNPropertyListMutableContainers, nullptr))
    map_ = std::move(*stored);
  URL old = TNGlobalConfiguration::sharedInstance()->dataDirectory().URLByAppendingPathComponent(kOldInfoFileName);
  (void)TNFileManager::defaultManager()->removeItemAtURL(old, nullptr);  // an older layout's file; nothing reads it
}

URL TNDeveloperDiskImageTracker::_dirMapURL() const {
  return TNGlobalConfiguration::sharedInstance()->dataDirectory().URLByAppendingPathComponent(
      kTNDiskImagesInfoFileName);
}

// Returns a copy, so the caller can walk it while checks go on changing the map. It waits for the
// map's queue, so code already running on that queue must use map_ directly.
PlistDictionary TNDeveloperDiskImageTracker::map() {
  PlistDictionary copy;
  mapAccessQueue_->sync([&] { copy = map_; });
  return copy;
}

// A failure of any kind gives nullopt, so a directory that cannot be examined is handled like one
// that is gone; ENOENT is the expected case and stays out of the log. Because lstat is used, a
// symbolic link in the directory's place yields the link's own time.
std::optional<int64_t> TNDeveloperDiskImageTracker::_dirStatTime(const URL& directory) {
  struct stat st {};
  if (lstat(directory.path().c_str(), &st) == 0) return static_cast<int64_t>(st.st_mtim.tv_sec);
  int err = errno;
  if (err != ENOENT)
    TNLog(kSyslaneLevelError, kStatFunction, "Failed to stat developer directory %@ : %s", directory.path(),
          strerror(err));
  return std::nullopt;
}

void TNDeveloperDiskImageTracker::_onQueue_writeMap() {
  // A failed write is not reported: the map in memory stays, and is written
  // whole again at the next change.
  (void)TNWriteDictionaryToURL(map_, _dirMapURL(), kTNPropertyListXMLFormat, kTNDataWritingAtomic, nullptr);
}

void TNDeveloperDiskImageTracker::checkDeveloperMount() {
  std::vector<URL> directories = TNGlobalConfiguration::sharedInstance()->diskImageApplicationsDirectories();
  // A directory recorded earlier is checked too, mounted or not: its apps
  // are unregistered when it has gone.
  for (const std::string& recorded : map().keys())
    if (!recorded.empty() && recorded.front() == '/') directories.push_back(URL::fileURL(recorded, true));
  // A configured directory that is also recorded in the map is listed twice; the set keeps it from
  // being checked twice.
  std::set<std::string> checked;
  for (const URL& directory : directories)
    if (checked.insert(directory.path()).second) checkMountPoint(directory);
}

// Compares whole paths after appending "Applications", so a mount point above or below a
// configured one does not match. An empty URL is refused before a path is built from it.
bool TNDeveloperDiskImageTracker::isKnownMountPoint(const URL& mountPoint) {
  if (mountPoint.empty()) return false;
  URL applications = mountPoint.URLByAppendingPathComponent("Applications", true);
  for (const URL& directory : TNGlobalConfiguration::sharedInstance()->diskImageApplicationsDirectories())
    if (directory.path() == applications.path()) return true;
  return false;
}

void TNDeveloperDiskImageTracker::imageMounted(const char* mountPoint) {
  if (!mountPoint) {
    TNLog(kSyslaneLevelError, kMountedFunction, "No mount_point!");
    return;
  }
  URL mount = URL::fileURL(mountPoint, true);
  // Comes before the mount point test, so an image mounted at or below this directory is noted as
  // ignored and not logged as an error.
  if (mount.path().rfind(TNDevicePath("/private/var/debug_mount"), 0) == 0) {
    TNLog(kSyslaneLevelNotice, kMountedFunction, "ignoring debug image at: %@", mount);
    return;
  }
  // A scan registers whatever apps it finds and makes data containers for
  // them: only a developer disk image's own directory may lead it there.
  if (!isKnownMountPoint(mount)) {
    TNLog(kSyslaneLevelError, kMountedFunction,
          "%@ is not the mount point of a developer disk image; ignoring it", mount.path());
    return;
  }
  URL directory = mount.URLByAppendingPathComponent("Applications", true);
  TNLog(kSyslaneLevelNotice, kMountedFunction, "received notification: %@", directory);
  checkMountPoint(directory);
}

// When this returns the map is up to date, but the registry calls the check queued may still be
// waiting.
void TNDeveloperDiskImageTracker::checkMountPoint(const URL& directory) {
  mapAccessQueue_->sync([&] { _onQueue_checkMountPoint(directory); });
}

// Decides from the recorded time, the current time and the retry flag. Without the flag, recorded
// 100 and current 100 does nothing; 100 and 160 rescans and unregisters what is gone; 100 and no
// current time unregisters everything recorded; no recorded time and 160 scans with nothing to
// unregister. With the flag, a present directory is rescanned even if the times are equal.
void TNDeveloperDiskImageTracker::_onQueue_checkMountPoint(const URL& directory) {
  const std::string key = directory.path();
  // Copied out of the map because the entry is replaced or removed further down, while oldApps
  // still points into this dictionary.
  std::optional<PlistDictionary> old;
  if (const PlistDictionary* entry = map_.dictionary(key)) old = *entry;
  const std::optional<int64_t> oldTime = timeOf(old ? &*old : nullptr);
  // The registry refused part of what it was last told for this directory:
  // tell it again, whatever the directory's time says.
  const bool retry = old && TNBooleanValue(old->find(kTNDiskImageRetryKey), false);
  const PlistDictionary* oldApps = old ? old->dictionary(kTNDiskImageIDToPathMapKey) : nullptr;
  // Read before the scan: if the directory changes during the scan, the stored time is older than
  // the directory's new one and the next check rescans.
  const std::optional<int64_t> now = _dirStatTime(directory);

  if (!now) {
    // An entry may have the retry flag but no time, when a directory went away and the registry
    // refused to unregister its apps. Such an entry must go on to the unregistering below.
    if (!oldTime && !retry) {
      TNLog(kSyslaneLevelNotice, kCheckFunction, "%@ is not present now or before", key);
      return;
    }
    TNLog(kSyslaneLevelNotice, kCheckFunction, "%@ disappeared; unregistering apps", key);
    // Passing no apps removes the directory's entry, while the recorded identifiers and paths go
    // along as the list to unregister.
    _onQueue_RegisterAppsWithRG(std::nullopt, oldApps ? std::optional<PlistDictionary>(*oldApps) : std::nullopt,
                                directory, now);
    return;
  }
  if (!oldTime && !retry) {
    TNLog(kSyslaneLevelNotice, kCheckFunction, "%@ has appeared; scanning", key);
    _onQueue_RegisterAppsWithRG(scanDirectory(directory), std::nullopt, directory, now);
    return;
  }
  // After the branch above, a missing oldTime implies retry. Testing retry first therefore keeps
  // an empty oldTime from being read, here and in the log line that prints both times.
  if (!retry && *oldTime == *now) {
    TNLog(kSyslaneLevelNotice, kCheckFunction, "%@ is unchanged since last check", key);
    return;
  }
  if (retry) {
    TNLog(kSyslaneLevelNotice, kCheckFunction, "%@ has registry changes left to make; rescanning", key);
  } else {
    TNLog(kSyslaneLevelNotice, kCheckFunction, "%@ has changed (new=%ld, old=%ld); rescanning", key, *now, *oldTime);
  }
  std::optional<PlistDictionary> apps = scanDirectory(directory);
  // Holds what was recorded but not found again, compared by identifier. With A and B recorded and
  // B and C found, A is unregistered while B and C are registered. If the scan failed, everything
  // recorded lands here.
  std::optional<PlistDictionary> gone;
  if (oldApps) {
    gone = PlistDictionary();
    for (const auto& [identifier, path] : *oldApps)
      if (!apps || !apps->contains(identifier)) gone->set(std::string(identifier), path);
  }
  _onQueue_RegisterAppsWithRG(apps, gone, directory, now);
}

// Updates the map first, so the entry describes what the registry is about to be told, then queues
// one batch of registry calls. That batch owns copies of the dictionaries, since the caller's are
// gone when it runs, and a strong reference that keeps the tracker alive until it is done.
void TNDeveloperDiskImageTracker::_onQueue_RegisterAppsWithRG(const std::optional<PlistDictionary>& apps,
                                                             const std::optional<PlistDictionary>& unregister,
                                                             const URL& dir, std::optional<int64_t> dirStatTime) {
  const std::string key = dir.path();
  if (apps) {
    PlistDictionary idToPath;
    for (const auto& [identifier, record] : *apps) {
      const PlistDictionary* d = record.dictionary();
      const std::string* path = d ? d->string("Path") : nullptr;
      // Unregistering goes by path, so a record without one has nothing to keep for later.
      if (path) idToPath.set(std::string(identifier), *path);
    }
    map_.set(key, entryWith(std::move(idToPath), dirStatTime));
  } else {
    // The directory has gone or could not be listed: its next check
    // treats it as new.
    map_.remove(key);
  }
  _onQueue_writeMap();

  std::shared_ptr<TNDeveloperDiskImageTracker> self = shared_from_this();
  TNRunTransactionalTask(rgRegisterQueue_, [self, key, apps, unregister] {
    std::shared_ptr<RGApplicationWorkspace> workspace = RGApplicationWorkspace::defaultWorkspace();
    // A refused removal needs its identifier and path, because the new entry no longer lists that
    // app. For a refused registration a flag is enough, as the app is already in the entry.
    PlistDictionary refusedUnregistrations;
    bool registrationRefused = false;
    // Removals reach the registry before additions.
    if (unregister) {
      for (const auto& [identifier, pathValue] : *unregister) {
        const std::string* path = pathValue.string();
        if (!path) continue;
        URL url = URL::fileURL(*path, true);
        if (workspace->unregisterApplication(url)) {
          TNLog(kSyslaneLevelNotice, kRegisterFunction, "RG unregistered app %@ (%@)", identifier, url);
        } else {
          TNLog(kSyslaneLevelError, kRegisterFunction, "RG failed to unregister application %@ (%@)", url,
                identifier);
          refusedUnregistrations.set(std::string(identifier), *path);
        }
      }
    }
    if (apps) {
      for (const auto& [identifier, record] : *apps) {
        const PlistDictionary* d = record.dictionary();
        if (!d) continue;
        TNLog(kSyslaneLevelDebug, kRegisterFunction, "Registering app dictionary with RG: %@", *d);
        if (workspace->registerApplicationDictionary(*d)) {
          TNLog(kSyslaneLevelNotice, kRegisterFunction, "RG registered app %@", *d);
        } else {
          TNLog(kSyslaneLevelError, kRegisterFunction, "RG failed to register application %@", identifier);
          registrationRefused = true;
        }
      }
    }
    if (refusedUnregistrations.empty() && !registrationRefused) return;
    // Goes back to the map's queue, because this block runs on the registry queue and must not
    // touch map_.
    TNRunTransactionalTask(self->mapAccessQueue_, [self, key, refusedUnregistrations] {
      self->_onQueue_noteRefusals(key, refusedUnregistrations);
    });
  });
}

// Merges into the entry as it stands now, since another check may have replaced it after the batch
// was queued. If a directory vanished and the registry kept app A, the entry is already gone; a
// new one is made with A's path and the retry flag but no time, and the next check tries to
// unregister A again.
void TNDeveloperDiskImageTracker::_onQueue_noteRefusals(const std::string& dir,
                                                       const PlistDictionary& refusedUnregistrations) {
  const PlistDictionary* entry = map_.dictionary(dir);
  // A refused registration whose directory has no entry any more needs
  // nothing: the next check of that directory scans it as new.
  // A refused registration stays in the entry: should the app be gone by
  // the next check, that check unregisters it, in case the registry still
  // holds an older registration of it.
  if (!entry && refusedUnregistrations.empty()) return;
  PlistDictionary updated = entry ? *entry : PlistDictionary();
  // Starts from the recorded paths, so where an identifier is in both, the recorded path is kept
  // over the refused one.
  PlistDictionary idToPath;
  if (const PlistDictionary* recorded = updated.dictionary(kTNDiskImageIDToPathMapKey)) idToPath = *recorded;
  // An app the registry would not let go is still registered there.
  for (const auto& [identifier, path] : refusedUnregistrations)
    if (!idToPath.contains(identifier)) idToPath.set(std::string(identifier), path);
  updated.set(kTNDiskImageIDToPathMapKey, std::move(idToPath));
  updated.set(kTNDiskImageRetryKey, true);
  map_.set(dir, std::move(updated));
  TNLog(kSyslaneLevelNotice, kRefusalFunction, "The registry refused changes for %@; trying again at the next check",
        dir);
  _onQueue_writeMap();
}

// Gives nullopt only when the directory cannot be listed; an item that fails is skipped and the
// others are still returned. The caller relies on the difference: an empty result is stored with
// its time, while nullopt removes the entry and unregisters what it listed.
std::optional<PlistDictionary> TNDeveloperDiskImageTracker::scanDirectory(const URL& directory) {
  TNErrorRef listError;
  std::optional<std::vector<URL>> items =
      TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(directory, true, &listError);
  if (!items) {
    TNLog(kSyslaneLevelError, kScanFunction, "Failed to scan mounted apps directory %@ : %@", directory.path(),
          listError);
    return std::nullopt;
  }
  PlistDictionary found;
  for (const URL& item : *items) {
    if (item.pathExtension() != "app") continue;
    TNErrorRef bundleError;
    std::shared_ptr<TNExecutableBundle> bundle = TNExecutableBundle::bundleForURL(item, &bundleError);
    if (!bundle) {
      if (!isQuietBundleFailure(bundleError))
        TNLog(kSyslaneLevelError, kScanFunction, "Failed to create TNExecutableBundle instance for %@ : %@",
              item.path(), bundleError);
      continue;
    }
    TNErrorRef entryError;
    std::optional<TNRegistryRecord> record = TNLanvoraDatabaseGatherer::entryForBundle(bundle, nullptr, &entryError);
    if (!record) {
      TNLog(kSyslaneLevelError, kScanFunction, "Failed to get entry for bundle %@ : %@", item.path(), entryError);
      continue;
    }
    const std::string identifier = bundle->identifier();
    // The first bundle listed with an identifier wins. Skipping here also passes over the
    // duplicate's plug-ins, which would otherwise be registered without their app.
    if (const PlistValue* kept = found.find(identifier)) {
      TNLog(kSyslaneLevelNotice, kScanFunction, "Already have entry for app %@ at %@; keeping it instead of %@",
            identifier, pathOfRecord(kept), item);
      continue;
    }
    // Apps and plug-ins share one set of identifiers. The app is entered before its plug-ins are
    // listed, so a plug-in with the same identifier cannot take its place.
    found.set(identifier, *record);
    TNErrorRef pluginError;
    bool listed = TNLanvoraDatabaseGatherer::enumerateExtaraPluginsInBundle(
        bundle, false, false, &pluginError,
        [&](const std::string& pluginIdentifier, const TNRegistryRecord& pluginRecord) {
          if (const PlistValue* kept = found.find(pluginIdentifier)) {
            TNLog(kSyslaneLevelNotice, kScanFunction,
                  "Extara plugin with identifier %@ already found at path %@; ignoring discovered plugin at %@",
                  pluginIdentifier, pathOfRecord(kept), pathOfRecord(&pluginRecord));
            return;
          }
          found.set(pluginIdentifier, pluginRecord);
        });
    // A failed plug-in listing does not undo anything: the app and the plug-ins already added stay
    // in the result.
    if (!listed)
      TNLog(kSyslaneLevelError, kScanFunction, "Failed to scan plugins in %@ : %@", item.path(), pluginError);
  }
  return found;
}

// To be taken before the registry data is gathered and then passed to the record methods. A
// directory that is absent still gets a key, with nullopt as its value.
TNDiskImageDirectoryTimes TNDeveloperDiskImageTracker::diskImageDirectoryTimes() {
  TNDiskImageDirectoryTimes times;
  for (const URL& directory : TNGlobalConfiguration::sharedInstance()->diskImageApplicationsDirectories())
    times[directory.path()] = _dirStatTime(directory);
  return times;
}

// Replaces the whole entry, which also drops a retry flag. A directory without apps is stored too,
// so that its time is known and the next check can find it unchanged. Writing is left to the
// caller, who can record several directories and write once.
void TNDeveloperDiskImageTracker::_onQueue_recordPairs(const char* function, const std::string& dir,
                                                      const PlistDictionary& pairs, std::optional<int64_t> time) {
  map_.remove(dir);
  if (!pairs.empty()) TNLog(kSyslaneLevelNotice, function, "RG was told about developer app bundle mapping: %@", pairs);
  map_.set(dir, entryWith(pairs, time));
}

// A directory missing from the table is recorded without a time, which makes its next check scan
// it if it is present.
void TNDeveloperDiskImageTracker::recordLastRGDict(const TNRegistryMap& map,
                                                   const TNDiskImageDirectoryTimes& timesBeforeGather) {
  for (const URL& directory : TNGlobalConfiguration::sharedInstance()->diskImageApplicationsDirectories())
    recordLastRGDict(map, directory, timeIn(timesBeforeGather, directory.path()));
}

// Stores the time from before the gather. If that was 100 and the directory changed at 160 while
// data was being gathered, the next check sees 160 against 100 and rescans; storing 160 would hide
// the change.
void TNDeveloperDiskImageTracker::recordLastRGDict(const TNRegistryMap& map, const URL& directory,
                                                   std::optional<int64_t> timeBeforeGather) {
  const std::string dir = directory.path();
  mapAccessQueue_->sync([&] {
    PlistDictionary pairs;
    // Without a "System" dictionary the pairs stay empty, and the directory is recorded as having
    // no apps.
    if (const PlistDictionary* system = map.dictionary("System")) {
      for (const auto& [identifier, record] : *system) {
        const PlistDictionary* d = record.dictionary();
        const std::string* path = d ? d->string("Path") : nullptr;
        if (path && TNPathIsInDirectory(*path, dir)) pairs.set(std::string(identifier), *path);
      }
    }
    _onQueue_recordPairs(kRecordFunction, dir, pairs, timeBeforeGather);
    _onQueue_writeMap();
  });
}

// Works like recordLastRGDict, but from a flat dictionary of identifiers and paths. All
// directories are replaced in one turn on the queue and written once, so a check cannot run
// between two of them.
void TNDeveloperDiskImageTracker::recordLastRGDiskImageAppPathMap(const PlistDictionary& paths,
                                                                 const TNDiskImageDirectoryTimes& timesBeforeGather) {
  std::vector<URL> directories = TNGlobalConfiguration::sharedInstance()->diskImageApplicationsDirectories();
  mapAccessQueue_->sync([&] {
    for (const URL& directory : directories) {
      const std::string dir = directory.path();
      PlistDictionary pairs;
      for (const auto& [identifier, pathValue] : paths) {
        const std::string* path = pathValue.string();
        if (path && TNPathIsInDirectory(*path, dir)) pairs.set(std::string(identifier), *path);
      }
      _onQueue_recordPairs(kRecordPathsFunction, dir, pairs, timeIn(timesBeforeGather, dir));
    }
    _onQueue_writeMap();
  });
}

// The registry queue must be drained first, because its batches are what put refusal notes on the
// map's queue; the other order could return with a note still waiting.
void TNDeveloperDiskImageTracker::waitForRegistryWorkForTesting() {
  rgRegisterQueue_->sync([] {});
  // A batch the registry refused part of has queued its note on the map.
  mapAccessQueue_->sync([] {});
}
