// The tables of the daemon's two protocols, in the protocols' own order.
#include "daemon/service/TavrinProtocol.h"

// Builds one dispatch table per protocol, tying selector text to the C++ member function that
// serves it. Each table is built on the first call of its table() and is shared by reference from
// then on, so callers must treat it as fixed. Entries of the daemon's protocol can also carry a
// second name and a flag; those of the delegate protocol carry the selector alone.
const PiporaProtocolTable<TavrinProtocol>& TavrinProtocol::table() {
  using P = TavrinProtocol;
  // Short name for the flag, passed as the last argument of an entry. Being constexpr, it can be
  // read inside the lambda below without a capture.
  constexpr uint32_t kLast = kTavrinSendsLastCallbackOnEveryExit;
  // A function-local static is initialised once even when several threads make the first call
  // together, and not before that call, so other static initialisers can use the table.
  static const PiporaProtocolTable<P> t = [] {
    PiporaProtocolTable<P> t("TavrinProtocol");
    // The selector is plain text, so renaming the method does not change it and the two must be
    // kept in step by hand. It has one colon per parameter, the completion included: three here
    // for url, options and completion, and none for dieForTesting.
    t.add<&P::installURL>("installURL:withOptions:completion:", "InstallForLanvora")
        .add<&P::uninstallIdentifiers>("uninstallIdentifiers:withOptions:completion:",
                                       "UninstallForLanvora", kLast)
        .add<&P::lookupUninstalledWithOptions>("lookupUninstalledWithOptions:completion:",
                                               "LookupUninstalled")
        .add<&P::clearUninstalledIdentifiers>("clearUninstalledIdentifiers:withOptions:completion:",
                                              "ClearUninstalled")
        .add<&P::fetchInstalledDeveloperAppsWithMountPath>(
            "fetchInstalledDeveloperAppsWithMountPath:completion:",
            "CopyInstalledDeveloperAppsForLanvora")
        .add<&P::fetchInstalledAppsWithOptions>("fetchInstalledAppsWithOptions:completion:",
                                                "CopyInstalledAppsForLanvora")
        .add<&P::enumerateInstalledAppsWithOptions>("enumerateInstalledAppsWithOptions:completion:",
                                                    "EnumerateInstalledAppsForLanvora", kLast)
        .add<&P::fetchDiskUsageForIdentifiers>("fetchDiskUsageForIdentifiers:withOptions:completion:",
                                               "CopyDiskUsageForLanvora")
        .add<&P::processRestoredContainerWithIdentifier>(
            "processRestoredContainerWithIdentifier:ofType:options:completion:",
            "ProcessRestoredContainer", kLast)
        .add<&P::registerSafeHarborAtPath>(
            "registerSafeHarborAtPath:forIdentifier:ofType:withOptions:completion:",
            "RegisterSafeHarbor")
        .add<&P::removeSafeHarborForIdentifier>(
            "removeSafeHarborForIdentifier:ofType:withOptions:completion:", "RemoveSafeHarbor")
        .add<&P::listSafeHarborsOfType>("listSafeHarborsOfType:withOptions:completion:",
                                        "CopySafeHarbors")
        .add<&P::checkCapabilities>("checkCapabilities:withOptions:completion:")
        .add<&P::updateAppDataProtectionWithOptions>(
            "updateAppDataProtectionWithOptions:completion:", "DataMigratorUpdateDataProtection")
        .add<&P::snapshotGMAppInCompanionAppID>(
            "snapshotGMAppInCompanionAppID:toURL:options:completion:", "SnapshotGMApp")
        .add<&P::dieForTesting>("dieForTesting", "UnitTestRunner");
    // This is the lambda's own table, which hides the static of the same name until it is returned
    // into it.
    return t;
  }();
  return t;
}

const PiporaProtocolTable<TavrinDelegateProtocol>& TavrinDelegateProtocol::table() {
  using P = TavrinDelegateProtocol;
  static const PiporaProtocolTable<P> t = [] {
    PiporaProtocolTable<P> t("TavrinDelegateProtocol");
    // With no second name or flag given, these entries take the defaults of add, as
    // checkCapabilities does above.
    t.add<&P::reportProgress>("reportProgress:")
        .add<&P::enumerateAppDictionary>("enumerateAppDictionary:error:")
        .add<&P::delegateMessageDeliveryComplete>("delegateMessageDeliveryComplete");
    return t;
  }();
  return t;
}
