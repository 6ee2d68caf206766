// One synchronous call of the helper's protocol per client object.
#include "library/helperclient/TNHelperServiceClient.h"

#include "platform/log/Syslane.h"

std::shared_ptr<TNHelperServiceClient> TNHelperServiceClient::init() {
  std::shared_ptr<KEPiporaConnection> connection = KEPiporaConnection::initWithServiceName(kTavrinHelperServiceName);
  if (!connection) return nullptr;
  auto client = std::make_shared<TNHelperServiceClient>();
  connection->setRemoteObjectInterface(TavrinHelperServiceProtocol::table().interface());
  connection->setInterruptionHandler([] {});
  connection->setInvalidationHandler([] {});
  connection->resume();
  client->setPiporaConnection(std::move(connection));
  return client;
}

void TNHelperServiceClient::_invalidateObject() {
  if (piporaConnection_) piporaConnection_->invalidate();
  piporaConnection_.reset();
}

std::shared_ptr<KEPiporaProxy> TNHelperServiceClient::synchronousProxy(const char* function, TNErrorRef* slot) {
  if (!piporaConnection_) return nullptr;
  std::string blockName = function;
  return piporaConnection_->synchronousRemoteObjectProxyWithErrorHandler([slot, blockName](TNErrorRef error) {
    TNLog(kSyslaneLevelError, blockName.c_str(), "Failed to setup remote proxy");
    *slot = std::move(error);
  });
}

bool TNHelperServiceClient::migrateMobileContentWithError(TNErrorRef* error) {
  return callReplyingError<&TavrinHelperServiceProtocol::migrateMobileContentWithCompletion>(
      "__55-[TNHelperServiceClient migrateMobileContentWithError:]_block_invoke", error);
}

bool TNHelperServiceClient::migrateSystemAppDataWithError(TNErrorRef* error) {
  return callReplyingError<&TavrinHelperServiceProtocol::migrateSystemAppDataWithCompletion>(
      "__55-[TNHelperServiceClient migrateSystemAppDataWithError:]_block_invoke", error);
}

bool TNHelperServiceClient::wipeStagingRootWithError(TNErrorRef* error) {
  return callReplyingError<&TavrinHelperServiceProtocol::wipeStagingRootWithCompletion>(
      "__50-[TNHelperServiceClient wipeStagingRootWithError:]_block_invoke", error);
}

URL TNHelperServiceClient::stageItemAtURL(const URL& url, uint32_t clientUID, TNErrorRef* error) {
  TNErrorRef slot;
  URL result;
  auto proxy = synchronousProxy("__50-[TNHelperServiceClient stageItemAtURL:withError:]_block_invoke", &slot);
  if (!proxy) return URL();
  PiporaCall<&TavrinHelperServiceProtocol::stageItemAtURL>(
      *proxy, url, PlistValue(static_cast<uint64_t>(clientUID)), TNHelperURLReply([&](URL staged, TNErrorRef e) {
        slot = std::move(e);
        if (!slot) result = std::move(staged);
      }));
  _invalidateObject();
  if (result.empty()) TNSetError(error, slot);
  return result;
}

bool TNHelperServiceClient::makeSymlinkFromAppDataContainerToBundleForIdentifier(const std::string& identifier,
                                                                                 TNErrorRef* error) {
  return callReplyingError<&TavrinHelperServiceProtocol::makeSymlinkFromAppDataContainerToBundleForIdentifier>(
      "__88-[TNHelperServiceClient makeSymlinkFromAppDataContainerToBundleForIdentifier:withError:]_block_invoke",
      error, PlistValue(identifier));
}

bool TNHelperServiceClient::createSafeHarborWithIdentifier(const std::string& identifier, int32_t containerType,
                                                           const URL& migrateDataFrom, TNErrorRef* error) {
  return callReplyingError<&TavrinHelperServiceProtocol::createSafeHarborWithIdentifier>(
      "__99-[TNHelperServiceClient createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:withError:]"
      "_block_invoke",
      error, PlistValue(identifier), containerType, migrateDataFrom);
}

std::optional<PlistDictionary> TNHelperServiceClient::createAppSnapshotWithBundleID(const std::string& bundleID,
                                                                                   const URL& snapshotToURL,
                                                                                   bool onlyV1AppIfPresent,
                                                                                   bool placeholderOnly,
                                                                                   TNErrorRef* error) {
  TNErrorRef slot;
  std::optional<PlistDictionary> result;
  auto proxy = synchronousProxy(
      "__114-[TNHelperServiceClient createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:"
      "placeholderOnly:withError:]_block_invoke",
      &slot);
  if (!proxy) return std::nullopt;
  PiporaCall<&TavrinHelperServiceProtocol::createAppSnapshotWithBundleID>(
      *proxy, PlistValue(bundleID), snapshotToURL, onlyV1AppIfPresent, placeholderOnly,
      TNHelperDictionaryReply([&](PlistValue dictionary, TNErrorRef e) {
        slot = std::move(e);
        if (!slot && dictionary.dictionary()) result = *dictionary.dictionary();
      }));
  _invalidateObject();
  if (!result) TNSetError(error, slot);
  return result;
}
