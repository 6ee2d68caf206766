// Identifier locks: one reader/writer lock per bundle identifier, created on
// demand, plus one all-identifiers lock with a shared and an exclusive mode.
//
// Several identifiers are locked in ascending order and released in
// descending order, duplicates taken once, so two callers that lock
// overlapping sets cannot deadlock. The locks belong to no thread: a work
// queue may release on one thread what another thread took. Nothing times
// out. The locks are not re-entrant; an unlock without its lock is a fault of
// the caller and stops the process.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

void lock_identifier_for_reading(const std::string& identifier);
void lock_identifier_for_reading(const std::vector<std::string>& identifiers);
void lock_identifier_for_reading(std::initializer_list<std::string> identifiers);

void lock_identifier_for_writing(const std::string& identifier);
void lock_identifier_for_writing(const std::vector<std::string>& identifiers);
void lock_identifier_for_writing(std::initializer_list<std::string> identifiers);

// Gets the same identifier or array that the lock call got.
void unlock_identifier(const std::string& identifier);
void unlock_identifier(const std::vector<std::string>& identifiers);
void unlock_identifier(std::initializer_list<std::string> identifiers);

void lock_all_identifiers_for_reading();
void lock_all_identifiers_for_writing();
// Releases the all-identifiers lock in whichever mode its holder took it.
void unlock_all_identifiers();

// One identifier's lock held for a scope, released also when an exception
// passes through.
class TNScopedIdentifierLock {
 public:
  enum class Mode { Reading, Writing };
  TNScopedIdentifierLock(std::string identifier, Mode mode) : identifier_(std::move(identifier)) {
    if (mode == Mode::Reading) lock_identifier_for_reading(identifier_);
    else lock_identifier_for_writing(identifier_);
  }
  ~TNScopedIdentifierLock() { unlock_identifier(identifier_); }
  TNScopedIdentifierLock(const TNScopedIdentifierLock&) = delete;
  TNScopedIdentifierLock& operator=(const TNScopedIdentifierLock&) = delete;

 private:
  std::string identifier_;
};

// What a thread is about to wait for. The hook runs under the lock that
// guards the awaited state, so once it has run, whoever changes that state
// finds the thread already waiting.
enum class TNLockWait {
  IdentifierForReading,       // the identifier's own lock, to read
  IdentifierForWriting,       // the identifier's own lock, to write
  AllIdentifiersFreeToRead,   // an identifier read lock, while all are held exclusively
  AllIdentifiersFreeToWrite,  // an identifier write lock, while all are held in any mode
  AllIdentifiersShared,       // the all-identifiers lock, shared
  AllIdentifiersExclusive,    // the all-identifiers lock, exclusive
};
// identifier is empty for the all-identifiers waits. The hook must not take
// identifier locks. Pass an empty function to remove it.
using TNLockWaitHook = std::function<void(TNLockWait wait, const std::string& identifier)>;
void TNSetLockWaitHookForTesting(TNLockWaitHook hook);

// The bookkeeping, read under the locks' mutex.
struct TNInstallationLocksSnapshot {
  int32_t identifierReaderCount = 0;
  int32_t identifierWriterCount = 0;
  int32_t allReaderWriterState = 0;
  size_t recordCount = 0;
};
TNInstallationLocksSnapshot TNInstallationLocksSnapshotForTesting();
