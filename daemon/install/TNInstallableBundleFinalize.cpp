// The installable bundle's finalize and registration records. Finalize makes
// the staged containers live in a fixed order: the data containers first (an
// upgraded app's live data container moved to a new directory name, its data
// kept), then the bundle container in place of the installed one, then the
// safe harbors the app takes over. Whatever step fails, the app's data stays
// in a live data container or a safe harbor: nothing of it is deleted before
// the new bundle container is live, and then only the data of extensions the
// new version no longer carries.
#include <algorithm>
#include <mutex>
#include <set>

#include "daemon/install/TNInstallableBundle.h"
#include "daemon/install/TNInstallTestHooks.h"
#include "daemon/registry/TNInstalledInfoGatherer.h"
#include "daemon/uninstall/TNUninstalledAppList.h"
#include "library/base/TNErrors.h"
#include "library/base/TNUtilities.h"
#include "library/containers/TNContainerProtectionManager.h"
#include "platform/log/Syslane.h"
#include "platform/tallix/Tallix.h"

namespace {

constexpr const char* kFinalizeFunction = "-[TNInstallableBundle finalizeInstallationWithError:]";
constexpr const char* kFinalizeBlockFunction = "__53-[TNInstallableBundle finalizeInstallationWithError:]_block_invoke";
constexpr const char* kRefreshFunction = "-[TNInstallableBundle _refreshUUIDForContainer:withError:]";
constexpr const char* kRecordsFunction = "-[TNInstallableBundle lanvoraDictionariesWithError:]";

constexpr const char* kDowngradeToPlaceholderOption = "DowngradeToPlaceholder";

std::mutex gWaitLimitMutex;
std::optional<std::chrono::nanoseconds> gWaitLimitForTesting;

}  // namespace

std::chrono::nanoseconds TNInstallableBundle::vpnStopWaitLimit() {
  std::lock_guard<std::mutex> lock(gWaitLimitMutex);
  return gWaitLimitForTesting.value_or(std::chrono::nanoseconds(kTNVPNStopWaitLimit));
}

void TNInstallableBundle::setVPNStopWaitLimitForTesting(std::optional<std::chrono::nanoseconds> limit) {
  std::lock_guard<std::mutex> lock(gWaitLimitMutex);
  gWaitLimitForTesting = limit;
}

bool TNInstallableBundle::finalizeInstallationWithError(TNErrorRef* error) {
  _reportProgress("SandboxingApplication", 80);
  if (!TNInstallable::finalizeInstallationWithError(error)) return false;
  std::shared_ptr<TNExecutableBundle> app = executableBundle();
  if (!app || !bundleContainer()) {
    TNSetError(error, _CreateAndLogError(kFinalizeFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "No bundle container holds the bundle %@", bundle()));
    return false;
  }
  const std::string identifier = app->identifier();
  const std::shared_ptr<TNBundleContainer>& existing = existingBundleContainer();
  const std::shared_ptr<TNExecutableBundle> installed = existing ? existing->bundle() : nullptr;

  if (!isPlaceholderInstall()) {
    const char* counter = installed && !installed->isPlaceholder() ? "UpdateCount.%@" : "InstallCount.%@";
    TallixAddValueForScalarKey(TNFormat(counter, identifier), 1);
  }

  // The installed app's containers stay as they are: nothing is made live
  // or moved, no extension's data deleted, no VPN session stopped.
  if (!shouldModifyExistingContainers()) {
    TNLog(kSyslaneLevelNotice, kFinalizeFunction, "Leaving the containers of %@ as they are", identifier);
    TNUninstalledAppList::sharedList()->removeIdentifiers({identifier});
    return true;
  }

  // Worked out now, deleted only once the new app is live.
  std::vector<std::shared_ptr<HDMContainer>> toDelete;
  if (existing && !isPlaceholderInstall()) toDelete = _dataContainersOfDroppedPlugins();

  // The old plug-in's sessions end before anything of the new one is live.
  if (installed && installed->bundleType() == TNBundleTypeVPNPlugin &&
      !_stopVPNPluginSessions(installed->identifier(), error))
    return false;

  if (dataContainer() && dataContainer()->status() != TNContainerStatusSafeHarbor) {
    if (!_refreshUUIDForContainer(dataContainer(), error)) return false;
    TNInstallTestHookAtStep("FinalizeAppDataMoved");
    if (!dataContainer()->makeContainerLiveWithError(error)) return false;
    TNInstallTestHookAtStep("FinalizeAppDataLive");
  }
  if (pluginDataContainers()) {
    for (const auto& container : *pluginDataContainers()) {
      if (!container) continue;  // an extension that asks for none
      if (!_refreshUUIDForContainer(container, error)) return false;
      if (container->status() == TNContainerStatusSafeHarbor) continue;
      if (!container->makeContainerLiveWithError(error)) return false;
    }
  }
  TNInstallTestHookAtStep("FinalizeExtensionDataLive");

  TNContainerReplacementReason reason = TNContainerReplacementReasonNewContainer;
  if (existing) {
    reason = TNBooleanValue(userOptions().find(kDowngradeToPlaceholderOption), false)
                 ? TNContainerReplacementReasonDowngradeToPlaceholder
                 : TNContainerReplacementReasonReplace;
  }
  if (!bundleContainer()->makeContainerLiveReplacingContainer(existing, reason, error)) return false;
  TNInstallTestHookAtStep("FinalizeBundleLive");

  // Safe harbors: data kept for an app that was not installed, taken over
  // only now that the app is.
  if (dataContainer() && dataContainer()->status() == TNContainerStatusSafeHarbor &&
      !dataContainer()->makeContainerLiveWithError(error))
    return false;
  if (pluginDataContainers()) {
    for (const auto& container : *pluginDataContainers()) {
      if (!container || container->status() != TNContainerStatusSafeHarbor) continue;
      (void)container->setParentBundleID(identifier);  // a failure is logged there
      if (!container->makeContainerLiveWithError(error)) return false;
    }
  }
  TNInstallTestHookAtStep("FinalizeSafeHarborsTaken");

  if (!toDelete.empty()) {
    HDMContainerManager::defaultManager()->deleteContainers(toDelete, [](TNErrorRef deleteError) {
      if (deleteError)
        TNLog(kSyslaneLevelError, kFinalizeBlockFunction, "Failed to remove unused plugin data containers: %@",
              deleteError);
    });
  }

  if (shouldModifyExistingContainers() && !isPlaceholderInstall()) _setDataProtection();
  TNInstallTestHookAtStep("FinalizeDone");

  TNUninstalledAppList::sharedList()->removeIdentifiers({identifier});
  return true;
}

std::vector<std::shared_ptr<HDMContainer>> TNInstallableBundle::_dataContainersOfDroppedPlugins() {
  std::vector<std::shared_ptr<HDMContainer>> dropped;
  const std::shared_ptr<TNExecutableBundle>& installed = existingBundleContainer()->bundle();
  TNErrorRef listError;
  std::optional<ExtaraBundles> installedPlugins =
      installed ? installed->extaraBundlesWithError(&listError) : std::nullopt;
  if (!installedPlugins) {
    TNLog(kSyslaneLevelError, kFinalizeFunction,
          "Failed to discover bundle identifiers of plugins in previously installed app at %@ : %@",
          installed ? installed->bundleURL() : existingBundleContainer()->containerURL(), listError);
    return dropped;
  }
  // Every extension the new version carries keeps its data, also one left
  // out as unfit for this device (too new an OS, a capability this device
  // lacks): it is still the app's, and fits again after an OS update or on
  // its next install. Judging by the installed extensions alone would delete
  // the user's data of an extension the app still ships, for good.
  std::set<std::string> carried;
  if (pluginBundles())
    for (const auto& plugin : *pluginBundles()) carried.insert(plugin->identifier());
  for (const auto& plugin : bundle()->extaraBundlesLeftOut()) carried.insert(plugin->identifier());
  for (const auto& plugin : *installedPlugins) {
    const std::string pluginIdentifier = plugin->identifier();
    if (carried.count(pluginIdentifier)) continue;
    TNErrorRef lookupError;
    std::shared_ptr<TNDataContainer> container = plugin->dataContainerWithError(&lookupError);
    if (!container) {
      TNLog(kSyslaneLevelError, kFinalizeFunction,
            "Failed to fetch data container for no longer present plugin with id %@ : %@", pluginIdentifier,
            lookupError);
      continue;
    }
    TNLog(kSyslaneLevelNotice, kFinalizeFunction, "App no longer needs data container for plugin with id %@; removing it",
          pluginIdentifier);
    dropped.push_back(container->container());
  }
  return dropped;
}

bool TNInstallableBundle::_stopVPNPluginSessions(const std::string& pluginIdentifier, TNErrorRef* error) {
  const std::chrono::nanoseconds limit = vpnStopWaitLimit();
  if (TNStopVPNPluginSessions(pluginIdentifier, limit, kFinalizeFunction)) return true;
  TNSetError(error, _CreateAndLogError(kFinalizeFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                       "Timed out after %lld seconds waiting for the sessions of VPN plugin %@ to "
                                       "stop; it is not replaced",
                                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit)
                                                                  .count()),
                                       pluginIdentifier));
  return false;
}

bool TNInstallableBundle::_refreshUUIDForContainer(const std::shared_ptr<TNDataContainer>& container,
                                                   TNErrorRef* error) {
  if (!shouldModifyExistingContainers() || container->status() != TNContainerStatusLive) return true;
  TNErrorRef hdmError;
  if (!container->container()->regenerateDirectoryUUIDWithError(&hdmError)) {
    TNSetError(error, _CreateAndLogError(kRefreshFunction, __LINE__, TNInstallerErrorDomain, 4, hdmError, nullptr,
                                         "Failed to regenerate data container UUID for %@", container));
    return false;
  }
  TNLog(kSyslaneLevelNotice, kRefreshFunction, "Data container for %@ is now at %@",
        container->container()->identifier(), container->containerURL().path());
  return true;
}

void TNInstallableBundle::_setDataProtection() {
  auto manager = TNContainerProtectionManager::defaultManager();
  // Every pair is asked for, a bundle a migration let through without a
  // record too: without entitlements it asks for class 0, which leaves its
  // items with the classes they have.
  auto apply = [&](const std::shared_ptr<TNDataContainer>& container, const std::shared_ptr<TNExecutableBundle>& owner) {
    if (!container || !owner) return;
    manager->setDataProtectionOnDataContainer(container, owner, true);
  };
  apply(dataContainer(), executableBundle());
  if (!pluginBundles() || !pluginDataContainers()) return;
  const size_t count = std::min(pluginBundles()->size(), pluginDataContainers()->size());
  for (size_t i = 0; i < count; ++i) apply((*pluginDataContainers())[i], (*pluginBundles())[i]);
}

std::optional<PlistArray> TNInstallableBundle::lanvoraDictionariesWithError(TNErrorRef* error) {
  _reportProgress("GeneratingApplicationMap", 90);
  std::optional<PlistArray> records = TNInstallable::lanvoraDictionariesWithError(error);
  if (!records) return std::nullopt;
  std::shared_ptr<TNExecutableBundle> app = executableBundle();
  std::optional<TNRegistryRecord> appRecord =
      TNInstalledInfoGatherer::initWithBundleContainer(bundleContainer(), dataContainer())
          ->lanvoraDictionaryWithError(error);
  if (!appRecord) return std::nullopt;
  records->emplace_back(std::move(*appRecord));

  const size_t plugins = pluginBundles() ? pluginBundles()->size() : 0;
  const size_t containers = pluginDataContainers() ? pluginDataContainers()->size() : 0;
  if (plugins != containers) {
    TNSetError(error, _CreateAndLogError(kRecordsFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Have %ld plugins and %ld plugin data containers; they should be equal.",
                                         static_cast<long>(plugins), static_cast<long>(containers)));
    return std::nullopt;
  }
  for (size_t i = 0; i < plugins; ++i) {
    std::optional<TNRegistryRecord> record =
        TNInstalledInfoGatherer::initWithPluginBundle((*pluginBundles())[i], bundle()->identifier(),
                                                      (*pluginDataContainers())[i])
            ->lanvoraDictionaryWithError(error);
    if (!record) return std::nullopt;
    records->emplace_back(std::move(*record));
  }
  if (embeddedDovikApp()) {
    std::optional<TNRegistryRecord> record =
        TNInstalledInfoGatherer::initWithGlimmetAppBundle(embeddedDovikApp(), app)->lanvoraDictionaryWithError(error);
    if (!record) return std::nullopt;
    records->emplace_back(std::move(*record));
  }
  return records;
}
