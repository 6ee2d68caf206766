// The uninstaller: the option rules per identifier, the removal of whole
// apps, of user data and of parallel placeholders, and the bounded waits on
// the services a removal depends on.
#include "daemon/uninstall/TNUninstaller.h"

#include <atomic>
#include <map>
#include <mutex>

#include "daemon/install/TNApplicationTerminationAssertion.h"
#include "daemon/uninstall/TNUninstallNotifier.h"
#include "daemon/uninstall/TNUninstalledAppList.h"
#include "library/base/TNEntitlements.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "library/base/installation_locks.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNContainer.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "platform/log/Syslane.h"
#include "platform/notify/SystemNotification.h"
#include "platform/queue/WorkQueue.h"
#include "platform/tallix/Tallix.h"

namespace {

// Removes a list of apps for one client request. performUninstallationWithError takes the write
// locks of the identifiers, then _uninstallIdentifier uses the options to choose between a
// placeholder, the user data and the whole app. Container deletions are answered asynchronously,
// so the methods that start them block on a semaphore for at most waitLimit() and share a
// heap-held Outcome with the answer. A removal that reports failure does not stop the remaining
// identifiers, while an exception ends the whole request. The receipt lists only bundles whose
// removal succeeded.
constexpr const char* kPerformFunction = "-[TNUninstaller performUninstallationWithError:]";
constexpr const char* kPerformBlockFunction = "__48-[TNUninstaller performUninstallationWithError:]_block_invoke";
constexpr const char* kUserStuffFunction = "-[TNUninstaller _uninstallUserStuffForIdentifier:error:]";
constexpr const char* kBundleFunction = "-[TNUninstaller _uninstallBundleWithIdentifier:error:]";
constexpr const char* kBundleBlockFunction = "__54-[TNUninstaller _uninstallBundleWithIdentifier:error:]_block_invoke";
constexpr const char* kOwnedFunction = "-[TNUninstaller _containersOwnedByApp:containers:]";
constexpr const char* kStatusRemoving = "RemovingApplication";
constexpr const char* kStatusGeneratingMap = "GeneratingApplicationMap";
constexpr const char* kBegin = "Begin";
constexpr const char* kEnd = "End";

// Guards gWaitLimitForTesting, which one thread may set while another is reading the limit.
std::mutex gWaitLimitMutex;
std::optional<std::chrono::nanoseconds> gWaitLimitForTesting;

// Tells an app that simply is not there from a lookup that went wrong; only the latter is logged
// as an error.
bool isNoSuchContainer(const TNErrorRef& error) {
  return error && error->domain() == HDMErrorDomain && error->code() == kHDMErrorNoSuchContainer;
}

PlistValue receiptEntry(const std::string& identifier) {
  return PlistValue(PlistDictionary{{kTNUninstallResultBundleIdentifierKey, identifier}});
}

// For messages only. The cast drops fractions, so a limit of 1500 ms is reported as 1 second and
// one of 200 ms as 0.
long long waitLimitSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(TNUninstaller::waitLimit()).count();
}

// Holds the write locks of a request's identifiers, released on every way
// out (an exception included).
class IdentifierWriteLocks {
 public:
  explicit IdentifierWriteLocks(const std::vector<std::string>& identifiers) : identifiers_(identifiers) {
    // If this throws, the object was never constructed and its destructor does not run, so nothing
    // is unlocked here.
    lock_identifier_for_writing(identifiers_);
  }
  ~IdentifierWriteLocks() { unlock_identifier(identifiers_); }
  IdentifierWriteLocks(const IdentifierWriteLocks&) = delete;
  IdentifierWriteLocks& operator=(const IdentifierWriteLocks&) = delete;

 private:
  // A reference, not a copy: the vector must outlive the guard and stay unchanged, so that the
  // same identifiers are unlocked as were locked.
  const std::vector<std::string>& identifiers_;
};

}  // namespace

std::shared_ptr<TNUninstaller> TNUninstaller::uninstallerForIdentifiers(std::vector<std::string> identifiers,
                                                                        PlistDictionary options,
                                                                        std::shared_ptr<TNProgressSink> client) {
  return std::make_shared<TNUninstaller>(std::move(identifiers), std::move(options), std::move(client));
}

TNUninstaller::TNUninstaller(std::vector<std::string> identifiers, PlistDictionary options,
                             std::shared_ptr<TNProgressSink> client)
    : identifiers_(std::move(identifiers)), options_(std::move(options)), client_(std::move(client)) {}

TNUninstaller::~TNUninstaller() {
  // Covers an uninstaller destroyed while an assertion is still held; the normal path and the
  // exception path have both reset it by then.
  if (currentAssertion_) currentAssertion_->invalidate();
}

std::chrono::nanoseconds TNUninstaller::waitLimit() {
  std::lock_guard<std::mutex> lock(gWaitLimitMutex);
  // Without an override from setWaitLimitForTesting, the limit is kTNUninstallWaitLimit.
  return gWaitLimitForTesting.value_or(std::chrono::nanoseconds(kTNUninstallWaitLimit));
}

void TNUninstaller::setWaitLimitForTesting(std::optional<std::chrono::nanoseconds> limit) {
  std::lock_guard<std::mutex> lock(gWaitLimitMutex);
  gWaitLimitForTesting = limit;
}

bool TNUninstaller::_optionIsSet(const char* key) const {
  const PlistValue* value = options_.find(key);
  // A missing key or a value that is not a number counts as unset, so the string "true" does not
  // switch an option on.
  return value && value->isNumber() && *value == PlistValue(true);
}

void TNUninstaller::_fireCallbackWithStatus(const std::string& status, uint32_t percentComplete) {
  // Progress never goes backwards: after a report of 50, a call with 30 sends 50 again, and a call
  // with 90 sends 90. The value is kept even when there is no client to tell.
  if (percentComplete > percentComplete_) percentComplete_ = percentComplete;
  if (!client_) return;
  PlistDictionary progress;
  progress.set(kTNCallbackStatusKey, status);
  progress.set(kTNCallbackPercentCompleteKey, PlistValue(static_cast<unsigned int>(percentComplete_)));
  client_->sendProgressWithDictionary(progress);
}

void TNUninstaller::_fireCallbackWithStatus(const std::string& status) {
  _fireCallbackWithStatus(status, percentComplete_);
}

bool TNUninstaller::performUninstallationWithError(TNErrorRef* error) {
  const bool userDataOnly = _optionIsSet(kTNUninstallUserDataOnlyKey);
  const bool anyPlaceholderOption =
      _optionIsSet(kTNUninstallPlaceholderKey) || _optionIsSet(kTNUninstallParallelPlaceholderOnlyIfExistsKey) ||
      _optionIsSet(kTNUninstallParallelPlaceholderKey) || _optionIsSet(kTNUninstallPlaceholdersOnlyKey);
  // Checked before the locks are taken, so a refused request waits for nobody and sends no
  // progress. _uninstallIdentifier relies on it: with U set, none of the four placeholder options
  // can be.
  if (userDataOnly && anyPlaceholderOption) {
    TNSetError(error, _CreateAndLogError(kPerformFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                         "Illegal option combination passed to TavrinUninstall. Can't uninstall "
                                         "user stuff only and uninstall placeholders."));
    return false;
  }

  // Held from here to the end of the method, so lookups, deletions and the entries made in the
  // uninstalled-app list all happen under the same locks.
  IdentifierWriteLocks locks(identifiers_);
  _fireCallbackWithStatus(kStatusRemoving, 50);
  const std::set<std::string> builtInIdentifiers =
      TNGlobalConfiguration::sharedInstance()->builtInApplicationBundleIDs();
  // Filled across all identifiers and moved into the receipt only at the end; an exception leaves
  // receipt_ untouched.
  PlistArray entries;
  try {
    // A duplicate identifier is handled again.
    for (const std::string& identifier : identifiers_) _uninstallIdentifier(identifier, builtInIdentifiers, entries);
  } catch (...) {
    // This default remains when the thrown object does not derive from std::exception.
    TNException exception("UnknownException", "an exception that is not a standard exception");
    try {
      // Rethrowing inside a nested try lets the handlers below sort the exception by type. The
      // outer handler is still active afterwards, so the later throw passes on the original
      // exception.
      throw;
    } catch (const std::exception& e) {
      exception = TNException::fromStd(e);
    } catch (...) {
    }
    PlistArray stack;
    for (const std::string& frame : exception.callStackSymbols()) stack.emplace_back(frame);
    TNLog(kSyslaneLevelDebug, kPerformBlockFunction, "Got an exception: %@ : %@", exception.reason(),
          PlistValue(std::move(stack)));
    // Released before the exception leaves, so the app is not held back for as long as this object
    // happens to live.
    if (currentAssertion_) currentAssertion_->invalidate();
    currentAssertion_.reset();
    throw;  // the locks go with the scope; the client connection reports it
  }
  _fireCallbackWithStatus(kStatusGeneratingMap, 90);
  receipt_ = PlistDictionary{{kTNUninstallResultRemovedAppInfoArrayKey, PlistValue(std::move(entries))}};
  // True means that the request was carried out, not that each app went; the caller sees that from
  // the receipt's entries.
  return true;
}

void TNUninstaller::_uninstallIdentifier(const std::string& identifier,
                                         const std::set<std::string>& builtInIdentifiers, PlistArray& entries) {
  const bool U = _optionIsSet(kTNUninstallUserDataOnlyKey);
  const bool P = _optionIsSet(kTNUninstallPlaceholderKey);
  const bool O = _optionIsSet(kTNUninstallParallelPlaceholderOnlyIfExistsKey);
  const bool X = _optionIsSet(kTNUninstallParallelPlaceholderKey);
  const bool Y = _optionIsSet(kTNUninstallPlaceholdersOnlyKey);
  const bool builtIn = builtInIdentifiers.count(identifier) != 0;

  // Stays empty when a placeholder option is set but the container lookup fails; the end step is
  // then recorded without a scenario and without a matching begin step.
  std::optional<std::string> scenario;
  bool removed = false;
  // Set by _removeParallelPlaceholder once it has found something to remove. It separates "nothing
  // there" from "removal failed", which both come back as false in removed.
  bool tried = false;
  bool isPlaceholder = false;
  if (P || O || X || Y) {
    TNErrorRef lookupError;
    std::shared_ptr<TNBundleContainer> container =
        TNBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, &lookupError);
    if (!container) {
      if (!isNoSuchContainer(lookupError))
        TNLog(kSyslaneLevelError, kPerformBlockFunction, "Failed to look up container for %@:error %@", identifier,
              lookupError);
    } else {
      // A container whose bundle cannot be read counts as not being a placeholder.
      isPlaceholder = container->bundle() && container->bundle()->isPlaceholder();
      scenario = P ? kTNUninstallPlaceholderScenario : kTNUninstallParallelPlaceholderScenario;
      InstallTransactionLog::recordStep(scenario, 0, true, identifier, kBegin);
      // With P nothing is removed yet: a placeholder app goes through the whole-app branch further
      // down.
      if (!P) {
        // A built-in app's placeholder is a whole bundle container of its own.
        removed = _removeParallelPlaceholder(identifier, container, isPlaceholder && builtIn, &tried);
        if (removed) entries.push_back(receiptEntry(identifier));
      }
    }
  } else {
    scenario = U ? kTNUninstallUserStuffScenario : kTNUninstallApplicationScenario;
    InstallTransactionLog::recordStep(scenario, 0, true, identifier, kBegin);
  }

  bool success;
  // With X, no parallel placeholder gives tried false and so success, while a failed removal gives
  // tried true, removed false and so failure. O alone ends here only if a removal was tried;
  // otherwise it goes on to the removal of the whole app.
  if (X || (O && tried)) {
    // Nothing to remove is a success; a removal that was tried says how it went.
    success = !tried || removed;
  } else if (P && !isPlaceholder) {
    // P is meant for placeholder apps only, so a fully installed app, or one whose lookup failed,
    // is left in place.
    success = false;
  } else if (Y && (tried || !isPlaceholder)) {
    // Y stops here for an installed app, whose bundle must stay. If the app itself is a
    // placeholder and no parallel one was tried, it falls through and is removed whole.
    success = removed;
  } else if (U || !builtIn) {
    // Taken before any data is touched and kept in a member, so that the exception handler and the
    // destructor can release it as well.
    currentAssertion_ =
        TNApplicationTerminationAssertion::initWithBundleIdentifier(identifier, TNTerminationAssertionReasonCritical);
    if (U) {
      // Adds nothing to the receipt, since the app's bundle stays installed.
      success = _uninstallUserStuffForIdentifier(identifier, nullptr);
    } else {
      // One app can yield several entries: an app with two VPN plug-ins adds three to the receipt,
      // yet the counter below goes up by 1.
      std::optional<PlistArray> removedEntries = _uninstallBundleWithIdentifier(identifier, nullptr);
      success = removedEntries.has_value();
      if (removedEntries) {
        for (PlistValue& entry : *removedEntries) entries.push_back(std::move(entry));
        TallixAddValueForScalarKey(TNFormat("UninstallCount.%@", identifier), 1);
      }
    }
    if (currentAssertion_) currentAssertion_->invalidate();
    currentAssertion_.reset();
  } else {
    // Reached by a built-in app when U is not set; its user data can be removed, its bundle
    // cannot.
    TNLog(kSyslaneLevelError, kPerformBlockFunction, "%@ is a built in app and cannot be uninstalled.", identifier);
    success = false;
  }
  InstallTransactionLog::recordStep(scenario, 0, success, identifier, kEnd);
}

// Removes either the whole container or just the placeholder directory inside it. The result is
// true only for a completed removal; on false, tried tells whether one was started.
bool TNUninstaller::_removeParallelPlaceholder(const std::string& identifier,
                                               const std::shared_ptr<TNBundleContainer>& container,
                                               bool wholeContainer, bool* tried) {
  *tried = false;
  if (wholeContainer) {
    TNLog(kSyslaneLevelNotice, kPerformBlockFunction, "Uninstalling parallel placeholder for %@ at %@", identifier,
          container->containerURL().path());
    *tried = true;
    // What the destroy's answer writes lives as long as the answer, which may
    // come after this wait has given up.
    struct Outcome {
      CountingSemaphore done{0};
      std::atomic<bool> removed{false};
    };
    // The block holds its own reference, so a late answer still writes to valid memory after this
    // method has returned.
    auto outcome = std::make_shared<Outcome>();
    container->container()->destroyContainerWithCompletion([outcome, identifier](TNErrorRef error) {
      if (error)
        TNLog(kSyslaneLevelError, kPerformBlockFunction, "Failed to destroy placeholder bundle container for %@ : %@",
              identifier, error);
      else
        outcome->removed.store(true);
      // Signalled after removed has been stored, so a waiter that wakes up reads the final value.
      outcome->done.signal();
    });
    if (!outcome->done.waitFor(waitLimit())) {
      (void)_CreateAndLogError(kPerformFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                               "Timed out after %lld seconds waiting for the placeholder bundle container of %@ to "
                               "be destroyed",
                               waitLimitSeconds(), identifier);
      // The destroy is not cancelled and may still finish later; this request counts the
      // placeholder as not removed.
      return false;
    }
    return outcome->removed.load();
  }

  URL containerURL = container->containerURL();
  if (containerURL.empty()) {
    TNLog(kSyslaneLevelError, kPerformBlockFunction, "Failed to construct parallel placeholder URL");
    return false;
  }
  // The placeholder lies inside the installed app's container, so only this directory goes and the
  // app stays.
  URL placeholderURL = containerURL.URLByAppendingPathComponent(kTNParallelPlaceholderDirectoryName, true);
  auto fileManager = TNFileManager::defaultManager();
  // tried is still false here, which the caller reads as nothing to remove.
  if (!fileManager->itemExistsAtURL(placeholderURL)) return false;
  TNLog(kSyslaneLevelNotice, kPerformBlockFunction, "Uninstalling parallel placeholder for %@", identifier);
  *tried = true;
  TNErrorRef removeError;
  if (!fileManager->removeItemAtURL(placeholderURL, &removeError)) {
    TNLog(kSyslaneLevelError, kPerformBlockFunction, "Couldn't remove parallel placeholder at %@ : %@",
          placeholderURL.path(), removeError);
    return false;
  }
  return true;
}

bool TNUninstaller::_uninstallUserStuffForIdentifier(const std::string& identifier, TNErrorRef* error) {
  TNErrorRef lookupError;
  // Only data containers are asked for, which keeps the app's bundle out of the purge.
  auto containers = TNContainer::allContainersForIdentifier(identifier, TNContainerQueryDataContainers, &lookupError);
  if (!containers) {
    TNSetError(error, _CreateAndLogError(kUserStuffFunction, __LINE__, TNInstallerErrorDomain, 26, lookupError,
                                         nullptr, "Could not get containers with identifier %@", identifier));
    return false;
  }
  TNLog(kSyslaneLevelNotice, kUserStuffFunction, "Uninstalling user stuff for identifier %@", identifier);
  for (const std::shared_ptr<TNContainer>& container : _containersOwnedByApp(identifier, *containers)) {
    TNErrorRef purgeError;
    // Stops at the first failure; containers purged before it stay purged.
    if (!container->purgeContentWithError(&purgeError)) {
      TNSetError(error, purgeError);
      return false;
    }
  }
  return true;
}

std::optional<PlistArray> TNUninstaller::_uninstallBundleWithIdentifier(const std::string& identifier,
                                                                        TNErrorRef* error) {
  TNErrorRef lookupError;
  // Bundle and data containers are fetched together so that a single deletion request covers both.
  auto all = TNContainer::allContainersForIdentifier(
      identifier,
      TNContainerQueryBundleContainers | TNContainerQueryDataContainers | TNContainerQueryBundleContainerRequired,
      &lookupError);
  if (!all) {
    TNSetError(error, lookupError);
    return std::nullopt;
  }
  TNLog(kSyslaneLevelNotice, kBundleFunction, "Uninstalling identifier %@", identifier);
  // From here on only containers that belong to the app are handled, so another app's plug-in is
  // neither stopped nor deleted.
  std::vector<std::shared_ptr<TNContainer>> containers = _containersOwnedByApp(identifier, *all);

  PlistArray entries;
  std::vector<std::string> removedIdentifiers;
  for (const std::shared_ptr<TNContainer>& container : containers) {
    auto bundleContainer = std::dynamic_pointer_cast<TNBundleContainer>(container);
    if (!bundleContainer) continue;  // data containers go with the deletion only
    std::shared_ptr<TNExecutableBundle> bundle = bundleContainer->bundle();
    std::string bundleIdentifier = bundle ? bundle->identifier() : std::string();
    if (bundleIdentifier.empty()) {
      TNLog(kSyslaneLevelError, kBundleFunction, "Failed to get bundle identifier for bundle in bundle container %@",
            container->description());
      // Only the receipt entry is skipped: the container stays in the vector and is still deleted.
      continue;
    }
    // A plug-in's sessions stop before its containers go; one that does not
    // stop keeps the whole app in place.
    if (bundle->bundleType() == TNBundleTypeVPNPlugin && !_stopVPNPluginWithIdentifier(bundleIdentifier, error))
      return std::nullopt;
    // Provisional until the deletion has been checked; each failure below returns no entries at
    // all.
    entries.push_back(receiptEntry(bundleIdentifier));
    removedIdentifiers.push_back(bundleIdentifier);
  }

  // The deletion is finished and checked before the app counts as removed.
  struct Outcome {
    CountingSemaphore done{0};
    std::mutex mutex;
    TNErrorRef error;
  };
  auto outcome = std::make_shared<Outcome>();
  // The vector is moved away here, so the loop over the containers has to come first.
  auto notifier = std::make_shared<TNUninstallNotifier>(std::move(containers));
  notifier->performRemovalWithCompletionBlock([outcome](TNErrorRef deletionError) {
    if (deletionError)
      TNLog(kSyslaneLevelError, kBundleBlockFunction, "Failed to destroy containers with error %@", deletionError);
    TNLog(kSyslaneLevelDebug, kBundleBlockFunction, "Posting the notification %@",
          kTNApplicationDeletionCompleteNotification);
    // Posted from the manager's answer, so it goes out even if the wait below has already given
    // up.
    SystemNotificationPost(kTNApplicationDeletionCompleteNotification);
    {
      // The error is stored under the mutex before the signal, so the woken thread finds it set.
      std::lock_guard<std::mutex> lock(outcome->mutex);
      outcome->error = deletionError;
    }
    outcome->done.signal();
  });
  // On a timeout the deletion may still complete later, but the app is reported as not removed and
  // gets no entry in the uninstalled-app list.
  if (!outcome->done.waitFor(waitLimit())) {
    TNSetError(error, _CreateAndLogError(kBundleFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Timed out after %lld seconds waiting for the containers of %@ to be deleted",
                                         waitLimitSeconds(), identifier));
    return std::nullopt;
  }
  TNErrorRef deletionError;
  {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    deletionError = outcome->error;
  }
  if (deletionError) {
    TNSetError(error, _CreateAndLogError(kBundleFunction, __LINE__, TNInstallerErrorDomain, 4, deletionError, nullptr,
                                         "Failed to delete the containers of %@", identifier));
    return std::nullopt;
  }
  // Covers the app and its plug-ins, each under its own bundle identifier, and runs only after an
  // error-free deletion.
  for (const std::string& removedIdentifier : removedIdentifiers)
    TNUninstalledAppList::sharedList()->addIdentifier(removedIdentifier);
  return entries;
}

// A false result makes the caller return before the deletion request, so no container of the app
// has been deleted at that point.
bool TNUninstaller::_stopVPNPluginWithIdentifier(const std::string& pluginIdentifier, TNErrorRef* error) {
  if (TNStopVPNPluginSessions(pluginIdentifier, waitLimit(), kBundleFunction)) return true;
  TNSetError(error, _CreateAndLogError(kBundleFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                       "Timed out after %lld seconds waiting for the sessions of VPN plugin %@ to "
                                       "stop; its app is not removed",
                                       waitLimitSeconds(), pluginIdentifier));
  return false;
}

std::vector<std::shared_ptr<TNContainer>> TNUninstaller::_containersOwnedByApp(
    const std::string& identifier, const std::vector<std::shared_ptr<TNContainer>>& containers) {
  // True for a VPN plug-in container under an identifier other than the app's. Only these need an
  // ownership check; a container with the app's own identifier is always kept.
  auto isNamedPlugin = [&identifier](const std::shared_ptr<TNContainer>& c) {
    TNContainerContentClass contentClass = c->contentClass();
    return (contentClass == TNContainerContentClassVPNPluginBundle ||
            contentClass == TNContainerContentClassVPNPluginData) &&
           c->container()->identifier() != identifier;
  };
  bool namesPlugins = false;
  for (const auto& c : containers) namesPlugins = namesPlugins || isNamedPlugin(c);
  // The common case, with no foreign plug-in, returns early and avoids the bundle lookups.
  if (!namesPlugins) return containers;

  // The bundles already at hand, by identifier; the others are looked up.
  std::map<std::string, std::shared_ptr<TNExecutableBundle>> bundles;
  for (const auto& c : containers)
    if (auto bundleContainer = std::dynamic_pointer_cast<TNBundleContainer>(c); bundleContainer && bundleContainer->bundle())
      bundles.emplace(c->container()->identifier(), bundleContainer->bundle());
  // Tries the bundles at hand first, then the installed bundle container, then the built-in apps.
  // When only data containers were queried, the first step usually finds nothing. The result may
  // be null, and then no plug-in counts as owned.
  auto appBundle = [&]() -> std::shared_ptr<TNExecutableBundle> {
    if (auto it = bundles.find(identifier); it != bundles.end()) return it->second;
    TNErrorRef lookupError;
    if (auto container = TNContainer::_bundleContainerForIdentifier(identifier, &lookupError); container && container->bundle())
      return container->bundle();
    return TNContainer::_builtInAppBundleForIdentifier(identifier);
  }();
  // One answer per plug-in identifier: its bundle and data containers share a single lookup and a
  // single log line, and are kept or left together.
  std::map<std::string, bool> owned;
  std::vector<std::shared_ptr<TNContainer>> out;
  for (const auto& c : containers) {
    if (!isNamedPlugin(c)) {
      out.push_back(c);
      continue;
    }
    const std::string& pluginIdentifier = c->container()->identifier();
    auto known = owned.find(pluginIdentifier);
    if (known == owned.end()) {
      std::shared_ptr<TNExecutableBundle> plugin;
      if (auto it = bundles.find(pluginIdentifier); it != bundles.end()) {
        plugin = it->second;
      } else {
        TNErrorRef lookupError;
        auto pluginContainer =
            TNBundleContainer::vpnPluginBundleContainerWithIdentifier(pluginIdentifier, false, nullptr, &lookupError);
        if (pluginContainer) plugin = pluginContainer->bundle();
      }
      // Ownership has to be shown: if either bundle is missing, the plug-in is treated as not the
      // app's and its containers are left out.
      bool belongs = appBundle && plugin && _VPNPluginBelongsToApp(*appBundle, *plugin);
      if (!belongs)
        TNLog(kSyslaneLevelNotice, kOwnedFunction,
              "Leaving VPN plugin %@ alone: %@ names it but neither its signer nor its team is the app's",
              pluginIdentifier, identifier);
      known = owned.emplace(pluginIdentifier, belongs).first;
    }
    // Kept containers stay in their original order.
    if (known->second) out.push_back(c);
  }
  return out;
}

bool TNUninstaller::_VPNPluginBelongsToApp(TNExecutableBundle& app, TNExecutableBundle& plugin) {
  return TNVPNPluginBelongsToApp(app, plugin);
}
