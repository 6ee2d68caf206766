// The atomic write: temporary file beside the target, write, mode, fsync, rename; also in
// two steps (prepared, then committed) and the flush of a file written without one.
#include "platform/fileops/AtomicWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/Format.h"

namespace {

TNErrorRef posixError(int err, const char* call, const std::string& path) {
  return TNError::posix(err, TNFormat("%s(%s): %s", call, path, strerror(err)));
}

}  // namespace

PreparedFileWrite::~PreparedFileWrite() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
  releaseReplaced();
}

void PreparedFileWrite::releaseReplaced() {
  if (replaced_ >= 0) close(replaced_);
  replaced_ = -1;
}

bool PreparedFileWrite::prepare(const std::string& path, const void* bytes, size_t size, mode_t mode,
                                TNErrorRef* error, AtomicWriteFlush flush) {
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
  std::string dir = ".";
  std::string base = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    TNSetError(error, posixError(errno, "mkostemp", path));
    return false;
  }
  auto fail = [&](const char* call) {
    int err = errno;
    close(fd);
    unlink(tmpl.data());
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
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.data());
    TNSetError(error, posixError(err, "close", path));
    return false;
  }
  path_ = path;
  temporary_ = tmpl.data();
  return true;
}

bool PreparedFileWrite::commit(TNErrorRef* error) {
  if (temporary_.empty()) {
    TNSetError(error, posixError(EINVAL, "rename", path_));
    return false;
  }
  releaseReplaced();
  // Only held, never read or written: a path descriptor, whatever the item is.
  replaced_ = open(path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    unlink(temporary_.c_str());
    temporary_.clear();
    TNSetError(error, posixError(err, "rename", path_));
    return false;
  }
  temporary_.clear();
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
