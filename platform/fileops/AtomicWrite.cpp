// The atomic write: temporary file beside the target, write, mode, fsync, rename.
#include "platform/fileops/AtomicWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/Format.h"

namespace {

// Writes fill a temporary file, and the target changes only in the final rename, after mode, flush
// and close have succeeded. A failing step saves errno before it cleans up, removes the temporary
// file and reports through this helper, which names the target and not the temporary file.
TNErrorRef posixError(int err, const char* call, const std::string& path) {
  return TNError::posix(err, TNFormat("%s(%s): %s", call, path, strerror(err)));
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const void* bytes, size_t size, mode_t mode, TNErrorRef* error) {
  std::string dir = ".";
  std::string base = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  // Same directory, because rename cannot cross file systems: "a/b" gives "a/.b.XXXXXX", "b" gives
  // "./.b.XXXXXX" and "/b" gives "/.b.XXXXXX".
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  // mkostemp writes the chosen name into this buffer, and the later unlink and rename read it from
  // there.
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
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600; fchmod sets the requested mode without the umask.
  if (fchmod(fd, mode) != 0) return fail("fchmod");
  // Flushed before the rename, so that after a system crash the path does not name a file whose
  // data never reached the disk.
  if (fsync(fd) != 0) return fail("fsync");
  // Does not use fail, which would close the descriptor a second time.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.data());
    TNSetError(error, posixError(err, "close", path));
    return false;
  }
  if (rename(tmpl.data(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmpl.data());
    TNSetError(error, posixError(err, "rename", path));
    return false;
  }
  return true;
}
