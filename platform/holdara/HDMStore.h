// Stands in for the container manager's on-disk records (internal to platform/holdara): where each class lives, the store lock, container metadata and the live-container pointers.
// It does not do: any policy; the manager and container operations decide what to change.
// Failure: each call answers false/nothing with an HDMErrorDomain error, file-system failures as kHDMErrorFileSystem with the POSIX error underneath.
//
// Layout, below the device root:
//   /private/var/containers/Holdara/store.lock        the one lock of every operation
//   /private/var/containers/Holdara/CodeSigningCache.plist
//   <class directory>/<UUID>/                          a live container's directory
//   <class directory>/<UUID>/.holdara-metadata.plist   its identifier, class and values
//   <class directory>/.live/<sha256 of identifier>.plist  names the live container
//   <class directory>/.temporary/<UUID>/               temporary containers
//   <class directory>/.temporary/.new-<owner>-<UUID>/  one being made, not yet handed out
//   <class directory>/.trash/<owner>-<UUID>/           removed, files not yet deleted
// A container is live only while its identifier's pointer names it, so there
// is never more than one live container per class and identifier, whatever
// step an operation stopped at; directories nothing names are swept.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileops/AtomicWrite.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/TNError.h"
#include "platform/holdara/Holdara.h"
#include "platform/plist/PlistValue.h"

namespace hdm {

inline constexpr const char* kMetadataFileName = ".holdara-metadata.plist";

// What the metadata file of a container holds.
struct Metadata {
  std::string containerID;
  std::string identifier;
  HDMContainerClass containerClass = 0;
  PlistDictionary info;
  // The owner of a temporary container: process id and its start time.
  int64_t ownerPID = 0;
  uint64_t ownerStartTime = 0;
  // The protection class last set (0: none).
  int64_t protectionClass = 0;
};

// What a live pointer holds.
struct Pointer {
  std::string containerID;
  std::string directory;  // name inside the class directory
  std::string identifier;
};

// The daemon's user and group (TNDaemonUser: a setting, else this process's own).
uint32_t daemonUserID();
uint32_t daemonGroupID();

std::string stateDirectory();
std::string lockFilePath();
std::string codeSigningCachePath();
// The class's directory ("" for a class outside 1-8).
std::string classDirectory(HDMContainerClass containerClass);
std::string temporaryDirectory(HDMContainerClass containerClass);
std::string trashDirectory(HDMContainerClass containerClass);
std::string pointerDirectory(HDMContainerClass containerClass);
std::string pointerPath(HDMContainerClass containerClass, const std::string& identifier);

template <typename... Args>
TNErrorRef makeError(int64_t code, const char* format, Args&&... args) {
  PlistDictionary info;
  info.set(kLocalizedDescriptionKey, TNFormat(format, std::forward<Args>(args)...));
  return TNError::make(HDMErrorDomain, code, std::move(info));
}
// kHDMErrorFileSystem over the POSIX error `err` of `call` on `path`.
TNErrorRef fileSystemError(int err, const char* call, const std::string& path);

// Checks a class and an identifier that come from callers.
[[nodiscard]] bool validateClass(HDMContainerClass containerClass, TNErrorRef* error);
[[nodiscard]] bool validateIdentifier(const std::string& identifier, TNErrorRef* error);

// The store lock: one open file description per holder, so threads of one
// process exclude each other as processes do.
// Inside an HDMStoreLockScope of the calling thread a shared lock is the
// scope's own, and an exclusive one turns the scope's lock exclusive until it goes.
class StoreLock {
 public:
  enum class Mode { Shared, Exclusive };
  static std::optional<StoreLock> acquire(Mode mode, TNErrorRef* error);
  StoreLock(StoreLock&& other) noexcept : fd_(other.fd_), scoped_(other.scoped_) {
    other.fd_ = -1;
    other.scoped_ = Scoped::No;
  }
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

 private:
  enum class Scoped { No, Shared, Exclusive };
  explicit StoreLock(int fd, Scoped scoped = Scoped::No) : fd_(fd), scoped_(scoped) {}
  int fd_;
  Scoped scoped_;
};

// Non-zero while the calling thread holds the store lock shared through a
// scope without a break: a value that no other hold, of this or another
// thread, has had. What was read of the store under one value is still true
// while the value stays the same (it changes when the hold turns exclusive
// and back, when it may have been let go, and when the scope ends; it is 0
// while the hold is exclusive, when the holder itself changes the store).
uint64_t scopeGeneration();
// Within such a hold: puts work off until the hold is let go (the scope ends
// or is Released), once per key, and answers true; false (nothing kept)
// outside one. The work runs while the hold still stands.
bool deferWhileScopeHolds(const std::string& key, std::function<void()> work);
// A file's identity (see ::FileIdentity). Every write of the store replaces
// a file by a rename, so a writer that prepared its new content from what it
// read without the exclusive lock puts it in place under the lock only while
// the file keeps the identity it read.
using FileIdentity = ::FileIdentity;
[[nodiscard]] inline bool fileIdentity(const std::string& path, FileIdentity* out) { return FileIdentityAt(path, out); }

std::string newUUID();
// mkdir -p with mode 0755.
[[nodiscard]] bool ensureDirectory(const std::string& path, TNErrorRef* error);
[[nodiscard]] bool removeTree(const std::string& path, TNErrorRef* error);
[[nodiscard]] bool renamePath(const std::string& from, const std::string& to, TNErrorRef* error);
bool pathExists(const std::string& path);

// The records' property-list forms. Reading checks every field the store
// relies on (names that are plain directory names, a class in 1-8).
[[nodiscard]] bool metadataFromPlist(const PlistValue& value, Metadata* out);
PlistValue metadataToPlist(const Metadata& metadata);
[[nodiscard]] bool pointerFromPlist(const PlistValue& value, Pointer* out);
PlistValue pointerToPlist(const Pointer& pointer);
// The pointer file's name for an identifier: a digest, never the identifier.
std::string pointerFileName(const std::string& identifier);

[[nodiscard]] bool readMetadata(const std::string& directory, Metadata* out, TNErrorRef* error);
// A temporary container's metadata is written without a flush: nothing
// relies on it until the container is made live, which flushes it first
// (flushMetadata), and a temporary container whose metadata a stop cut short
// is swept as anybody's. A live container's is flushed as it is written.
[[nodiscard]] bool writeMetadata(const std::string& directory, const Metadata& metadata, TNErrorRef* error,
                                 AtomicWriteFlush flush = AtomicWriteFlush::Flush);
// The two steps of writeMetadata: the new file written (and flushed, unless
// flush says otherwise) under a temporary name, then renamed into place.
[[nodiscard]] bool prepareMetadata(const std::string& directory, const Metadata& metadata, PreparedFileWrite* write,
                                   TNErrorRef* error, AtomicWriteFlush flush = AtomicWriteFlush::Flush);
[[nodiscard]] bool commitMetadata(const std::string& directory, PreparedFileWrite* write, TNErrorRef* error);
// Puts the metadata of the container at directory on disk; *written (when
// given) gets the file's status, so that a caller can tell a later rewrite
// (each write makes a new file) from the file it flushed.
[[nodiscard]] bool flushMetadata(const std::string& directory, TNErrorRef* error, struct stat* written = nullptr);

// Error 21 when no live container has the identifier.
[[nodiscard]] bool readPointer(HDMContainerClass containerClass, const std::string& identifier,
                               Pointer* out, TNErrorRef* error);
[[nodiscard]] bool writePointer(HDMContainerClass containerClass, const Pointer& pointer, TNErrorRef* error);
// The record written and flushed under a temporary name, for a commit() that
// needs no more than a rename: the slow part of a publish can then run
// before the store lock is taken.
[[nodiscard]] bool preparePointer(HDMContainerClass containerClass, const Pointer& pointer, PreparedFileWrite* write,
                                  TNErrorRef* error);
[[nodiscard]] bool removePointer(HDMContainerClass containerClass, const std::string& identifier,
                                 TNErrorRef* error);
// Every pointer of the class; unreadable ones are skipped.
std::vector<Pointer> allPointers(HDMContainerClass containerClass);

// The directory of the live container a pointer names. A pointer whose
// directory went missing (a regeneration that stopped half-way) is mended
// from the metadata of the class's directories. metadata (may be null) gets
// the container's metadata as read to find it.
std::optional<std::string> resolvePointer(HDMContainerClass containerClass, const Pointer& pointer,
                                          TNErrorRef* error, Metadata* metadata = nullptr);

// This process as owner: its id and start time.
int64_t currentPID();
uint64_t currentStartTime();
bool ownerIsAlive(int64_t pid, uint64_t startTime);
// The trash entry name for a container directory, owned by this process.
std::string trashEntryName(const std::string& directoryName);
// The name in the temporary area under which this process makes a new
// temporary container before it gives it the container's own name: the
// owner is in the name, so that a sweep, which may come while no lock keeps
// it out and before the metadata is written, keeps it while the owner lives.
std::string stagingEntryName(const std::string& containerID);
bool isStagingEntryName(const std::string& name);
// Whether an entry of a temporary area belongs to a living owner: a staging
// entry by its name, a container by its metadata, which metadata (may be
// null) then gets.
bool temporaryEntryIsOwned(const std::string& temporaryDirectory, const std::string& name, Metadata* metadata);

// The standard subdirectories of a class.
std::vector<std::string> defaultStructure(HDMContainerClass containerClass);
[[nodiscard]] bool makeDefaultStructure(const std::string& directory, HDMContainerClass containerClass,
                                        TNErrorRef* error);
// Whether every standard subdirectory is there, a directory of its own (no
// link); looks only, relative to the container's descriptor.
bool hasDefaultStructure(const std::string& directory, HDMContainerClass containerClass);

// A live container as a sweep found it.
struct LiveContainer {
  Pointer pointer;
  std::string path;
  Metadata metadata;
};

// Removes what nothing refers to any more: temporary containers (and ones
// being made) whose owner is gone, unnamed directories in the live area and
// trash of dead processes.
// With live (and not temporariesOnly) it also answers every live container of
// the class it found, valid while the lock stays held.
enum class SweepMode {
  Sweep,      // with the exclusive lock held
  CheckOnly,  // with the lock held shared: changes nothing, stops at the first thing to do
};
// With Sweep: true. With CheckOnly: true when a sweep would have nothing to
// do, and then live is complete; false as soon as it would.
bool sweepClass(HDMContainerClass containerClass, bool temporariesOnly, std::vector<LiveContainer>* live = nullptr,
                SweepMode mode = SweepMode::Sweep);

// Bytes on disk of a tree (links not followed, hard links counted once, the
// metadata file left out).
[[nodiscard]] bool treeUsage(const std::string& path, uint64_t* out, TNErrorRef* error);

// The handle's state, for the manager and the container operations.
struct HandleState {
  std::string path;
  bool temporary = false;
};

}  // namespace hdm

// Gives the manager's files the fields of a handle.
struct HDMContainerAccess {
  static std::shared_ptr<HDMContainer> make(const hdm::Metadata& metadata, const std::string& path,
                                            bool temporary);
  // As make, for a live container just looked up or listed with the lock
  // held: the handle keeps the values read for takeInfoReadAtLookup.
  static std::shared_ptr<HDMContainer> makeFound(const hdm::Metadata& metadata, const std::string& path);
  static hdm::HandleState state(const HDMContainer& container);
  static void setState(HDMContainer& container, const hdm::HandleState& state);
  // Finds where the container is now (it may have been moved by another
  // process), refreshing the handle; error 21 when it is gone. metadata (may
  // be null) gets the container's metadata as read to find it. Call with the
  // lock held.
  [[nodiscard]] static bool locate(HDMContainer& container, std::string* path, TNErrorRef* error,
                                   hdm::Metadata* metadata = nullptr);
  // Detaches a container (it stops existing) and answers its trash path for
  // the later removal. Call with the exclusive lock held.
  [[nodiscard]] static bool detach(HDMContainer& container, std::string* trashPath, TNErrorRef* error);
};
