// The walk over the built-in app maps, the version rule, and the removal of
// an obsolete update under a termination assertion.
#include "daemon/repair/TNObsoleteUpgradeCleaner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>

#include "daemon/install/TNApplicationTerminationAssertion.h"
#include "daemon/install/TNInstallableBundle.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/log/Syslane.h"

namespace {

// Removes container copies of built-in apps that the built-in version has caught up with.
// cleanUpgradesWithError goes through the system and internal app maps and calls _checkApp for
// each entry, which compares the two versions and passes an obsolete copy to _removeUpdate. There
// the app is held back by a termination assertion while the asynchronous destroy is waited for,
// with a time limit. An app whose copy could not be removed does not stop the others: the
// identifiers are collected and reported in one error at the end.
constexpr const char* kCleanFunction = "-[TNObsoleteUpgradeCleaner cleanUpgradesWithError:]";
constexpr const char* kCheckFunction = "_CheckApp";
constexpr const char* kDestroyedFunction = "_CheckApp_block_invoke";

// Kept as a plain millisecond count in an atomic, so the wait can be changed and read from
// different threads without a lock.
std::atomic<int64_t> gDestroyWaitMilliseconds{
    std::chrono::duration_cast<std::chrono::milliseconds>(TNObsoleteUpgradeCleaner::kDefaultDestroyWait).count()};

std::mutex gClockMutex;
TNObsoleteUpgradeCleaner::Clock gClock;

std::chrono::steady_clock::time_point now() {
  std::lock_guard<std::mutex> guard(gClockMutex);
  return gClock ? gClock() : std::chrono::steady_clock::now();
}

// What the destroy's completion hands back; shared with the completion,
// which may run after the waiter gave up.
struct Destruction {
  // Guards finished and error, which the completion writes and the waiter reads.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  TNErrorRef error;
};

// Gives the assertion back on every way out of a removal.
class HeldAssertion {
 public:
  explicit HeldAssertion(std::shared_ptr<TNApplicationTerminationAssertion> assertion)
      : assertion_(std::move(assertion)) {}
  ~HeldAssertion() {
    // An empty holder, from a request that gave no assertion, has nothing to give back.
    if (assertion_) assertion_->invalidate();
  }
  // A copy would invalidate the same assertion a second time, and the first copy to go would
  // release the app too early.
  HeldAssertion(const HeldAssertion&) = delete;
  HeldAssertion& operator=(const HeldAssertion&) = delete;
  explicit operator bool() const { return assertion_ != nullptr; }

 private:
  std::shared_ptr<TNApplicationTerminationAssertion> assertion_;
};

bool isHDMError(const TNErrorRef& error, int64_t code) {
  // The domain is compared as well because a code number has meaning only within its own domain. A
  // null error matches nothing.
  return error && error->domain() == HDMErrorDomain && error->code() == code;
}

}  // namespace

std::chrono::milliseconds TNObsoleteUpgradeCleaner::destroyWait() {
  return std::chrono::milliseconds(gDestroyWaitMilliseconds.load());
}

void TNObsoleteUpgradeCleaner::setDestroyWaitForTesting(std::chrono::milliseconds wait) {
  // A removal already waiting keeps its old limit, since _removeUpdate reads the value once,
  // before its wait.
  gDestroyWaitMilliseconds.store(wait.count());
}

void TNObsoleteUpgradeCleaner::setClockForTesting(Clock clock) {
  std::lock_guard<std::mutex> guard(gClockMutex);
  gClock = std::move(clock);
}

bool TNObsoleteUpgradeCleaner::cleanUpgradesWithError(TNErrorRef* error) {
  // One deadline for every destroy: N hung destroys hold start-up back by the
  // bound once, not N times.
  deadline_ = now() + destroyWait();
  auto configuration = TNGlobalConfiguration::sharedInstance();
  PlistArray kept;
  TNErrorRef firstFailure;
  for (auto [map, name, directory] :
       {std::tuple{configuration->systemAppBundleIDToInfoMap(), "system", configuration->systemAppsDirectory()},
        std::tuple{configuration->internalAppBundleIDToInfoMap(), "internal",
                   configuration->internalAppsDirectory()}}) {
    if (!map) {
      // A device without such apps has no folder for them, and nothing to check.
      if (TNFileManager::defaultManager()->itemDoesNotExistAtURL(directory)) continue;
      TNLog(kSyslaneLevelError, kCleanFunction, "Failed to get the %s app map; its updates are not checked", name);
      continue;
    }
    for (const auto& [identifier, info] : *map) {
      TNErrorRef failure;
      if (_checkApp(identifier, info, &failure)) continue;
      kept.push_back(PlistValue(identifier));
      if (!firstFailure) firstFailure = failure;
    }
  }
  if (kept.empty()) return true;
  TNSetError(error, _CreateAndLogError(kCleanFunction, __LINE__, TNInstallerErrorDomain, 4, firstFailure, nullptr,
                                       "Obsolete updates of built-in apps could not be removed: %@",
                                       PlistValue(std::move(kept))));
  return false;
}

bool TNObsoleteUpgradeCleaner::_checkApp(const std::string& identifier, const PlistValue& infoValue,
                                         TNErrorRef* failure) {
  TNErrorRef lookupError;
  std::shared_ptr<TNBundleContainer> container =
      TNBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, &lookupError);
  if (!container) {
    // No container is the ordinary case of a built-in app without an update, so it passes
    // silently. Another lookup error is logged, as is a lookup that left no error.
    if (!isHDMError(lookupError, kHDMErrorNoSuchContainer))
      TNLog(kSyslaneLevelError, kCheckFunction, "Failed to locate container for bundle ID %@: %@", identifier,
            lookupError);
    return true;
  }
  const PlistDictionary* info = infoValue.dictionary();
  // An entry that is not a dictionary and one without a string version both end up as null here
  // and share the message below. Without both versions there is nothing to compare, and the
  // container stays.
  const std::string* builtInVersion = info ? info->string("ZCBundleVersion") : nullptr;
  if (!builtInVersion) {
    TNLog(kSyslaneLevelError, kCheckFunction,
          "Installed app with bundle ID %@ doesn't have a ZCBundleVersion defined or its value is not a string",
          identifier);
    return true;
  }
  const std::shared_ptr<TNExecutableBundle>& bundle = container->bundle();
  const std::string containerPath = container->containerURL().path();
  if (!bundle) {
    TNLog(kSyslaneLevelError, kCheckFunction, "Failed to locate bundle in container %@", containerPath);
    return true;
  }
  const PlistDictionary* subset = bundle->infoPlistSubset();
  const std::string* containerVersion = subset ? subset->string("ZCBundleVersion") : nullptr;
  if (!containerVersion) {
    TNLog(kSyslaneLevelError, kCheckFunction,
          "App installed in container %@ for bundle ID %@ doesn't have a ZCBundleVersion or its value is not a "
          "string",
          containerPath, identifier);
    return true;
  }
  TNLog(kSyslaneLevelDebug, kCheckFunction, "Found upgraded app for %@: container at %@ has version %@, built in has version %@",
        identifier, containerPath, *containerVersion, *builtInVersion);

  // The sign is that of the container's version against the built-in one. With 2.0 in the
  // container and 1.0 built in, the order is positive and the copy stays; with 1.0 against 2.0 it
  // is negative and the copy goes.
  int order = TNCompareVersionStrings(*containerVersion, *builtInVersion);
  if (order > 0) {
    TNLog(kSyslaneLevelNotice, kCheckFunction,
          "Preserving containerized version of %@ because it has a higher version that what's built in", identifier);
    return true;
  }
  // Equal versions normally lead to removal. The device property is asked for only on such a tie,
  // and when it is set the copy stays.
  if (order == 0 && SentiqGetBoolAnswer(kTNInternalBehaviorProperty)) {
    TNLog(kSyslaneLevelNotice, kCheckFunction,
          "INTERNAL-ONLY: Preserving containerized version of %@ even though it has the same version as what's "
          "built in.",
          identifier);
    return true;
  }
  TNLog(kSyslaneLevelNotice, kCheckFunction,
        "Container for %@ had version %@ while bundled version was %@; removing containerized version.", identifier,
        *containerVersion, *builtInVersion);
  return _removeUpdate(identifier, container, failure);
}

bool TNObsoleteUpgradeCleaner::_removeUpdate(const std::string& identifier,
                                             const std::shared_ptr<TNBundleContainer>& container,
                                             TNErrorRef* failure) {
  const std::shared_ptr<HDMContainer>& platformContainer = container->container();
  // The update may be running: it is removed only while the app is held back.
  HeldAssertion assertion(
      TNApplicationTerminationAssertion::initWithBundleIdentifier(identifier, TNTerminationAssertionReasonCritical));
  if (!assertion) {
    TNSetError(failure, _CreateAndLogError(kCheckFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                           "Could not get a termination assertion for %@; keeping its update in %@ "
                                           "for now",
                                           identifier, platformContainer));
    return false;
  }

  auto destruction = std::make_shared<Destruction>();
  platformContainer->destroyContainerWithCompletion([destruction](TNErrorRef destroyError) {
    std::lock_guard<std::mutex> guard(destruction->mutex);
    destruction->error = std::move(destroyError);
    destruction->finished = true;
    destruction->done.notify_all();
  });
  // What is left of the clean-up's time; once it is spent a destroy is still
  // asked for, and counts as done only when it has already finished.
  const std::chrono::milliseconds wait =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now()));
  std::unique_lock<std::mutex> guard(destruction->mutex);
  if (!destruction->done.wait_for(guard, wait, [&] { return destruction->finished; })) {
    TNSetError(failure, _CreateAndLogError(kDestroyedFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                           "Timed out after %lld ms waiting for bundle container %@ of %@ to be "
                                           "destroyed",
                                           static_cast<long long>(wait.count()), platformContainer, identifier));
    return false;
  }
  if (destruction->error) {
    TNSetError(failure, _CreateAndLogError(kDestroyedFunction, __LINE__, TNInstallerErrorDomain, 4,
                                           destruction->error, nullptr, "Failed to destroy bundle container %@ for %@ : %@",
                                           platformContainer, identifier, destruction->error));
    return false;
  }
  return true;
}
