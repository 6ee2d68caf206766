// Identifier locks, built on one process-wide mutex with condition variables
// for the all-identifiers lock, and a per-identifier reader/writer lock that
// any thread may release (a work queue can unlock on another thread than the
// one that locked, which a pthread rwlock does not allow).
#include "library/base/installation_locks.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/log/Syslane.h"

namespace {

// Bookkeeping faults are the caller's (an unlock without its lock); the
// process stops whatever the build type, so they are never silently absorbed.
[[noreturn]] void lockInvariantFailed(const char* condition, const char* function, int line) {
  fprintf(stderr, "installation_locks.cpp:%d: %s: Assertion `%s' failed.\n", line, function,
          condition);
  // Flushed by hand because abort does not promise to write out buffered streams.
  fflush(stderr);
  abort();
}
// An expression, so it can stand wherever a statement can, and it does not depend on NDEBUG.
// Callers do their atomic steps first and pass just the result, which keeps the condition free of
// side effects.
#define TN_LOCK_ASSERT(condition) \
  ((condition) ? (void)0 : lockInvariantFailed(#condition, __func__, __LINE__))

// Guards gHook. reportWait takes it while the mutex of the awaited state is already held, so the
// order is state mutex first, this one second.
std::mutex gHookMutex;
TNLockWaitHook gHook;

// The hook runs with gHookMutex held, so it must not install another hook from inside, and it must
// not take a snapshot either, because some waits are reported with the mutex of gInstallationLocks
// held.
void reportWait(TNLockWait wait, const std::string& identifier) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  if (gHook) gHook(wait, identifier);
}

// A reader/writer lock that no thread owns; readers are not held back by a
// waiting writer.
class UnownedReaderWriterLock {
 public:
  // A reader waits for an active writer and for nothing else. The loop tests again after each
  // wake-up, since another thread may have taken the lock first or the wake-up may be spurious.
  void lockForReading(const std::string& identifier) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (writer_) {
      reportWait(TNLockWait::IdentifierForReading, identifier);
      released_.wait(lock);
    }
    ++readers_;
  }
  void lockForWriting(const std::string& identifier) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (writer_ || readers_ > 0) {
      reportWait(TNLockWait::IdentifierForWriting, identifier);
      released_.wait(lock);
    }
    writer_ = true;
  }
  // Takes no mode: a writer excludes readers, so writer_ alone tells which kind of hold is being
  // released.
  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (writer_) {
        writer_ = false;
      } else {
        TN_LOCK_ASSERT(readers_ > 0);
        --readers_;
      }
    }
    // Readers and writers sleep on the same condition, so all are woken and test again; a single
    // wake-up could go to a writer that still has to wait for other readers. The record cannot
    // vanish during this call, because unlock_one_lock holds the global mutex around it.
    released_.notify_all();
  }
  bool isFree() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !writer_ && readers_ == 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int64_t readers_ = 0;
  bool writer_ = false;
};

// One identifier's lock with its bookkeeping. useCount counts holders and waiters alike and is
// guarded by InstallationLocks::mutex. lockState mirrors the holders: 0 for free, -1 for a writer,
// n above 0 for n readers.
struct TNIdentifierLockRecord {
  UnownedReaderWriterLock lock;
  uint64_t useCount = 0;
  // Changed after the mutex below is released, hence atomic.
  std::atomic<int32_t> lockState{0};
};

// State behind both kinds of lock, guarded by mutex. The two identifier counts grow by one per
// identifier and include threads still waiting for the identifier's own lock. allReaderWriterState
// is 0 when free, -1 when held exclusively and n for n shared holders. Identifier readers can
// coexist with shared holders; identifier writers cannot.
struct InstallationLocks {
  std::mutex mutex;
  std::condition_variable allWriterCondition;
  std::condition_variable allReaderCondition;
  std::condition_variable identifierWriterCondition;
  std::condition_variable identifierReaderCondition;
  std::unordered_map<std::string, std::unique_ptr<TNIdentifierLockRecord>> identifierToLockMap;
  int32_t identifierReaderCount = 0;
  int32_t identifierWriterCount = 0;
  int32_t allReaderWriterState = 0;
};

InstallationLocks gInstallationLocks;

const char* modeName(bool writing) { return writing ? "writing" : "reading"; }

// Works in two stages. Under the global mutex it waits out the all-identifiers lock, counts itself
// and pins the record; then, without that mutex, it waits for the record's own lock. Once counted,
// it keeps a conflicting all-identifiers request waiting until its unlock.
void take_one_lock(const std::string& identifier, bool writing) {
  InstallationLocks& g = gInstallationLocks;
  TNIdentifierLockRecord* record = nullptr;
  {
    std::unique_lock<std::mutex> lock(g.mutex);
    if (writing) {
      // A writer needs the all-identifiers lock entirely free, whereas a reader, below, is stopped
      // only by the exclusive mode.
      while (g.allReaderWriterState != 0) {
        reportWait(TNLockWait::AllIdentifiersFreeToWrite, identifier);
        g.identifierWriterCondition.wait(lock);
      }
      ++g.identifierWriterCount;
    } else {
      while (g.allReaderWriterState == -1) {
        reportWait(TNLockWait::AllIdentifiersFreeToRead, identifier);
        g.identifierReaderCondition.wait(lock);
      }
      ++g.identifierReaderCount;
    }
    auto found = g.identifierToLockMap.find(identifier);
    if (found != g.identifierToLockMap.end()) {
      // The map holds the records through unique_ptr, so this pointer stays good when the map
      // grows and rehashes.
      record = found->second.get();
      ++record->useCount;
    } else {
      auto fresh = std::make_unique<TNIdentifierLockRecord>();
      fresh->useCount = 1;
      record = fresh.get();
      g.identifierToLockMap.emplace(identifier, std::move(fresh));
    }
  }
  // The record stays while its useCount counts this thread, so it is safe to
  // wait for its lock without the mutex: a thread blocked on one identifier
  // stops nobody else.
  TNLog(kSyslaneLevelDebug, "take_one_lock", "Waiting to lock %@ for %s", identifier,
        modeName(writing));
  if (writing) {
    record->lock.lockForWriting(identifier);
    // The swap must find 0: the previous holder resets lockState in unlock_one_lock before it
    // frees the record's lock, so a new writer never sees an old value.
    int32_t expected = 0;
    bool exchanged = record->lockState.compare_exchange_strong(expected, -1);
    TN_LOCK_ASSERT(exchanged);
  } else {
    record->lock.lockForReading(identifier);
    int32_t previous = record->lockState.fetch_add(1);
    TN_LOCK_ASSERT(previous >= 0);
  }
  TNLog(kSyslaneLevelDebug, "take_one_lock", "Got lock on identifier %@", identifier);
}

// Runs wholly under the global mutex and learns the mode from lockState, so the caller need not
// say how it locked. The order matters: lockState goes back first, then the counts, then the
// record's lock is freed for the next waiter.
void unlock_one_lock(const std::string& identifier) {
  InstallationLocks& g = gInstallationLocks;
  std::lock_guard<std::mutex> lock(g.mutex);
  auto found = g.identifierToLockMap.find(identifier);
  TN_LOCK_ASSERT(found != g.identifierToLockMap.end());
  TNIdentifierLockRecord* record = found->second.get();
  int32_t state = record->lockState.load();
  TN_LOCK_ASSERT(state != 0);
  if (state == -1) {
    int32_t expected = -1;
    bool exchanged = record->lockState.compare_exchange_strong(expected, 0);
    TN_LOCK_ASSERT(exchanged);
    TN_LOCK_ASSERT(g.identifierWriterCount > 0);
    --g.identifierWriterCount;
    // An exclusive request can go ahead only when no identifier is held or awaited. One wake-up is
    // enough, since only one exclusive holder can get in.
    if (g.identifierWriterCount == 0 && g.identifierReaderCount == 0)
      g.allWriterCondition.notify_one();
    if (g.identifierWriterCount == 0 && g.allReaderWriterState != -1)
      g.allReaderCondition.notify_all();
  } else {
    int32_t previous = record->lockState.fetch_sub(1);
    TN_LOCK_ASSERT(previous > 0);
    TN_LOCK_ASSERT(g.identifierReaderCount > 0);
    --g.identifierReaderCount;
    // Unlike a writer, an identifier reader may overlap shared holders of the all-identifiers
    // lock, so their count must be 0 as well. Shared waiters need no signal here, because readers
    // never hold them back.
    if (g.identifierReaderCount == 0 && g.identifierWriterCount == 0 &&
        g.allReaderWriterState == 0)
      g.allWriterCondition.notify_one();
  }
  TN_LOCK_ASSERT(record->useCount > 0);
  --record->useCount;
  record->lock.unlock();
  TNLog(kSyslaneLevelDebug, "unlock_one_lock", "Unlocked identifier %@", identifier);
  // With A holding and B waiting, useCount is 2; A's unlock makes it 1 and the record stays for B,
  // whose own unlock makes it 0. At 0 nobody can be inside the lock, and a newcomer would need the
  // mutex held here. After the erase, record points to nothing.
  if (record->useCount == 0) {
    TNLog(kSyslaneLevelDebug, "unlock_one_lock", "Destroying lock for identifier %@", identifier);
    TN_LOCK_ASSERT(record->lockState.load() == 0);
    TN_LOCK_ASSERT(record->lock.isFree());
    g.identifierToLockMap.erase(found);
  }
}

// Sorted (ascending to lock, descending to unlock) and without duplicates:
// every caller takes overlapping sets in one global order.
std::vector<std::string> distinctInOrder(const std::vector<std::string>& identifiers,
                                         bool descending) {
  // {"b", "a", "b"} becomes "a", "b" for locking and "b", "a" for unlocking.
  std::set<std::string> distinct(identifiers.begin(), identifiers.end());
  if (descending) return std::vector<std::string>(distinct.rbegin(), distinct.rend());
  return std::vector<std::string>(distinct.begin(), distinct.end());
}

// Earlier identifiers stay locked while a later one is awaited, which is why the common order
// matters.
void _lock_identifier(const std::vector<std::string>& identifiers, bool writing) {
  for (const std::string& identifier : distinctInOrder(identifiers, false))
    take_one_lock(identifier, writing);
}

void _lock_all_identifiers(bool writing) {
  InstallationLocks& g = gInstallationLocks;
  TNLog(kSyslaneLevelDebug, "_lock_all_identifiers", "Waiting to lock all identifiers for %s",
        modeName(writing));
  std::unique_lock<std::mutex> lock(g.mutex);
  if (writing) {
    // The state changes only once the wait is over, so a waiting exclusive request does not hold
    // back new identifier locks or shared holders.
    while (g.identifierReaderCount != 0 || g.identifierWriterCount != 0 ||
           g.allReaderWriterState != 0) {
      reportWait(TNLockWait::AllIdentifiersExclusive, std::string());
      g.allWriterCondition.wait(lock);
    }
    g.allReaderWriterState = -1;
  } else {
    // Identifier readers are deliberately not part of this test: both sides only read.
    while (g.identifierWriterCount != 0 || g.allReaderWriterState == -1) {
      reportWait(TNLockWait::AllIdentifiersShared, std::string());
      g.allReaderCondition.wait(lock);
    }
    ++g.allReaderWriterState;
  }
  TNLog(kSyslaneLevelDebug, "_lock_all_identifiers", "Locked all identifiers for %s",
        modeName(writing));
}

}  // namespace

void lock_identifier_for_reading(const std::string& identifier) {
  take_one_lock(identifier, false);
}
void lock_identifier_for_reading(const std::vector<std::string>& identifiers) {
  _lock_identifier(identifiers, false);
}
void lock_identifier_for_reading(std::initializer_list<std::string> identifiers) {
  _lock_identifier(std::vector<std::string>(identifiers), false);
}

void lock_identifier_for_writing(const std::string& identifier) {
  take_one_lock(identifier, true);
}
void lock_identifier_for_writing(const std::vector<std::string>& identifiers) {
  _lock_identifier(identifiers, true);
}
void lock_identifier_for_writing(std::initializer_list<std::string> identifiers) {
  _lock_identifier(std::vector<std::string>(identifiers), true);
}

void unlock_identifier(const std::string& identifier) { unlock_one_lock(identifier); }
// Removes duplicates just as the lock call does, so a name listed twice is released once.
void unlock_identifier(const std::vector<std::string>& identifiers) {
  for (const std::string& identifier : distinctInOrder(identifiers, true))
    unlock_one_lock(identifier);
}
void unlock_identifier(std::initializer_list<std::string> identifiers) {
  unlock_identifier(std::vector<std::string>(identifiers));
}

void lock_all_identifiers_for_reading() { _lock_all_identifiers(false); }
void lock_all_identifiers_for_writing() { _lock_all_identifiers(true); }

// The sign of the state gives the mode. The exclusive release wakes all four groups of waiters,
// because each of them may have been blocked by it; whoever gets the mutex first goes ahead and
// the others test again.
void unlock_all_identifiers() {
  InstallationLocks& g = gInstallationLocks;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    TN_LOCK_ASSERT(g.allReaderWriterState > 0 || g.allReaderWriterState == -1);
    if (g.allReaderWriterState == -1) {
      TN_LOCK_ASSERT(g.identifierReaderCount == 0 && g.identifierWriterCount == 0);
      g.allReaderWriterState = 0;
      g.allWriterCondition.notify_one();
      g.allReaderCondition.notify_all();
      g.identifierWriterCondition.notify_all();
      g.identifierReaderCondition.notify_all();
    } else {
      TN_LOCK_ASSERT(g.identifierWriterCount == 0);
      --g.allReaderWriterState;
      // Only the last shared holder wakes identifier writers, which need the state at 0. Going
      // from 2 to 1 would let none of them through. Identifier readers were not blocked by shared
      // holders.
      if (g.allReaderWriterState == 0) g.identifierWriterCondition.notify_all();
      if (g.identifierReaderCount == 0 && g.identifierWriterCount == 0 &&
          g.allReaderWriterState == 0)
        g.allWriterCondition.notify_one();
    }
  }
  TNLog(kSyslaneLevelDebug, "unlock_all_identifiers", "Unlocked all identifiers");
}

// Waits for a hook call in progress, so once this returns the former hook is no longer running.
void TNSetLockWaitHookForTesting(TNLockWaitHook hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gHook = std::move(hook);
}

// All four values are copied under one hold of the mutex, so they belong to the same moment. The
// identifier counts include threads still waiting for an identifier's own lock.
TNInstallationLocksSnapshot TNInstallationLocksSnapshotForTesting() {
  InstallationLocks& g = gInstallationLocks;
  std::lock_guard<std::mutex> lock(g.mutex);
  TNInstallationLocksSnapshot snapshot;
  snapshot.identifierReaderCount = g.identifierReaderCount;
  snapshot.identifierWriterCount = g.identifierWriterCount;
  snapshot.allReaderWriterState = g.allReaderWriterState;
  snapshot.recordCount = g.identifierToLockMap.size();
  return snapshot;
}
