// The table of the helper's protocol, in the protocol's own order.
#include "library/helperclient/TavrinHelperServiceProtocol.h"

const PiporaProtocolTable<TavrinHelperServiceProtocol>& TavrinHelperServiceProtocol::table() {
  using P = TavrinHelperServiceProtocol;
  static const PiporaProtocolTable<P> t = [] {
    PiporaProtocolTable<P> t("TavrinHelperServiceProtocol");
    t.add<&P::migrateMobileContentWithCompletion>("migrateMobileContentWithCompletion:")
        .add<&P::migrateSystemAppDataWithCompletion>("migrateSystemAppDataWithCompletion:")
        .add<&P::wipeStagingRootWithCompletion>("wipeStagingRootWithCompletion:")
        .add<&P::stageItemAtURL>("stageItemAtURL:forClientUID:completion:")
        .add<&P::makeSymlinkFromAppDataContainerToBundleForIdentifier>(
            "makeSymlinkFromAppDataContainerToBundleForIdentifier:completion:")
        .add<&P::createSafeHarborWithIdentifier>(
            "createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:")
        .add<&P::createAppSnapshotWithBundleID>(
            "createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:placeholderOnly:completion:")
        .add<&P::makeSymlinksFromAppDataContainersToBundlesForIdentifiers>(
            "makeSymlinksFromAppDataContainersToBundlesForIdentifiers:completion:");
    return t;
  }();
  return t;
}
