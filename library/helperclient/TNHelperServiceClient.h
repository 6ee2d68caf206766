// The daemon's client of the privileged helper service: one object makes one
// synchronous call over a connection of its own and then lets it go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "library/helperclient/TavrinHelperServiceProtocol.h"

class TNHelperServiceClient {
 public:
  // A client with a fresh, resumed connection to the helper; nullptr when no
  // connection can be made (callers treat that as a failure without an error).
  static std::shared_ptr<TNHelperServiceClient> init();

  std::shared_ptr<KEPiporaConnection> piporaConnection() const { return piporaConnection_; }
  void setPiporaConnection(std::shared_ptr<KEPiporaConnection> connection) {
    piporaConnection_ = std::move(connection);
  }

  // Each makes exactly one call and then invalidates the connection; a second
  // call through the same object sends nothing and fails without an error.
  [[nodiscard]] bool migrateMobileContentWithError(TNErrorRef* error);
  [[nodiscard]] bool migrateSystemAppDataWithError(TNErrorRef* error);
  [[nodiscard]] bool wipeStagingRootWithError(TNErrorRef* error);
  // clientUID: the requesting client's user id from the kernel's peer credentials.
  [[nodiscard]] URL stageItemAtURL(const URL& url, uint32_t clientUID, TNErrorRef* error);
  [[nodiscard]] bool makeSymlinkFromAppDataContainerToBundleForIdentifier(const std::string& identifier,
                                                                          TNErrorRef* error);
  [[nodiscard]] bool createSafeHarborWithIdentifier(const std::string& identifier, int32_t containerType,
                                                    const URL& migrateDataFrom, TNErrorRef* error);
  [[nodiscard]] std::optional<PlistDictionary> createAppSnapshotWithBundleID(const std::string& bundleID,
                                                                            const URL& snapshotToURL,
                                                                            bool onlyV1AppIfPresent,
                                                                            bool placeholderOnly,
                                                                            TNErrorRef* error);

  void _invalidateObject();

 private:
  // The synchronous proxy of the connection, its error callback filling *slot;
  // nullptr once the connection is gone.
  std::shared_ptr<KEPiporaProxy> synchronousProxy(const char* function, TNErrorRef* slot);
  // One call of operation M whose reply is an error alone: YES on a nil reply error.
  template <auto M, class... A>
  bool callReplyingError(const char* blockName, TNErrorRef* error, A&&... args) {
    TNErrorRef slot;
    std::shared_ptr<KEPiporaProxy> proxy = synchronousProxy(blockName, &slot);
    if (!proxy) return false;
    PiporaCall<M>(*proxy, std::forward<A>(args)..., TNHelperErrorReply([&](TNErrorRef e) { slot = std::move(e); }));
    _invalidateObject();
    if (!slot) return true;
    TNSetError(error, slot);
    return false;
  }

  std::shared_ptr<KEPiporaConnection> piporaConnection_;
};
