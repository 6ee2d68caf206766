// An in-process stand-in of the helper for tests of the daemon's callers:
// each operation answers through a function the test sets (by default
// success with nothing), served under the helper's service name in the
// current device root until the listener is invalidated.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "library/helperclient/TavrinHelperServiceProtocol.h"
#include "platform/ipc/PiporaListener.h"

class HelperStandIn : public TavrinHelperServiceProtocol {
 public:
  using SafeHarbor = std::function<TNErrorRef(const PlistValue& identifier, int32_t type, const URL& staged)>;
  using Snapshot = std::function<std::pair<PlistValue, TNErrorRef>(const PlistValue& bundleID, const URL& destination,
                                                                   bool onlyV1, bool placeholderOnly)>;
  SafeHarbor safeHarbor;
  Snapshot snapshot;

  void migrateMobileContentWithCompletion(TNHelperErrorReply c) override { c(nullptr); }
  void migrateSystemAppDataWithCompletion(TNHelperErrorReply c) override { c(nullptr); }
  void wipeStagingRootWithCompletion(TNHelperErrorReply c) override { c(nullptr); }
  void stageItemAtURL(const URL&, const PlistValue&, TNHelperURLReply c) override { c(URL(), nullptr); }
  void makeSymlinkFromAppDataContainerToBundleForIdentifier(const PlistValue&, TNHelperErrorReply c) override {
    c(nullptr);
  }
  void createSafeHarborWithIdentifier(const PlistValue& identifier, int32_t type, const URL& staged,
                                      TNHelperErrorReply c) override {
    c(safeHarbor ? safeHarbor(identifier, type, staged) : nullptr);
  }
  void createAppSnapshotWithBundleID(const PlistValue& bundleID, const URL& destination, bool onlyV1,
                                     bool placeholderOnly, TNHelperDictionaryReply c) override {
    if (!snapshot) return c(PlistValue(), nullptr);
    auto [result, error] = snapshot(bundleID, destination, onlyV1, placeholderOnly);
    c(result, error);
  }
};

class HelperStandInDelegate : public KEPiporaListenerDelegate {
 public:
  explicit HelperStandInDelegate(std::shared_ptr<TavrinHelperServiceProtocol> helper) : helper_(std::move(helper)) {}
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    c->setExportedInterface(TavrinHelperServiceProtocol::table().interface());
    c->setExportedObject(std::make_shared<PiporaTableExport<TavrinHelperServiceProtocol>>(
        TavrinHelperServiceProtocol::table(), helper_));
    c->resume();
    return true;
  }

 private:
  std::shared_ptr<TavrinHelperServiceProtocol> helper_;
};

// Serves helper; nil (with a test failure) when the listener cannot start.
inline std::shared_ptr<KEPiporaListener> ServeHelperStandIn(std::shared_ptr<TavrinHelperServiceProtocol> helper) {
  auto listener = KEPiporaListener::initWithMachServiceName(kTavrinHelperServiceName);
  listener->setDelegate(std::make_shared<HelperStandInDelegate>(std::move(helper)));
  TNErrorRef error;
  if (!listener->resume(&error)) {
    ADD_FAILURE() << error->description();
    return nullptr;
  }
  return listener;
}
