// File operations of the helper on paths that other users can change: every
// path is resolved one component at a time by descriptor, never through a
// symbolic link, so that a link planted in a user's directory cannot turn a
// move, removal or ownership change by root onto another item.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"

// A move-only owner of a descriptor.
class TNHDescriptor {
 public:
  TNHDescriptor() = default;
  explicit TNHDescriptor(int fd) : fd_(fd) {}
  ~TNHDescriptor();
  TNHDescriptor(TNHDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TNHDescriptor& operator=(TNHDescriptor&& other) noexcept;
  TNHDescriptor(const TNHDescriptor&) = delete;
  TNHDescriptor& operator=(const TNHDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The item's parent directory, held open, and the item's own name in it.
struct TNHParentAndName {
  TNHDescriptor parent;
  std::string name;
  // "/proc/self/fd/<parent>/<name>": the same item, for calls that take a path.
  std::string heldPath() const;
};

// Opens the directory at an absolute path (O_PATH) without following a link at
// any component; a component that is a link fails with ELOOP, ".." with EINVAL.
[[nodiscard]] TNHDescriptor TNHOpenDirectoryNoFollow(const std::string& path, int* err);
// The parent of an absolute path, opened as above, and its last component
// (never empty, ".", ".." or "/"); false and an errno in *err otherwise.
[[nodiscard]] bool TNHOpenParentNoFollow(const std::string& path, TNHParentAndName* out, int* err);

// Moves from to to (which must not exist), resolving from's parents without
// following links; a rename, or a copy then removal across file systems. A
// missing source is success when ifExists is set. POSIX-domain errors.
enum class TNHMissingSource { IsError, IsFine };
[[nodiscard]] bool TNHMoveItemNoFollow(const URL& from, const URL& to, TNHMissingSource missing,
                                       TNErrorRef* error);
// Removes the item and everything below it, resolving its parents without
// following links. A missing item is success.
[[nodiscard]] bool TNHRemoveItemNoFollow(const URL& url, TNErrorRef* error);

// Makes the directory (and missing parents) when it does not exist, and then
// gives the directory itself to uid:gid. False (logged) when it cannot.
bool TNHEnsureDirectoryOwnedBy(const URL& directory, uint32_t uid, uint32_t gid, const char* function);
// Makes the directory (and missing parents, root's) when it does not exist,
// and gives the directory itself, reached without following a link, the
// owner uid:gid and the mode (permission bits and sticky bit) when it has
// others. False (logged) when it cannot.
bool TNHEnsureDirectoryShape(const URL& directory, uint32_t uid, uint32_t gid, mode_t mode, const char* function);

// Whether the user uid may add and remove entries in the directory held by
// dirFd (write and search permission), as the kernel judges it for that user
// with the groups the user database gives it (none for an unknown user);
// false with an errno in *err otherwise.
[[nodiscard]] bool TNHUserMayChangeDirectory(int dirFd, uint32_t uid, int* err);
