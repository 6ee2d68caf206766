// The helper's service object: one per accepted connection, serving
// TavrinHelperServiceProtocol. Every operation runs inside one frame (a thrown
// exception becomes error code 4, exactly one reply); work that must run as
// another user runs on a run-as worker of that user, waited for within the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "library/helperclient/TavrinHelperServiceProtocol.h"

class TavrinHelperService : public TavrinHelperServiceProtocol, public PiporaExportedObject {
 public:
  std::shared_ptr<KEPiporaConnection> piporaConnection() const { return piporaConnection_.lock(); }
  void setPiporaConnection(const std::shared_ptr<KEPiporaConnection>& connection) {
    piporaConnection_ = connection;
  }

  // The frame every operation runs in.
  void handleInvocation(KEPiporaConnection& connection, const PiporaSelector& selector,
                        PiporaArguments arguments, PiporaReply reply) override;

  void migrateMobileContentWithCompletion(TNHelperErrorReply completion) override;
  void migrateSystemAppDataWithCompletion(TNHelperErrorReply completion) override;
  void wipeStagingRootWithCompletion(TNHelperErrorReply completion) override;
  void stageItemAtURL(const URL& url, const PlistValue& clientUID, TNHelperURLReply completion) override;
  void makeSymlinkFromAppDataContainerToBundleForIdentifier(const PlistValue& identifier,
                                                            TNHelperErrorReply completion) override;
  void createSafeHarborWithIdentifier(const PlistValue& identifier, int32_t containerType,
                                      const URL& migrateDataFrom, TNHelperErrorReply completion) override;
  void createAppSnapshotWithBundleID(const PlistValue& bundleID, const URL& snapshotToURL,
                                     bool onlyV1AppIfPresent, bool placeholderOnly,
                                     TNHelperDictionaryReply completion) override;
  void makeSymlinksFromAppDataContainersToBundlesForIdentifiers(const PlistValue& identifiers,
                                                                TNHelperItemsReply completion) override;

  // Runs block on a thread whose user id is uid and whose group id (and only
  // group) is that user's primary group (TNHPrimaryGroupOf): a run-as worker
  // that took that identity when it started (TNHRunAsWorkers.h). Waits for
  // it: nothing when it ran, else a code-108 error (logged). An
  // exception the block let out is rethrown here, on the calling thread.
  [[nodiscard]] TNErrorRef _asUser(uint32_t uid, const std::function<void()>& block);
  // Runs work as the mobile user: work's own error first, then the run-as
  // error; code 108 without running work when there is no mobile user.
  [[nodiscard]] TNErrorRef _asMobileUser(const char* function, const std::function<TNErrorRef()>& work);
  // Runs each work as the mobile user, all at the same time, each on a worker
  // of its own: for each, in order, its own error first, then its run-as
  // error; code 108 for every one, none run, when there is no mobile user.
  [[nodiscard]] std::vector<TNErrorRef> _asMobileUserEach(const char* function,
                                                          const std::vector<std::function<TNErrorRef()>>& works);

  // The work of one compatibility link, run as the mobile user: its error, or
  // nil when the link was made, kept or removed (or was not needed).
  [[nodiscard]] TNErrorRef _makeSymlinkForIdentifier(const PlistValue& identifier);

  // Moves a tree into place when the destination is free and hands it to the
  // daemon's user; false only when the move itself failed.
  [[nodiscard]] bool _moveAndUpdateOwnershipFromURL(const URL& from, const URL& to, TNErrorRef* error);
  // Owner and group of every item of the tree set to id; the number of failures.
  uint64_t _changeOwnerTo(uint32_t id, const URL& url);
  void _writeMigrationFileToDiskAtURL(const URL& url);

 private:
  std::weak_ptr<KEPiporaConnection> piporaConnection_;
};
