// Deep directory chains for the tests of tree walks: made and looked into by
// descriptor (their paths are far longer than a path may be), and a lowered
// descriptor limit that shows a walk holds only a few of them.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>

namespace deeptree {

// How deep the chains of these tests go.
inline constexpr size_t kDeepLevels = 5000;

// Descriptors open in this process now.
inline size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// The process's descriptor limit lowered, for one scope, to what is open now
// plus a few: far fewer than the levels of a deep chain.
class ScopedFewDescriptors {
 public:
  explicit ScopedFewDescriptors(size_t spare = 32) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(openDescriptors() + spare, saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedFewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedFewDescriptors(const ScopedFewDescriptors&) = delete;
  ScopedFewDescriptors& operator=(const ScopedFewDescriptors&) = delete;

 private:
  struct rlimit saved_ {};
};

// What a chain holds, in bytes allocated.
struct DeepTree {
  uint64_t fileBytes = 0;       // the files
  uint64_t directoryBytes = 0;  // the directories below the top one
  size_t levels = 0;
};

// Below dir: "d/d/.../d", levels directories deep, each holding a file "f"
// with a few bytes. false when a step failed.
inline bool MakeDeepTree(const std::string& dir, size_t levels, DeepTree* made) {
  *made = DeepTree();
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (size_t i = 0; i < levels; ++i) {
    struct stat st {};
    int next = -1;
    if (mkdirat(fd, "d", 0755) == 0) next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    if (next < 0 || fstat(next, &st) != 0) return false;
    fd = next;
    made->directoryBytes += static_cast<uint64_t>(st.st_blocks) * 512;
    int file = openat(fd, "f", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    bool written = file >= 0 && write(file, "deep", 4) == 4 && fstat(file, &st) == 0;
    if (file >= 0) close(file);
    if (!written) {
      close(fd);
      return false;
    }
    made->fileBytes += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  close(fd);
  made->levels = levels;
  return true;
}

// The directory levels "d" below dir, opened one step at a time; -1 when a
// step is missing or is not a directory of its own.
inline int OpenAtDepth(const std::string& dir, size_t levels) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < levels; ++i) {
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace deeptree
