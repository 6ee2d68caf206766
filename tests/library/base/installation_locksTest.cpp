// Identifier locks: sharing, exclusion, order, wake-up and freedom from
// deadlock. Blocking is observed through the wait hook, which runs under the
// awaited lock's mutex, so a test that has seen the hook knows the thread is
// waiting before it releases anything; no test waits on a timer to see
// something happen. Every wait has a deadline all the same, so that a lock
// that blocks where it must not (or does not block where it must) fails the
// test instead of hanging it; a step still blocked then is left to itself.
#include "library/base/installation_locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/Syslane.h"

namespace {

// How long a wait for something that takes microseconds may last before the
// test fails: a bound for failing, never a time the test waits out.
constexpr std::chrono::seconds kDeadline{30};

// Counts wait-hook reports and lets the test block until one has come.
class WaitWatcher {
 public:
  WaitWatcher() {
    TNSetLockWaitHookForTesting([this](TNLockWait wait, const std::string& identifier) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++seen_[{wait, identifier}];
      changed_.notify_all();
    });
  }
  ~WaitWatcher() { TNSetLockWaitHookForTesting(nullptr); }

  // True once `count` waits of this kind on identifier have been reported;
  // false when they have not by the deadline.
  [[nodiscard]] bool waitFor(TNLockWait wait, const std::string& identifier = std::string(), int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return seen_[{wait, identifier}] >= count; });
  }
  int count(TNLockWait wait, const std::string& identifier = std::string()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_[{wait, identifier}];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<TNLockWait, std::string>, int> seen_;
};

// Steps left blocked by a failed test keep waiting on the locks' condition
// variables, which the program's static destruction would then wait for: the
// program ends at once after its report instead, with a failure status.
std::atomic<int> gBlockedSteps{0};

class EndAtOnceWhenStepsAreBlocked : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    if (gBlockedSteps.load() == 0) return;
    fprintf(stderr, "%d locking steps are still blocked; ending the program here\n", gBlockedSteps.load());
    fflush(stdout);
    fflush(stderr);
    std::_Exit(1);
  }
};
const bool kEndAtOnceInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndAtOnceWhenStepsAreBlocked);
  return true;
}();

// A thread that runs one locking step and records that it has returned.
class Step {
 public:
  template <typename F>
  explicit Step(F f) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, f] {
      f();
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->changed.notify_all();
    });
  }
  // A step that has not returned by the deadline (the test has failed) is
  // left blocked, so that the program goes on.
  ~Step() {
    if (!thread_.joinable()) return;
    if (!::testing::Test::HasFailure() && join()) return;
    if (done()) {
      thread_.join();
      return;
    }
    if (!::testing::Test::HasFailure()) ADD_FAILURE() << "a locking step was still blocked when the test ended";
    ++gBlockedSteps;
    thread_.detach();
  }
  bool done() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
  }
  // True once the step has returned (and its thread is joined); false when
  // it has not by the deadline.
  [[nodiscard]] bool join() {
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      if (!state_->changed.wait_for(lock, kDeadline, [&] { return state_->done; })) return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Debug lines of the lock functions, in the order written.
class LogCapture {
 public:
  LogCapture() {
    SyslaneSetCaptureHookForTesting([this](int, const std::string& function, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(function + ": " + message);
    });
  }
  ~LogCapture() { SyslaneSetCaptureHookForTesting(nullptr); }
  std::vector<std::string> linesContaining(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

void expectAllFree() {
  TNInstallationLocksSnapshot s = TNInstallationLocksSnapshotForTesting();
  EXPECT_EQ(s.identifierReaderCount, 0);
  EXPECT_EQ(s.identifierWriterCount, 0);
  EXPECT_EQ(s.allReaderWriterState, 0);
  EXPECT_EQ(s.recordCount, 0u);
}

// Each distinct identifier of an array is locked once, in ascending order, and
// released in descending order.
TEST(InstallationLocksTest, ArrayLocksDistinctIdentifiersAscendingAndUnlocksDescending) {
  LogCapture log;
  std::vector<std::string> ids = {"com.b", "com.a", "com.c", "com.a"};
  lock_identifier_for_writing(ids);
  TNInstallationLocksSnapshot held = TNInstallationLocksSnapshotForTesting();
  EXPECT_EQ(held.identifierWriterCount, 3);
  EXPECT_EQ(held.recordCount, 3u);
  unlock_identifier(ids);
  EXPECT_EQ(log.linesContaining("Got lock on identifier"),
            (std::vector<std::string>{"take_one_lock: Got lock on identifier com.a",
                                      "take_one_lock: Got lock on identifier com.b",
                                      "take_one_lock: Got lock on identifier com.c"}));
  EXPECT_EQ(log.linesContaining("Unlocked identifier"),
            (std::vector<std::string>{"unlock_one_lock: Unlocked identifier com.c",
                                      "unlock_one_lock: Unlocked identifier com.b",
                                      "unlock_one_lock: Unlocked identifier com.a"}));
  EXPECT_EQ(log.linesContaining("Waiting to lock com.a for writing").size(), 1u);
  expectAllFree();
}

// Sorting is a plain byte comparison: upper case before lower case.
TEST(InstallationLocksTest, ArraySortIsCaseSensitive) {
  LogCapture log;
  lock_identifier_for_reading({"com.x.beta", "com.x.Alpha", "com.X.gamma"});
  unlock_identifier({"com.x.beta", "com.x.Alpha", "com.X.gamma"});
  EXPECT_EQ(log.linesContaining("Got lock on identifier"),
            (std::vector<std::string>{"take_one_lock: Got lock on identifier com.X.gamma",
                                      "take_one_lock: Got lock on identifier com.x.Alpha",
                                      "take_one_lock: Got lock on identifier com.x.beta"}));
  expectAllFree();
}

// An empty array locks and unlocks nothing.
TEST(InstallationLocksTest, EmptyArrayLocksNothing) {
  LogCapture log;
  lock_identifier_for_writing(std::vector<std::string>{});
  expectAllFree();
  unlock_identifier(std::vector<std::string>{});
  expectAllFree();
  EXPECT_TRUE(log.linesContaining("identifier").empty());
}

// Two readers hold one identifier together; a writer waits until both have
// unlocked, and the record goes away after the last unlock.
TEST(InstallationLocksTest, ReadersShareAndWriterWaitsForAllOfThem) {
  LogCapture log;
  WaitWatcher watcher;
  lock_identifier_for_reading("com.x");
  Step secondReader([] { lock_identifier_for_reading("com.x"); });
  ASSERT_TRUE(secondReader.join()) << "the second reader waited: readers do not share";
  EXPECT_EQ(watcher.count(TNLockWait::IdentifierForReading, "com.x"), 0);

  Step writer([] { lock_identifier_for_writing("com.x"); });
  ASSERT_TRUE(watcher.waitFor(TNLockWait::IdentifierForWriting, "com.x"));
  EXPECT_FALSE(writer.done());

  unlock_identifier("com.x");
  // Woken by the first release, the writer finds the second reader and waits again.
  ASSERT_TRUE(watcher.waitFor(TNLockWait::IdentifierForWriting, "com.x", 2));
  EXPECT_FALSE(writer.done());
  EXPECT_TRUE(log.linesContaining("Destroying lock").empty());

  unlock_identifier("com.x");
  ASSERT_TRUE(writer.join());
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().identifierWriterCount, 1);
  unlock_identifier("com.x");
  EXPECT_EQ(log.linesContaining("Destroying lock for identifier com.x").size(), 1u);
  expectAllFree();
}

// Threads that report, in order, that they got their lock.
class Arrivals {
 public:
  void arrive(const std::string& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(who);
    changed_.notify_all();
  }
  // The name of the n-th arrival (from 1), once it has come; "" when it has
  // not by the deadline.
  std::string waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kDeadline, [&] { return order_.size() >= n; })) return "";
    return order_[n - 1];
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
};

// A writer excludes readers and writers of its identifier, not of others.
TEST(InstallationLocksTest, WriterExcludesOnlyItsOwnIdentifier) {
  WaitWatcher watcher;
  Arrivals arrivals;
  lock_identifier_for_writing("com.x");
  Step otherIdentifiers([] { lock_identifier_for_writing({"com.w", "com.y"}); });
  ASSERT_TRUE(otherIdentifiers.join()) << "a writer held back other identifiers";
  Step reader([&] {
    lock_identifier_for_reading("com.x");
    arrivals.arrive("reader");
  });
  Step writer([&] {
    lock_identifier_for_writing("com.x");
    arrivals.arrive("writer");
  });
  ASSERT_TRUE(watcher.waitFor(TNLockWait::IdentifierForReading, "com.x"));
  ASSERT_TRUE(watcher.waitFor(TNLockWait::IdentifierForWriting, "com.x"));
  EXPECT_EQ(arrivals.count(), 0u);

  unlock_identifier("com.x");
  ASSERT_NE(arrivals.waitFor(1), "");
  // The other one has been woken by that release, or will be, and waits again.
  EXPECT_EQ(arrivals.count(), 1u);
  unlock_identifier("com.x");
  ASSERT_NE(arrivals.waitFor(2), "");
  unlock_identifier("com.x");
  ASSERT_TRUE(reader.join());
  ASSERT_TRUE(writer.join());
  unlock_identifier({"com.y", "com.w"});
  expectAllFree();
}

// While all identifiers are held exclusively, readers and writers of any
// identifier wait; after the release all of them proceed.
TEST(InstallationLocksTest, ExclusiveAllIdentifiersExcludesIdentifierLocks) {
  WaitWatcher watcher;
  lock_all_identifiers_for_writing();
  Step reader([] { lock_identifier_for_reading("com.r"); });
  Step writer([] { lock_identifier_for_writing("com.w"); });
  Step readerArray([] { lock_identifier_for_reading({"com.q", "com.r"}); });
  ASSERT_TRUE(watcher.waitFor(TNLockWait::AllIdentifiersFreeToRead, "com.r"));
  ASSERT_TRUE(watcher.waitFor(TNLockWait::AllIdentifiersFreeToWrite, "com.w"));
  ASSERT_TRUE(watcher.waitFor(TNLockWait::AllIdentifiersFreeToRead, "com.q"));
  EXPECT_FALSE(reader.done() || writer.done() || readerArray.done());

  unlock_all_identifiers();
  ASSERT_TRUE(reader.join());
  ASSERT_TRUE(writer.join());
  ASSERT_TRUE(readerArray.join());
  unlock_identifier("com.r");
  unlock_identifier("com.w");
  unlock_identifier({"com.q", "com.r"});
  expectAllFree();
}

// While all identifiers are held exclusively, shared and exclusive requests
// for them wait too; after the release one of them gets in, then the other.
TEST(InstallationLocksTest, ExclusiveAllIdentifiersExcludesOtherAllIdentifiersRequests) {
  WaitWatcher watcher;
  Arrivals arrivals;
  lock_all_identifiers_for_writing();
  Step shared([&] {
    lock_all_identifiers_for_reading();
    arrivals.arrive("shared");
  });
  Step exclusive([&] {
    lock_all_identifiers_for_writing();
    arrivals.arrive("exclusive");
  });
  ASSERT_TRUE(watcher.waitFor(TNLockWait::AllIdentifiersShared));
  ASSERT_TRUE(watcher.waitFor(TNLockWait::AllIdentifiersExclusive));
  EXPECT_EQ(arrivals.count(), 0u);

  unlock_all_identifiers();
  std::string first = arrivals.waitFor(1);
  ASSERT_NE(first, "");
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().allReaderWriterState,
            first == "shared" ? 1 : -1);
  EXPECT_EQ(arrivals.count(), 1u);
  unlock_all_identifiers();
  std::string second = arrivals.waitFor(2);
  ASSERT_NE(second, "");
  EXPECT_NE(first, second);
  unlock_all_identifiers();
  ASSERT_TRUE(shared.join());
  ASSERT_TRUE(exclusive.join());
  expectAllFree();
}

// While the all-identifiers lock is held shared, a write lock waits but a read
// lock and a second shared holder do not.
TEST(InstallationLocksTest, SharedAllIdentifiersExcludesOnlyWriters) {
  WaitWatcher watcher;
  lock_all_identifiers_for_reading();
  Step reader([] { lock_identifier_for_reading("com.x"); });
  ASSERT_TRUE(reader.join()) << "a reader waited for the shared all-identifiers lock";
  Step secondShared([] { lock_all_identifiers_for_reading(); });
  ASSERT_TRUE(secondShared.join()) << "a second shared holder waited";
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().allReaderWriterState, 2);

  Step writer([] { lock_identifier_for_writing("com.y"); });
  ASSERT_TRUE(watcher.waitFor(TNLockWait::AllIdentifiersFreeToWrite, "com.y"));
  unlock_all_identifiers();
  EXPECT_FALSE(writer.done());  // one shared holder is left
  unlock_all_identifiers();
  ASSERT_TRUE(writer.join());

  // A shared request now waits for the identifier writer.
  Step shared([] { lock_all_identifiers_for_reading(); });
  ASSERT_TRUE(watcher.waitFor(TNLockWait::AllIdentifiersShared));
  EXPECT_FALSE(shared.done());
  unlock_identifier("com.y");
  ASSERT_TRUE(shared.join());
  unlock_all_identifiers();
  unlock_identifier("com.x");
  expectAllFree();
}

// An exclusive request made while an identifier is held waits until that
// identifier and the identifier locks taken meanwhile are all released.
TEST(InstallationLocksTest, ExclusiveWaitsForIdentifierLocksTakenMeanwhile) {
  WaitWatcher watcher;
  lock_identifier_for_reading("com.x");
  Step exclusive([] { lock_all_identifiers_for_writing(); });
  ASSERT_TRUE(watcher.waitFor(TNLockWait::AllIdentifiersExclusive));
  lock_identifier_for_writing("com.y");  // no fairness: not held back by the waiting request
  unlock_identifier("com.x");
  EXPECT_FALSE(exclusive.done());
  unlock_identifier("com.y");
  ASSERT_TRUE(exclusive.join());
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().allReaderWriterState, -1);
  unlock_all_identifiers();
  expectAllFree();
}

// A lock taken on one thread can be released on another, as a work queue does.
TEST(InstallationLocksTest, LocksAreReleasedFromAnotherThread) {
  WaitWatcher watcher;
  Step taker([] { lock_identifier_for_writing({"com.a", "com.b"}); });
  ASSERT_TRUE(taker.join());
  Step writer([] { lock_identifier_for_writing("com.b"); });
  ASSERT_TRUE(watcher.waitFor(TNLockWait::IdentifierForWriting, "com.b"));
  Step releaser([] { unlock_identifier({"com.a", "com.b"}); });
  ASSERT_TRUE(releaser.join());
  ASSERT_TRUE(writer.join());

  Step allTaker([] { lock_all_identifiers_for_writing(); });
  ASSERT_TRUE(watcher.waitFor(TNLockWait::AllIdentifiersExclusive));
  Step identifierReleaser([] { unlock_identifier("com.b"); });
  ASSERT_TRUE(allTaker.join());
  Step allReleaser([] { unlock_all_identifiers(); });
  ASSERT_TRUE(allReleaser.join());
  expectAllFree();
}

// Many threads lock random sets of identifiers (duplicates, any order) and the
// all-identifiers lock in both modes: nobody deadlocks and no two holders ever
// conflict.
TEST(InstallationLocksTest, StressRandomSetsNeverDeadlockOrConflict) {
  // Keep the debug lines out of the run.
  std::shared_ptr<SyslaneHandle> savedHandle = gLogHandle;
  gLogHandle = SyslaneHandle::open("installation-locks-test", kSyslaneLevelNotice);

  constexpr int kIdentifiers = 10;
  constexpr int kThreads = 8;
  constexpr int kIterations = 400;
  std::atomic<int> readers[kIdentifiers] = {};
  std::atomic<int> writers[kIdentifiers] = {};
  std::atomic<int> allShared{0};
  std::atomic<int> allExclusive{0};
  std::atomic<int> conflicts{0};
  std::atomic<int> identifierHolders{0};
  auto name = [](int i) { return "com.stress." + std::to_string(i); };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      for (int iteration = 0; iteration < kIterations; ++iteration) {
        int kind = static_cast<int>(random() % 20);
        if (kind == 0) {
          lock_all_identifiers_for_writing();
          if (allExclusive.fetch_add(1) != 0 || allShared.load() != 0 || identifierHolders.load() != 0)
            ++conflicts;
          allExclusive.fetch_sub(1);
          unlock_all_identifiers();
          continue;
        }
        if (kind == 1) {
          lock_all_identifiers_for_reading();
          allShared.fetch_add(1);
          if (allExclusive.load() != 0) ++conflicts;
          for (int i = 0; i < kIdentifiers; ++i)
            if (writers[i].load() != 0) ++conflicts;
          allShared.fetch_sub(1);
          unlock_all_identifiers();
          continue;
        }
        bool writing = kind % 2 == 0;
        std::vector<int> chosen;
        int count = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < count; ++k) chosen.push_back(static_cast<int>(random() % kIdentifiers));
        std::vector<std::string> ids;
        for (int i : chosen) ids.push_back(name(i));
        std::shuffle(ids.begin(), ids.end(), random);
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());

        if (writing) lock_identifier_for_writing(ids);
        else lock_identifier_for_reading(ids);
        identifierHolders.fetch_add(1);
        if (allExclusive.load() != 0) ++conflicts;
        if (writing && allShared.load() != 0) ++conflicts;
        for (int i : chosen) {
          if (writing) {
            if (writers[i].fetch_add(1) != 0 || readers[i].load() != 0) ++conflicts;
          } else {
            readers[i].fetch_add(1);
            if (writers[i].load() != 0) ++conflicts;
          }
        }
        std::this_thread::yield();
        for (int i : chosen) (writing ? writers[i] : readers[i]).fetch_sub(1);
        identifierHolders.fetch_sub(1);
        unlock_identifier(ids);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  gLogHandle = savedHandle;
  EXPECT_EQ(conflicts.load(), 0);
  expectAllFree();
}

using InstallationLocksDeathTest = ::testing::Test;

// Unlocking what was never locked is the caller's fault and stops the process
// with a message naming the file, the function and the broken condition.
TEST(InstallationLocksDeathTest, UnlockWithoutLockStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(unlock_identifier("com.never.locked"),
               "installation_locks.cpp:[0-9]+: unlock_one_lock: Assertion `found != ");
  EXPECT_DEATH(unlock_all_identifiers(), "installation_locks.cpp:[0-9]+: unlock_all_identifiers: Assertion");
  expectAllFree();
}

}  // namespace
