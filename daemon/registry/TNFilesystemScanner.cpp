// The walk over installed bundles: its order, the exclusive all-identifiers
// lock, what it skips and how it reports failed places and items.
#include "daemon/registry/TNFilesystemScanner.h"

#include <cerrno>
#include <exception>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/installation_locks.h"
#include "library/bundles/TNBundle.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "platform/holdara/Holdara.h"
#include "platform/log/Syslane.h"

namespace {

// Walks the places bundles live in and hands each bundle it can open to the delegate, all under
// one lock and one snapshot of the built-in maps. performScanWithError sets those up, then
// _performScan visits the places selected by the options. A place that cannot be listed is
// reported, sets a flag that stays set, and the walk moves on. The helpers decide what counts as a
// failure: a missing directory is an empty one, and an entry that cannot be opened is passed over.
constexpr const char* kScanFunction = "-[TNFilesystemScanner performScanWithError:]";
constexpr const char* kContainersFunction =
    "-[TNFilesystemScanner _scanBundleContainerType:withError:ignoredErrorOccurredOnOneOrMoreItems:]";
constexpr const char* kAppsFunction = "-[TNFilesystemScanner _scanAppsDirectory:withError:]";
constexpr const char* kFrameworksFunction = "-[TNFilesystemScanner _scanFrameworkDirectory:withError:]";

// Holds the all-identifiers lock exclusively for its lifetime.
class ExclusiveAllIdentifiersLock {
 public:
  ExclusiveAllIdentifiersLock() { lock_all_identifiers_for_writing(); }
  ~ExclusiveAllIdentifiersLock() { unlock_all_identifiers(); }
  // A copy would unlock a second time when destroyed, so copying is ruled out.
  ExclusiveAllIdentifiersLock(const ExclusiveAllIdentifiersLock&) = delete;
  ExclusiveAllIdentifiersLock& operator=(const ExclusiveAllIdentifiersLock&) = delete;
};

// The domain is compared first because codes are unique only within one: a POSIX error 11 is not
// the installer's 11. A null error matches nothing.
bool isInstallerError(const TNErrorRef& error, std::initializer_list<int64_t> codes) {
  if (!error || error->domain() != TNInstallerErrorDomain) return false;
  for (int64_t code : codes)
    if (error->code() == code) return true;
  return false;
}

// The entries of a directory, links left out; a directory that does not exist
// has none. Nothing, with code 27, when it exists but cannot be listed.
std::optional<std::vector<URL>> listDirectory(const URL& directory, const char* function, TNErrorRef* error) {
  TNErrorRef listError;
  auto entries = TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(directory, true, &listError);
  if (entries) return entries;
  // ENOENT counts as an empty listing, so a device without one of the directories is not marked as
  // badly scanned. Any other failure, such as EACCES, becomes code 27 with the listing error
  // passed along.
  if (listError && listError->domain() == kPOSIXErrorDomain && listError->code() == ENOENT)
    return std::vector<URL>();
  TNSetError(error, _CreateAndLogError(function, __LINE__, TNInstallerErrorDomain, 27, listError, nullptr,
                                       "Failed to enumerate %@", directory));
  return std::nullopt;
}

// The bundle at an entry, or nil when it is not a valid bundle (logged unless
// it merely lacks an executable name, an identifier or a readable Info.plist).
std::shared_ptr<TNExecutableBundle> openBundle(const URL& entry, const char* function) {
  TNErrorRef error;
  std::shared_ptr<TNExecutableBundle> bundle = TNExecutableBundle::bundleForURL(entry, &error);
  // A failure that left no error at all is logged too, since isInstallerError answers false for
  // null.
  if (!bundle && !isInstallerError(error, {11, 12, 35}))
    TNLog(kSyslaneLevelError, function, "Failed to create TNExecutableBundle instance for %@ : %@", entry.path(),
          error);
  return bundle;
}

}  // namespace

// The constructor is private, which std::make_shared could not reach, hence the plain new.
std::shared_ptr<TNFilesystemScanner> TNFilesystemScanner::initWithScanOptions(TNScanOptions options) {
  return std::shared_ptr<TNFilesystemScanner>(new TNFilesystemScanner(options));
}

bool TNFilesystemScanner::performScanWithError(TNErrorRef*) {
  ExclusiveAllIdentifiersLock lock;
  try {
    auto config = TNGlobalConfiguration::sharedInstance();
    config->reScanSystemApps();
    config->reScanInternalApps();
    config->reScanFundryApps();
    // Nothing is installed or removed while the walk holds the lock: every
    // bundle's type is decided from the maps as they were at its start.
    TNBuiltInMapsSnapshot snapshot(config);
    std::shared_ptr<TNFilesystemScannerDelegate> delegate = this->delegate();
    {
      // Nothing is installed or removed meanwhile either: the container
      // store's lock is taken once, shared, for every container of the walk.
      HDMStoreLockScope storeLock;
      _performScan(delegate);
    }
    // The delegate may now wait for the helper, which locks the store itself.
    if (delegate) delegate->walkWillEnd();
  } catch (const TNException& exception) {
    TNLog(kSyslaneLevelDebug, kScanFunction, "Got an exception: %@ : %@", exception.name() + ": " + exception.reason(),
          PlistValue(PlistArray(exception.callStackSymbols().begin(), exception.callStackSymbols().end())));
    throw;
  } catch (const std::exception& exception) {
    TNException described = TNException::fromStd(exception);
    TNLog(kSyslaneLevelDebug, kScanFunction, "Got an exception: %@ : %@", described.name() + ": " + described.reason(),
          PlistValue(PlistArray(described.callStackSymbols().begin(), described.callStackSymbols().end())));
    throw;
  }
  return true;
}

void TNFilesystemScanner::_performScan(const std::shared_ptr<TNFilesystemScannerDelegate>& delegate) {
  auto config = TNGlobalConfiguration::sharedInstance();
  if (options_ & (TNScanUserAppBundleContainers | TNScanVPNPluginBundleContainers)) {
    TNErrorRef error;
    bool skipped = false;
    bool scanned = _scanBundleContainersWithError(delegate, &error, &skipped);
    // Skipped items and a failed listing set the same flag, but only the failed listing is
    // reported here. A container without a bundle was reported where it was met, and a refusal was
    // the delegate's own answer.
    if (!scanned || skipped) errorOccurredWhileScanningBundleContainers_ = true;
    if (!scanned && delegate) delegate->errorOccurred(error);
  }
  // Each directory is paired with its option bit and tested on its own. With options 20 (4 + 16)
  // the system and internal directories are walked, and the Fundry pair is skipped because 20 & 64
  // is 0.
  for (auto [bit, directory] : {std::pair{TNScanSystemApps, config->systemAppsDirectory()},
                                std::pair{TNScanFundryApps, config->fundryDirectory()},
                                std::pair{TNScanInternalApps, config->internalAppsDirectory()}}) {
    if (!(options_ & bit)) continue;
    TNErrorRef error;
    if (!_scanAppsDirectory(directory, delegate, &error)) _directoryFailed(delegate, error);
  }
  // The result can be dropped because it is always true: each directory that failed has already
  // gone through _directoryFailed.
  if (options_ & TNScanFrameworks) (void)_scanFrameworksLocations(delegate);
  if (options_ & TNScanDiskImageApps) {
    for (const URL& directory : config->diskImageApplicationsDirectories()) {
      TNLog(kSyslaneLevelDebug, kScanFunction, "Scanning %@", directory.path());
      TNErrorRef error;
      if (!_scanAppsDirectory(directory, delegate, &error)) _directoryFailed(delegate, error);
    }
  }
}

void TNFilesystemScanner::_directoryFailed(const std::shared_ptr<TNFilesystemScannerDelegate>& delegate,
                                           const TNErrorRef& error) {
  // The flag is set even without a delegate, so the owner of the scanner can still tell that the
  // walk was incomplete.
  errorOccurredWhileScanningDirectories_ = true;
  if (delegate) delegate->errorOccurred(error);
}

bool TNFilesystemScanner::_scanBundleContainersWithError(const std::shared_ptr<TNFilesystemScannerDelegate>& delegate,
                                                         TNErrorRef* error,
                                                         bool* ignoredErrorOccurredOnOneOrMoreItems) {
  bool ok = true;
  for (auto [bit, contentClass] : {std::pair{TNScanUserAppBundleContainers, TNContainerContentClassAppBundle},
                                   std::pair{TNScanVPNPluginBundleContainers, TNContainerContentClassVPNPluginBundle}}) {
    if (!(options_ & bit)) continue;
    // Both classes are walked; the later failure is the one passed on.
    if (!_scanBundleContainerType(contentClass, delegate, error, ignoredErrorOccurredOnOneOrMoreItems)) ok = false;
  }
  return ok;
}

// Returns false only when the containers cannot be listed. The ignored-items flag is raised here
// but never cleared, so the caller must start it at false, and a skip in the first content class
// survives a second class without one.
bool TNFilesystemScanner::_scanBundleContainerType(int32_t contentClass,
                                                   const std::shared_ptr<TNFilesystemScannerDelegate>& delegate,
                                                   TNErrorRef* error, bool* ignoredErrorOccurredOnOneOrMoreItems) {
  TNErrorRef listError;
  std::optional<std::vector<std::shared_ptr<TNBundleContainer>>> containers =
      TNBundleContainer::containersWithClass(contentClass, &listError);
  if (!containers) {
    TNSetError(error, _CreateAndLogError(kContainersFunction, __LINE__, TNInstallerErrorDomain, 4, listError, nullptr,
                                         "Failed to scan for bundle containers of content class %ld",
                                         static_cast<long>(contentClass)));
    return false;
  }
  // The walk goes on without a delegate, but each container then counts as ignored, so the result
  // cannot pass for a complete scan.
  if (!delegate) TNLog(kSyslaneLevelError, kContainersFunction, "Delegate unexpectedly was nil");
  for (const std::shared_ptr<TNBundleContainer>& container : *containers) {
    if (!container->bundle()) {
      if (ignoredErrorOccurredOnOneOrMoreItems) *ignoredErrorOccurredOnOneOrMoreItems = true;
      TNErrorRef missing =
          _CreateAndLogError(kContainersFunction, __LINE__, TNInstallerErrorDomain, 36, nullptr, nullptr,
                             "No bundle found in container %@; skipping.", container->container()->containerID());
      if (delegate) delegate->errorOccurred(missing);
      continue;
    }
    // Here, unlike in the directory walks, the delegate's refusal counts and raises the flag. No
    // error slot is passed, so the reason for a refusal is not kept.
    if (!delegate || !delegate->scanExecutableBundle(container->bundle(), container, nullptr)) {
      if (ignoredErrorOccurredOnOneOrMoreItems) *ignoredErrorOccurredOnOneOrMoreItems = true;
    }
  }
  return true;
}

// Returns false only when the directory cannot be listed. Entries that are not apps, do not open
// or lack their executable are passed over and leave the error flags alone.
bool TNFilesystemScanner::_scanAppsDirectory(const URL& directory,
                                             const std::shared_ptr<TNFilesystemScannerDelegate>& delegate,
                                             TNErrorRef* error) {
  std::optional<std::vector<URL>> entries = listDirectory(directory, kAppsFunction, error);
  if (!entries) return false;
  for (const URL& entry : *entries) {
    if (entry.pathExtension() != "app") continue;
    std::shared_ptr<TNExecutableBundle> bundle = openBundle(entry, kAppsFunction);
    if (!bundle) continue;
    URL executable = bundle->executableURL();
    // A bundle can open although its executable is absent from the disk, so the file is looked up
    // separately before the delegate sees the app.
    if (TNFileManager::defaultManager()->itemDoesNotExistAtURL(executable)) {
      TNLog(kSyslaneLevelError, kAppsFunction, "Skipping app with no bundle executable at %@", executable.path());
      continue;
    }
    if (delegate) (void)delegate->scanExecutableBundle(bundle, nullptr, nullptr);  // its answer changes nothing here
  }
  return true;
}

// Works like _scanAppsDirectory, except that blacklisted entries are dropped before they are
// opened and a missing executable is not checked for.
bool TNFilesystemScanner::_scanFrameworkDirectory(const URL& directory,
                                                  const std::shared_ptr<TNFilesystemScannerDelegate>& delegate,
                                                  TNErrorRef* error) {
  std::optional<std::vector<URL>> entries = listDirectory(directory, kFrameworksFunction, error);
  if (!entries) return false;
  for (const URL& entry : *entries) {
    if (entry.pathExtension() != "framework" || TNBundle::bundleIsBlacklisted(entry)) continue;
    std::shared_ptr<TNExecutableBundle> bundle = openBundle(entry, kFrameworksFunction);
    if (!bundle) continue;
    if (delegate) (void)delegate->scanExecutableBundle(bundle, nullptr, nullptr);  // its answer changes nothing here
  }
  return true;
}

bool TNFilesystemScanner::_scanFrameworksLocations(const std::shared_ptr<TNFilesystemScannerDelegate>& delegate) {
  for (const URL& directory : TNGlobalConfiguration::sharedInstance()->allFrameworksDirectories()) {
    // A fresh error for each directory keeps one directory's failure from being reported again for
    // the next.
    TNErrorRef error;
    if (!_scanFrameworkDirectory(directory, delegate, &error)) _directoryFailed(delegate, error);
  }
  return true;
}
