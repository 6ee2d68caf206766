// Stands in for the platform's atomic data write: a file is written whole under a temporary name in its directory, flushed, and renamed over the path, so that a reader sees the old content or the new, never half of it.
// It does not do: data-protection classes, extended attributes or ownership of the new file; an item already at the path (a link too) is replaced, never written through.
// Failure: false with a POSIX-domain error naming the failing call and the path; the temporary file is removed and what was at the path stays.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/TNError.h"

// Whether the new content is on disk before the rename puts it in place.
// NoFlush is for a file that nothing relies on until a later step flushes it
// (FlushFileAt) before publishing it: a stop in between may leave the path
// empty, never half of an old and a new content.
enum class AtomicWriteFlush { Flush, NoFlush };

[[nodiscard]] bool WriteFileAtomically(const std::string& path, const void* bytes, size_t size, mode_t mode,
                                       TNErrorRef* error, AtomicWriteFlush flush = AtomicWriteFlush::Flush);

// The atomic write in two steps, so that the slow part can run outside a
// lock that only the switch needs: prepare() writes and flushes the content
// under the temporary name, commit() renames it over the path. A write
// prepared and never committed is removed when the object goes. The file a
// commit replaced is held until the object goes too, so that its release
// (the file system frees its blocks then) comes after a lock that the
// commit needed when the object outlives the lock.
class PreparedFileWrite {
 public:
  PreparedFileWrite() = default;
  ~PreparedFileWrite();
  PreparedFileWrite(const PreparedFileWrite&) = delete;
  PreparedFileWrite& operator=(const PreparedFileWrite&) = delete;

  [[nodiscard]] bool prepare(const std::string& path, const void* bytes, size_t size, mode_t mode, TNErrorRef* error,
                             AtomicWriteFlush flush = AtomicWriteFlush::Flush);
  [[nodiscard]] bool commit(TNErrorRef* error);

 private:
  void releaseReplaced();
  void discardTemporary();

  std::string path_;
  std::string target_;     // path_'s last component
  std::string temporary_;  // the prepared file's name in directory_; empty when nothing is prepared
  int directory_ = -1;     // the directory of both (O_PATH), while something is prepared
  int replaced_ = -1;      // the file the commit replaced (O_PATH), or -1
};

// A file's identity. A file that is only ever replaced by a rename, as the
// writes above replace it, has the same content while it keeps its
// identity: a writer that prepared new content from what it read without a
// lock commits it under the lock only while the file keeps that identity.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modifiedNanoseconds = 0;
  off_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at path (a link not followed); an absent file's
// is the empty one. False when the path cannot be examined.
[[nodiscard]] bool FileIdentityAt(const std::string& path, FileIdentity* out);

// Flushes the regular file at path (not followed when it is a link) to disk.
[[nodiscard]] bool FlushFileAt(const std::string& path, TNErrorRef* error);
