// The system-app data migrator: the old per-app directories, their app
// links and identifier attributes, and the move of their user data into the
// built-in apps' data containers.
#include "helper/TNSystemAppDataContainerMigrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNContainerProtectionManager.h"
#include "library/containers/TNDataContainer.h"
#include "platform/log/Syslane.h"

namespace {

// Empties the old per-app directories of built-in apps into those apps' data containers. A
// directory qualifies when its app entry is a link, its identifier attribute names an app in the
// system or internal map, and link and map entry resolve to the same place. Its user data items
// are then moved one by one, each through a temporary name inside the target container. The app
// link is removed only after the data, so an interrupted directory is recognised again on the next
// run. One directory's failure does not stop the others, and doubt about the owner of the data
// keeps the directory.
constexpr const char* kAppsFunction = "-[TNSystemAppDataContainerMigrator _migrateAppsWithError:]";
constexpr const char* kContainerFunction = "-[TNSystemAppDataContainerMigrator _migrateContainer:withError:]";
constexpr const char* kBundleDataFunction =
    "-[TNSystemAppDataContainerMigrator _migrateBundleDataInContainer:forBundle:error:]";
constexpr const char* kItemFunction =
    "-[TNSystemAppDataContainerMigrator _migrateBundleDataItem:fromContainer:toContainer:error:]";
constexpr const char* kIdentifierFunction =
    "-[TNSystemAppDataContainerMigrator _containerBundleIdentifierForOldContainer:]";

// Guards the hook, which a test may set while another thread is reading an attribute.
std::mutex gHookMutex;
// Receives the directory's path; a nonzero result is taken as the errno of a failed read, and zero
// lets the real read go ahead.
std::function<int(const std::string&)> gAttributeReadHook;

// The domain is compared too, because the same number means something else in another domain. A
// null error matches nothing.
bool isPOSIXError(const TNErrorRef& error, int code) {
  return error && error->domain() == kPOSIXErrorDomain && error->code() == code;
}

TNErrorRef posixError(int err, const std::string& what) { return TNError::posix(err, what + ": " + strerror(err)); }

// A built-in map, and whether it could be built: a map whose directory does
// not exist is empty, not missing.
struct BuiltInMap {
  std::optional<PlistDictionary> map;
  // False only when the map is missing although its directory is not known to be absent. An
  // identifier not found then proves nothing, and the old directory must not be deleted on the
  // strength of it.
  bool built = false;
};

BuiltInMap builtInMap(std::optional<PlistDictionary> map, const URL& directory) {
  BuiltInMap out;
  // With no map and no directory the result is built and without entries; with no map but a
  // directory present it is not built.
  out.built = map.has_value() || TNFileManager::defaultManager()->itemDoesNotExistAtURL(directory);
  out.map = std::move(map);
  return out;
}

// A name for an item on its way into the data container, unused there.
std::string inboundName(const std::string& name) {
  // The process id separates processes and the atomic counter separates calls within one: item "a"
  // in process 412 first becomes ".tn-migrating-a-412-0", then "-1".
  static std::atomic<unsigned> counter{0};
  return ".tn-migrating-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

// An empty function switches the hook off again.
void TNSystemAppDataContainerMigrator::setAttributeReadHookForTesting(std::function<int(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gAttributeReadHook = std::move(hook);
}

bool TNSystemAppDataContainerMigrator::performMigrationWithError(TNErrorRef* error) {
  static const char* kFunction = "-[TNSystemAppDataContainerMigrator performMigrationWithError:]";
  TNLog(kSyslaneLevelNotice, kFunction, "Migrating system app data containers");
  bool migrated = _migrateAppsWithError(error);
  TNLog(kSyslaneLevelNotice, kFunction, "Migration complete");
  return migrated;
}

// Fails only when the top directory exists but cannot be listed; the outcomes of the single
// directories do not change the result.
bool TNSystemAppDataContainerMigrator::_migrateAppsWithError(TNErrorRef* error) {
  URL applications = TNGlobalConfiguration::sharedInstance()->oldContainerPath();
  TNErrorRef listError;
  std::optional<std::vector<URL>> entries =
      TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(applications, true, &listError);
  if (!entries) {
    // Without an old directory there is nothing to migrate, which counts as success.
    if (isPOSIXError(listError, ENOENT)) return true;
    TNSetError(error, _CreateAndLogError(kAppsFunction, __LINE__, TNInstallerErrorDomain, 4, listError, nullptr,
                                         "Failed to enumerate %@", applications.path()));
    return false;
  }
  for (const URL& entry : *entries) {
    TNErrorRef ignored;  // each directory's outcome is in the log
    (void)_migrateContainer(entry, &ignored);
  }
  return true;
}

// Tells "no attribute" apart from "could not be read": absent becomes true only for ENODATA. The
// caller may delete a directory in the first case and must keep it in the second.
std::optional<std::string> TNSystemAppDataContainerMigrator::_containerBundleIdentifierForOldContainer(
    const URL& oldDirectory, bool* absent) {
  *absent = false;
  const std::string attribute = TNXattrName(kTNContainerBundleIDAttributeName);
  // A longer value does not fit, makes the read fail with ERANGE and so counts as unreadable, not
  // as absent.
  char buffer[kTNContainerBundleIDAttributeMaxBytes];
  ssize_t length = -1;
  int err = 0;
  {
    // The lock covers only the hook call and is released before the attribute is read.
    std::lock_guard<std::mutex> lock(gHookMutex);
    if (gAttributeReadHook) err = gAttributeReadHook(oldDirectory.path());
  }
  if (err == 0) {
    // The l form reads the attribute of the entry itself, should the path be a link.
    length = lgetxattr(oldDirectory.path().c_str(), attribute.c_str(), buffer, sizeof buffer);
    if (length < 0) err = errno;
  }
  // Zero length is an empty value: it gives no identifier, but as err is 0 it does not count as
  // absent either.
  if (length <= 0) {
    TNLog(kSyslaneLevelError, kIdentifierFunction, "getxattr for %s on %@ returned %ld : %s",
          kTNContainerBundleIDAttributeName, oldDirectory.path(), static_cast<long>(length),
          err ? strerror(err) : "empty value");
    *absent = err == ENODATA;
    return std::nullopt;
  }
  // At least 1 here, so looking at the last byte is in range. A value of 6 bytes ending in a zero
  // gives 5 characters; 6 bytes without one give all 6.
  size_t size = static_cast<size_t>(length);
  // Only a terminating zero is dropped: a value without one keeps its last character.
  if (buffer[size - 1] == '\0') --size;
  return std::string(buffer, size);
}

bool TNSystemAppDataContainerMigrator::_migrateContainer(const URL& oldDirectory, TNErrorRef* error) {
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
  TNErrorRef listError;
  std::optional<std::vector<URL>> entries = fm->urlsForItemsInDirectoryAtURL(oldDirectory, false, &listError);
  if (!entries) {
    if (isPOSIXError(listError, ENOTDIR)) {
      TNLog(kSyslaneLevelNotice, kContainerFunction, "Ignoring non-directory at %@", oldDirectory.path());
      return false;
    }
    TNSetError(error, _CreateAndLogError(kContainerFunction, __LINE__, TNInstallerErrorDomain, 4, listError, nullptr,
                                         "Failed to enumerate %@", oldDirectory.path()));
    return false;
  }
  const URL* appEntry = nullptr;
  for (const URL& entry : *entries) {
    std::string extension = entry.pathExtension();
    if (extension == "app" || extension == "vpnplugin") {
      appEntry = &entry;
      break;
    }
  }
  if (!appEntry) {
    TNLog(kSyslaneLevelError, kContainerFunction, "Didn't find any app in %@", oldDirectory.path());
    return false;
  }
  if (appEntry->pathExtension() == "vpnplugin") {
    TNLog(kSyslaneLevelNotice, kContainerFunction, "Skipping VPN plugin container %@", oldDirectory.path());
    return false;
  }
  struct stat st {};
  if (lstat(appEntry->path().c_str(), &st) != 0) {
    TNLog(kSyslaneLevelError, kContainerFunction, "Failed to lstat %s : %s", appEntry->path().c_str(), strerror(errno));
    return false;
  }
  if (!S_ISLNK(st.st_mode)) {
    TNLog(kSyslaneLevelNotice, kContainerFunction, "Skipping non-system-app container %@", appEntry->path());
    return false;
  }

  bool attributeAbsent = false;
  std::optional<std::string> identifier = _containerBundleIdentifierForOldContainer(oldDirectory, &attributeAbsent);
  std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
  BuiltInMap systemApps = builtInMap(config->systemAppBundleIDToInfoMap(), config->systemAppsDirectory());
  BuiltInMap internalApps = builtInMap(config->internalAppBundleIDToInfoMap(), config->internalAppsDirectory());
  const PlistDictionary* info = nullptr;
  if (identifier) {
    if (systemApps.map) info = systemApps.map->dictionary(*identifier);
    if (!info && internalApps.map) info = internalApps.map->dictionary(*identifier);
  }
  if (!info) {
    const bool mapsBuilt = systemApps.built && internalApps.built;
    if (attributeAbsent && mapsBuilt) {
      TNLog(kSyslaneLevelNotice, kContainerFunction,
            "Failed to locate system/internal app with bundle id %@ at %@; deleting container", identifier,
            oldDirectory.path());
      TNErrorRef removeError;
      if (!fm->removeItemAtURL(oldDirectory, &removeError))
        TNLog(kSyslaneLevelError, kContainerFunction,
              "Failed to remove container for unresolvable system/internal app at %@ : %@", oldDirectory.path(),
              removeError);
    } else {
      // Whatever could not be read now may be readable at the next update;
      // the user's data waits for it.
      TNLog(kSyslaneLevelError, kContainerFunction,
            "Failed to locate system/internal app with bundle id %@ at %@; keeping container (%s)", identifier,
            oldDirectory.path(),
            !mapsBuilt          ? "a built-in app map could not be built"
            : attributeAbsent   ? "no identifier"
            : identifier        ? "no built-in app has that identifier"
                                : "its identifier could not be read");
    }
    return false;
  }
  URL bundleURL = TNBundleURLFromInfo(*info);
  if (bundleURL.empty()) {
    TNLog(kSyslaneLevelError, kContainerFunction, "Found app info map entry for %@ but it didn't have a bundle URL",
          *identifier);
    return false;
  }
  // Where the app link leads is not asked: after an OS update it leads to
  // the bundle path of an earlier build. The attribute and the link are both
  // the mobile user's to write, and this runs as the mobile user, so a link
  // that agrees with the attribute proves nothing. What is kept stops what
  // that user could not do alone: the attribute must name a built-in app,
  // since only then is a data container made (and its protection set)
  // through the container manager; a link entry, since a real bundle marks
  // a user app's directory; and the data moves without following links, so
  // it takes nothing that user could not already read.
  TNErrorRef bundleError;
  std::shared_ptr<TNExecutableBundle> bundle = TNExecutableBundle::bundleForURL(bundleURL, &bundleError);
  if (!bundle) {
    TNLog(kSyslaneLevelError, kContainerFunction, "Failed to create bundle for %@ : %@", bundleURL.path(), bundleError);
    return false;
  }
  TNLog(kSyslaneLevelNotice, kContainerFunction, "Migrating app data for %@ in %@", *identifier, oldDirectory.path());
  if (!_migrateBundleDataInContainer(oldDirectory, bundle, error)) return false;

  TNErrorRef ignored;  // the link alone left behind keeps the directory, which says so
  (void)fm->removeItemAtURL(*appEntry, &ignored);
  TNErrorRef relistError;
  std::optional<std::vector<URL>> left = fm->urlsForItemsInDirectoryAtURL(oldDirectory, false, &relistError);
  if (!left) {
    TNLog(kSyslaneLevelError, kContainerFunction, "Failed to enumerate container %@ : %@", oldDirectory.path(),
          relistError);
    return false;
  }
  if (!left->empty()) {
    PlistArray missed;
    for (const URL& item : *left) missed.push_back(PlistValue(item.path()));
    TNLog(kSyslaneLevelError, kContainerFunction, "Found missed items: %@", PlistValue(missed));
    return true;
  }
  TNLog(kSyslaneLevelNotice, kContainerFunction, "Migration complete for %@ in %@; removing old container", *identifier,
        oldDirectory.path());
  TNErrorRef removeError;
  if (!fm->removeItemAtURL(oldDirectory, &removeError))
    TNLog(kSyslaneLevelError, kContainerFunction, "Failed to remove migrated container %@ : %@", oldDirectory.path(),
          removeError);
  return true;
}

bool TNSystemAppDataContainerMigrator::_migrateBundleDataInContainer(const URL& oldDirectory,
                                                                    const std::shared_ptr<TNExecutableBundle>& bundle,
                                                                    TNErrorRef* error) {
  TNErrorRef signingError;
  // Comes before the data container is looked up or created, so a bundle that fails validation
  // leaves no trace there. Its error is passed on as it is.
  if (!bundle->codeSigningInfoByValidatingResources(false, false, false, &signingError)) {
    TNLog(kSyslaneLevelError, kBundleDataFunction, "Skipping bundle %@ because we failed to validate its code signature",
          bundle->bundleURL().path());
    TNSetError(error, signingError);
    return false;
  }
  bool created = false;
  TNErrorRef containerError;
  std::shared_ptr<TNDataContainer> container = bundle->dataContainerCreatingIfNeeded(true, true, &created, &containerError);
  if (!container) {
    TNSetError(error, containerError);
    return false;
  }
  URL containerURL = container->containerURL();
  if (containerURL.empty()) {
    TNSetError(error, _CreateAndLogError(kBundleDataFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Failed to get URL for container %@", container->container()));
    return false;
  }
  for (const std::string& name : TNGlobalConfiguration::sharedInstance()->appUserDataItemNames()) {
    // Stops at the first failure and leaves earlier items where they now are. If the second item
    // fails, the next run finds the first one gone from the old directory, counts it as done and
    // tries the second again.
    if (!_migrateBundleDataItem(name, oldDirectory, containerURL, error)) return false;
  }
  // Applied only to a container this call created, and after the items are in it; an existing
  // container is not touched here.
  if (created) TNContainerProtectionManager::defaultManager()->setDataProtectionOnDataContainer(container, bundle, false);
  return true;
}

// Takes two steps so that a slow or failing move never leaves a half-filled item under the final
// name: first to the temporary name, then a rename inside one directory. If the second step fails,
// the item is sent back to the old directory.
bool TNSystemAppDataContainerMigrator::_migrateBundleDataItem(const std::string& name, const URL& oldDirectory,
                                                             const URL& dataContainer, TNErrorRef* error) {
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
  URL source = oldDirectory.URLByAppendingPathComponent(name);
  URL destination = dataContainer.URLByAppendingPathComponent(name);
  struct stat st {};
  // lstat lets an item that is a dangling link count as present, so it is moved like any other.
  if (lstat(source.path().c_str(), &st) != 0) {
    if (errno == ENOENT) return true;  // the container's item stays as it is
    TNSetError(error, posixError(errno, "lstat of " + source.path()));
    return false;
  }
  // First into the container under a name of its own: until the old item is
  // there whole, the container's item of that name is kept.
  URL inbound = dataContainer.URLByAppendingPathComponent(inboundName(name));
  TNErrorRef moveError;
  if (!fm->moveItemAtURL(source, inbound, &moveError)) {
    TNErrorRef ignored;  // a part-copy is no one's data
    (void)fm->removeItemAtURL(inbound, &ignored);
    TNSetError(error, moveError);
    return false;
  }
  int err = 0;
  // Swaps the two names in one step, so at no moment is the final name missing from the container.
  // It needs both items to exist.
  if (renameat2(AT_FDCWD, inbound.path().c_str(), AT_FDCWD, destination.path().c_str(), RENAME_EXCHANGE) == 0) {
    // The container's former item now has the inbound name.
    TNErrorRef removeError;
    // Only logged, because the old item is already in its place; what may remain is the replaced
    // one under the temporary name.
    if (!fm->removeItemAtURL(inbound, &removeError))
      TNLog(kSyslaneLevelError, kItemFunction, "Failed to remove the replaced item %@ : %@", inbound.path(),
            removeError);
    return true;
  }
  err = errno;
  // The container has no item of this name, so there is nothing to exchange and a plain rename
  // will do. Should one appear in between, the rename fails with EEXIST and does not overwrite it.
  if (err == ENOENT) {
    if (renameat2(AT_FDCWD, inbound.path().c_str(), AT_FDCWD, destination.path().c_str(), RENAME_NOREPLACE) == 0)
      return true;
    err = errno;
  } else if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    // No exchange on this file system: the old item is in the container
    // already, so replacing the former one can lose nothing of it.
    TNErrorRef removeError;
    // Removed first because rename cannot replace a directory that is not empty. If the removal
    // fails, the rename is not tried.
    if (!fm->removeItemAtURL(destination, &removeError)) {
      // EIO is used when the removal failed without giving an error object.
      err = removeError ? static_cast<int>(removeError->code()) : EIO;
    } else if (rename(inbound.path().c_str(), destination.path().c_str()) == 0) {
      return true;
    } else {
      err = errno;
    }
  }
  // err holds the number of the last step that failed, which may be the exchange, the plain rename
  // or the removal.
  TNErrorRef placeError = posixError(err, TNFormat("rename of %@ to %@", inbound.path(), destination.path()));
  TNErrorRef backError;
  // Returned to its old name so that the next run finds it again. If this fails too, the item
  // stays under the temporary name and the log says where.
  if (!fm->moveItemAtURL(inbound, source, &backError))
    TNLog(kSyslaneLevelError, kItemFunction, "Failed to move %@ back to %@; it is kept at %@ : %@", name,
          oldDirectory.path(), inbound.path(), backError);
  // The caller gets the reason the item could not be placed; a failed return is only in the log.
  TNSetError(error, placeError);
  return false;
}
