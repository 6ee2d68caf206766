// The disk-usage measure of the helper's file manager.
#include "helper/TNHFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "helper/TNHFileSupport.h"
#include "platform/log/Syslane.h"

namespace {

// Measures how many bytes a directory tree has allocated on disk. The URL entry point opens the
// root and hands its descriptor to the walk, which keeps a queue of directories and lists them one
// at a time. Each queued directory is remembered by its names below the root and reopened from
// there, so waiting directories hold no descriptors. Failures are logged and skipped, so the
// result is the sum of what could be read.
constexpr const char* kFunction = "-[TNFileManager diskUsageForURL:]";

// A directory still to be read: its names below the measured root, and how
// the log names it.
struct PendingDirectory {
  std::vector<std::string> components;
  std::string path;
  std::string parentPath;  // empty for the root
  std::string name;
};

// Opens the directory below root by its components, each opened without
// following a link; -1 with errno otherwise.
int openBelow(int root, const std::vector<std::string>& components) {
  // Opening "." gives a new open file with its own read position, so listing the root does not
  // move the caller's descriptor. With no components this is the directory returned.
  TNHDescriptor current(openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : components) {
    if (!current.valid()) return -1;
    current = TNHDescriptor(openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!current.valid()) return -1;
  // current closes its descriptor on return, so the caller gets a duplicate that it must close.
  int fd = dup(current.get());
  return fd;
}

}  // namespace

std::shared_ptr<TNHFileManager> TNHFileManager::defaultManager() {
  static std::shared_ptr<TNHFileManager> instance = std::make_shared<TNHFileManager>();
  return instance;
}

uint64_t TNHFileManager::diskUsageForURL(const URL& url) const {
  if (url.empty()) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to get path to url %@", url);
    return 0;
  }
  // O_NOFOLLOW covers the last component only; links earlier in the path are followed as usual.
  TNHDescriptor root(open(url.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to open directory %@ : %s", url.path(), strerror(errno));
    return 0;
  }
  return diskUsageOfDirectory(root.get(), url.path());
}

uint64_t TNHFileManager::diskUsageOfDirectory(int directoryFd, const std::string& path) const {
  uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> counted;
  std::deque<PendingDirectory> work;
  work.push_back({{}, path, "", ""});
  while (!work.empty()) {
    PendingDirectory directory = std::move(work.front());
    work.pop_front();
    int fd = openBelow(directoryFd, directory.components);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!listing) {
      // errno is saved first because close and the logging may overwrite it.
      int err = errno;
      if (fd >= 0) close(fd);
      TNLog(kSyslaneLevelError, kFunction, "Failed to open directory %@ : %s", directory.path, strerror(err));
      continue;
    }
    uint64_t index = 0;
    for (;;) {
      // readdir returns null both at the end and on an error; only a cleared errno tells the two
      // apart.
      errno = 0;
      struct dirent* entry = readdir(listing);
      if (!entry) {
        if (errno != 0)
          TNLog(kSyslaneLevelError, kFunction, "getattrlistbulk on entry %llu in %@ returned error %s",
                static_cast<unsigned long long>(index), directory.path, strerror(errno));
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      uint64_t number = index++;
      struct stat st {};
      if (fstatat(dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        TNLog(kSyslaneLevelError, kFunction, "Got error %s while processing entry %llu in %@", strerror(errno),
              static_cast<unsigned long long>(number), directory.path);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        PendingDirectory child{directory.components, directory.path + "/" + name, directory.path, name};
        child.components.push_back(name);
        work.push_back(std::move(child));
        continue;
      }
      // st_blocks counts units of 512 bytes, so 8 blocks give 4096. A sparse file therefore counts
      // what it occupies, not its length.
      uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
      // Only files with several links need remembering. A file of 8 blocks with two names in the
      // tree adds 4096 once, and the second insert fails and skips it.
      if (st.st_nlink != 1) {
        if (!counted.insert({st.st_dev, st.st_ino}).second) {
          TNLog(kSyslaneLevelDebug, kFunction, "Skipping hardlinked file at %@/%s", directory.path, name.c_str());
          continue;
        }
      }
      total += bytes;
    }
    // Also closes fd, which fdopendir took over.
    closedir(listing);
    if (index == 0 && !directory.parentPath.empty())
      TNLog(kSyslaneLevelDebug, kFunction, "skipping empty directory at %@/%s", directory.parentPath,
            directory.name.c_str());
  }
  return total;
}
