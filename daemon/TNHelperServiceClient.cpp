// One synchronous call of the helper's protocol per client object.
#include "daemon/TNHelperServiceClient.h"

#include "platform/log/Syslane.h"

// Returns null when no connection can be made. The interface and both handlers are in place before
// resume(). The handlers are empty because a failed call is reported through the proxy's error
// handler instead.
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

// Dropping the connection makes the client single-use: any later call gets a null proxy and fails.
// Calling this again does nothing.
void TNHelperServiceClient::_invalidateObject() {
  if (piporaConnection_) piporaConnection_->invalidate();
  piporaConnection_.reset();
}

// The handler keeps the raw slot pointer, so the caller's slot must outlive the proxy; each caller
// declares it first, so it is destroyed last. The name is copied into a string because the handler
// may run after this function has returned.
std::shared_ptr<KEPiporaProxy> TNHelperServiceClient::synchronousProxy(const char* function, TNErrorRef* slot) {
  if (!piporaConnection_) return nullptr;
  std::string blockName = function;
  return piporaConnection_->synchronousRemoteObjectProxyWithErrorHandler([slot, blockName](TNErrorRef error) {
    TNLog(kSyslaneLevelError, blockName.c_str(), "Failed to setup remote proxy");
    *slot = std::move(error);
  });
}

// The slot collects errors from two sources, the proxy's error handler and the helper's own reply,
// so an empty slot means that neither reported one. The connection is closed on both outcomes, and
// the caller's error is set only on failure.
bool TNHelperServiceClient::finishBooleanCall(const TNErrorRef& slot, TNErrorRef* error) {
  _invalidateObject();
  if (!slot) return true;
  TNSetError(error, slot);
  return false;
}

// This is the pattern of the boolean calls: get a proxy tied to a local slot, make the call, let
// the reply store its error in the slot, then turn the slot into the result. The reply captures
// the local by reference, which relies on the call having finished before the function returns.
// With a null proxy the result is false and the caller's error is left as it was.
bool TNHelperServiceClient::migrateMobileContentWithError(TNErrorRef* error) {
  TNErrorRef slot;
  auto proxy = synchronousProxy("__55-[TNHelperServiceClient migrateMobileContentWithError:]_block_invoke", &slot);
  if (!proxy) return false;
  PiporaCall<&TavrinHelperServiceProtocol::migrateMobileContentWithCompletion>(
      *proxy, TNHelperErrorReply([&](TNErrorRef e) { slot = std::move(e); }));
  return finishBooleanCall(slot, error);
}

bool TNHelperServiceClient::migrateSystemAppDataWithError(TNErrorRef* error) {
  TNErrorRef slot;
  auto proxy = synchronousProxy("__55-[TNHelperServiceClient migrateSystemAppDataWithError:]_block_invoke", &slot);
  if (!proxy) return false;
  PiporaCall<&TavrinHelperServiceProtocol::migrateSystemAppDataWithCompletion>(
      *proxy, TNHelperErrorReply([&](TNErrorRef e) { slot = std::move(e); }));
  return finishBooleanCall(slot, error);
}

bool TNHelperServiceClient::wipeStagingRootWithError(TNErrorRef* error) {
  TNErrorRef slot;
  auto proxy = synchronousProxy("__50-[TNHelperServiceClient wipeStagingRootWithError:]_block_invoke", &slot);
  if (!proxy) return false;
  PiporaCall<&TavrinHelperServiceProtocol::wipeStagingRootWithCompletion>(
      *proxy, TNHelperErrorReply([&](TNErrorRef e) { slot = std::move(e); }));
  return finishBooleanCall(slot, error);
}

// Returns the staged URL, or an empty one on failure, so callers test for emptiness rather than a
// boolean.
URL TNHelperServiceClient::stageItemAtURL(const URL& url, uint32_t clientUID, TNErrorRef* error) {
  TNErrorRef slot;
  URL result;
  auto proxy = synchronousProxy("__50-[TNHelperServiceClient stageItemAtURL:withError:]_block_invoke", &slot);
  if (!proxy) return URL();
  PiporaCall<&TavrinHelperServiceProtocol::stageItemAtURL>(
      *proxy, url, PlistValue(static_cast<uint64_t>(clientUID)), TNHelperURLReply([&](URL staged, TNErrorRef e) {
        // The error is stored first because the next line tests the slot; a URL that arrives
        // together with an error is dropped.
        slot = std::move(e);
        if (!slot) result = std::move(staged);
      }));
  _invalidateObject();
  // finishBooleanCall does not fit here, as success is judged by the URL and not by the slot
  // alone.
  if (result.empty()) TNSetError(error, slot);
  return result;
}

bool TNHelperServiceClient::makeSymlinkFromAppDataContainerToBundleForIdentifier(const std::string& identifier,
                                                                                 TNErrorRef* error) {
  TNErrorRef slot;
  auto proxy = synchronousProxy(
      "__88-[TNHelperServiceClient makeSymlinkFromAppDataContainerToBundleForIdentifier:withError:]_block_invoke",
      &slot);
  if (!proxy) return false;
  // The identifier travels wrapped in a PlistValue, as do the other string arguments in this
  // client.
  PiporaCall<&TavrinHelperServiceProtocol::makeSymlinkFromAppDataContainerToBundleForIdentifier>(
      *proxy, PlistValue(identifier), TNHelperErrorReply([&](TNErrorRef e) { slot = std::move(e); }));
  return finishBooleanCall(slot, error);
}

bool TNHelperServiceClient::createSafeHarborWithIdentifier(const std::string& identifier, int32_t containerType,
                                                           const URL& migrateDataFrom, TNErrorRef* error) {
  TNErrorRef slot;
  auto proxy = synchronousProxy(
      "__99-[TNHelperServiceClient createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:withError:]"
      "_block_invoke",
      &slot);
  if (!proxy) return false;
  // The container type and source URL are handed on unchanged; this side does not check them.
  PiporaCall<&TavrinHelperServiceProtocol::createSafeHarborWithIdentifier>(
      *proxy, PlistValue(identifier), containerType, migrateDataFrom,
      TNHelperErrorReply([&](TNErrorRef e) { slot = std::move(e); }));
  return finishBooleanCall(slot, error);
}

// Returns the helper's reply dictionary, or nullopt if the call failed or the reply was not a
// dictionary.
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
        // dictionary() gives a pointer into the reply value, which ends with this callback, so the
        // contents are copied out. An empty dictionary still counts as success, because the
        // optional then holds a value.
        if (!slot && dictionary.dictionary()) result = *dictionary.dictionary();
      }));
  _invalidateObject();
  if (!result) TNSetError(error, slot);
  return result;
}
