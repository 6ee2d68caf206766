// An in-process stand-in of the helper for tests of the daemon's callers:
// each operation answers through a function the test sets (by default
// success with nothing), served under the helper's service name in the
// current device root until the listener is invalidated. The three start-up
// operations count their calls and can be told never to answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "library/helperclient/TavrinHelperServiceProtocol.h"
#include "platform/ipc/PiporaListener.h"
#include "tests/TestSupport.h"

class HelperStandIn : public TavrinHelperServiceProtocol {
 public:
  using SafeHarbor = std::function<TNErrorRef(const PlistValue& identifier, int32_t type, const URL& staged)>;
  using Snapshot = std::function<std::pair<PlistValue, TNErrorRef>(const PlistValue& bundleID, const URL& destination,
                                                                   bool onlyV1, bool placeholderOnly)>;
  using Answer = std::function<TNErrorRef()>;
  using LinkAnswer = std::function<TNErrorRef(const std::string& identifier)>;
  SafeHarbor safeHarbor;
  // What each item of a batch of compatibility links answers (nil: success).
  LinkAnswer symlinkError;
  std::atomic<int> symlinkCalls{0};
  Snapshot snapshot;
  // What the start-up operations answer (nil: success).
  Answer mobileContent, systemAppData, wipe;
  std::atomic<int> mobileContentCalls{0}, systemAppDataCalls{0}, wipeCalls{0};
  // While set, the start-up operations keep their completions and never call them.
  std::atomic<bool> neverAnswer{false};

  void migrateMobileContentWithCompletion(TNHelperErrorReply c) override {
    answer(mobileContentCalls, mobileContent, std::move(c));
  }
  void migrateSystemAppDataWithCompletion(TNHelperErrorReply c) override {
    answer(systemAppDataCalls, systemAppData, std::move(c));
  }
  void wipeStagingRootWithCompletion(TNHelperErrorReply c) override { answer(wipeCalls, wipe, std::move(c)); }
  void stageItemAtURL(const URL&, const PlistValue&, TNHelperURLReply c) override { c(URL(), nullptr); }
  void makeSymlinkFromAppDataContainerToBundleForIdentifier(const PlistValue&, TNHelperErrorReply c) override {
    ++symlinkCalls;
    c(nullptr);
  }
  void makeSymlinksFromAppDataContainersToBundlesForIdentifiers(const PlistValue& identifiers,
                                                                TNHelperItemsReply c) override {
    PlistArray results;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      symlinkBatches.emplace_back();
      for (const PlistValue& identifier : identifiers.array() ? *identifiers.array() : PlistArray()) {
        symlinkBatches.back().push_back(identifier.string() ? *identifier.string() : std::string());
        TNErrorRef error = symlinkError ? symlinkError(symlinkBatches.back().back()) : nullptr;
        results.emplace_back(error ? PlistValue(error->toPlist()) : PlistValue(PlistDictionary()));
      }
    }
    c(PlistValue(std::move(results)), nullptr);
  }
  // The identifiers of each batch of compatibility links, in the order asked.
  std::vector<std::vector<std::string>> linkBatches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return symlinkBatches;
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

  // Waits until count completions are held unanswered; false when they are
  // not by the deadline.
  [[nodiscard]] bool waitForHeld(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return heldChanged_.wait_for(lock, kTestFailureDeadline, [&] { return held_.size() >= count; });
  }
  // Answers every held completion now, with success.
  void answerHeld() {
    std::vector<TNHelperErrorReply> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto& c : held) c(nullptr);
  }

 private:
  void answer(std::atomic<int>& calls, const Answer& with, TNHelperErrorReply c) {
    ++calls;
    if (neverAnswer) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(std::move(c));
      heldChanged_.notify_all();
      return;
    }
    c(with ? with() : nullptr);
  }

  std::mutex mutex_;
  std::condition_variable heldChanged_;
  std::vector<TNHelperErrorReply> held_;
  std::vector<std::vector<std::string>> symlinkBatches;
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
