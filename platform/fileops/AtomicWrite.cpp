// The atomic write: temporary file beside the target, write, mode, fsync, rename; also in
// two steps (prepared, then committed) and the flush of a file written without one.
#include "platform/fileops/AtomicWrite.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/foundation/Format.h"

namespace {

// Writes fill a temporary file, and the target changes only in the final rename, after mode, flush
// and close have succeeded. A failing step saves errno before it cleans up, removes the temporary
// file and reports through this helper, which names the target and not the temporary file.
TNErrorRef posixError(int err, const char* call, const std::string& path) {
  return TNError::posix(err, TNFormat("%s(%s): %s", call, path, strerror(err)));
}

}  // namespace

PreparedFileWrite::~PreparedFileWrite() {
  discardTemporary();
  releaseReplaced();
}

void PreparedFileWrite::releaseReplaced() {
  if (replaced_ >= 0) close(replaced_);
  replaced_ = -1;
}

void PreparedFileWrite::discardTemporary() {
  if (directory_ < 0) return;
  if (!temporary_.empty()) unlinkat(directory_, temporary_.c_str(), 0);
  close(directory_);
  directory_ = -1;
  temporary_.clear();
}

namespace {

// The temporary file's name beside base: "." base "." and six letters or digits.
std::string temporaryNameFor(const std::string& base) {
  static const char kCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  unsigned char random[6];
  if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
    // Without the kernel's random bytes the names still differ within the
    // process, and the exclusive creation below refuses one that is taken.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mixed = uint64_t(now.tv_nsec) ^ (uint64_t(getpid()) << 20) ^ (++counter * 0x9E3779B97F4A7C15ull);
    for (unsigned char& r : random) {
      r = static_cast<unsigned char>(mixed);
      mixed >>= 8;
    }
  }
  std::string name = "." + base + ".";
  for (unsigned char r : random) name += kCharacters[r % (sizeof kCharacters - 1)];
  return name;
}

}  // namespace

bool PreparedFileWrite::prepare(const std::string& path, const void* bytes, size_t size, mode_t mode,
                                TNErrorRef* error, AtomicWriteFlush flush) {
  discardTemporary();
  std::string dir = ".";
  std::string base = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  // The temporary file is reached through its directory, wherever that goes
  // meanwhile: a write dropped after the directory moved (a container made
  // live, say) is removed from where the directory is now, not looked for
  // where it was.
  int directory = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    TNSetError(error, posixError(errno, "mkostemp", path));
    return false;
  }
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = temporaryNameFor(base);
    fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    close(directory);
    TNSetError(error, posixError(err, "mkostemp", path));
    return false;
  }
  auto fail = [&](const char* call) {
    int err = errno;
    close(fd);
    unlinkat(directory, name.c_str(), 0);
    close(directory);
    TNSetError(error, posixError(err, call, path));
    return false;
  };
  const auto* data = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0) return fail("fchmod");
  if (flush == AtomicWriteFlush::Flush && fsync(fd) != 0) return fail("fsync");
  int closed = close(fd);
  fd = -1;
  if (closed != 0) {
    int err = errno;
    unlinkat(directory, name.c_str(), 0);
    close(directory);
    TNSetError(error, posixError(err, "close", path));
    return false;
  }
  path_ = path;
  target_ = base;
  temporary_ = name;
  directory_ = directory;
  return true;
}

bool PreparedFileWrite::commit(TNErrorRef* error) {
  if (temporary_.empty()) {
    TNSetError(error, posixError(EINVAL, "rename", path_));
    return false;
  }
  releaseReplaced();
  // Only held, never read or written: a path descriptor, whatever the item is.
  replaced_ = openat(directory_, target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (renameat(directory_, temporary_.c_str(), directory_, target_.c_str()) != 0) {
    int err = errno;
    discardTemporary();
    TNSetError(error, posixError(err, "rename", path_));
    return false;
  }
  temporary_.clear();
  discardTemporary();
  return true;
}

bool WriteFileAtomically(const std::string& path, const void* bytes, size_t size, mode_t mode, TNErrorRef* error,
                         AtomicWriteFlush flush) {
  PreparedFileWrite write;
  return write.prepare(path, bytes, size, mode, error, flush) && write.commit(error);
}

bool FileIdentityAt(const std::string& path, FileIdentity* out) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    *out = FileIdentity();
    return true;
  }
  *out = FileIdentity{true, st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      st.st_size};
  return true;
}

bool FlushFileAt(const std::string& path, TNErrorRef* error) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    TNSetError(error, posixError(errno, "open", path));
    return false;
  }
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    TNSetError(error, posixError(err, "fsync", path));
    return false;
  }
  close(fd);
  return true;
}
