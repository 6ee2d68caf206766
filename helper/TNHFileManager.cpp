// The disk-usage measure of the helper's file manager.
#include "helper/TNHFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "helper/TNHFileSupport.h"
#include "platform/fileops/FileTreeWalk.h"
#include "platform/log/Syslane.h"

namespace {

// Measures how many bytes a directory tree has allocated on disk. The URL entry point opens the
// root and hands its descriptor to the walk, which keeps a queue of directories and lists them one
// at a time. Each queued directory is remembered by its names below the root and reopened from
// there, so waiting directories hold no descriptors. Failures are logged and skipped, so the
// result is the sum of what could be read.
constexpr const char* kFunction = "-[TNFileManager diskUsageForURL:]";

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
  // Entries handled so far in each directory of the path being walked.
  std::vector<uint64_t> handled;
  auto parentPathOf = [](const FileTreeEntry& entry) {
    std::string parent = entry.path.substr(0, entry.path.size() - strlen(entry.name));
    if (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent;
  };
  int walked = FileTreeWalkAt(directoryFd, ".", path, FileTreeWalkOptions(), [&](const FileTreeEntry& entry) {
    // The number of this entry in its directory, counting from 0.
    uint64_t number = 0;
    if (entry.level > 0 && entry.kind != FileTreeEntry::Kind::DirectoryPostorder &&
        !(entry.kind == FileTreeEntry::Kind::DirectoryUnreadable && entry.fd >= 0))
      number = handled[entry.level - 1]++;
    switch (entry.kind) {
      case FileTreeEntry::Kind::DirectoryPreorder:
        if (handled.size() <= entry.level) handled.resize(entry.level + 1);
        handled[entry.level] = 0;
        break;
      case FileTreeEntry::Kind::DirectoryPostorder:
        if (entry.level > 0 && handled[entry.level] == 0)
          TNLog(kSyslaneLevelDebug, kFunction, "skipping empty directory at %@/%s", parentPathOf(entry), entry.name);
        break;
      case FileTreeEntry::Kind::DirectoryUnreadable:
        if (entry.fd < 0) {
          TNLog(kSyslaneLevelError, kFunction, "Failed to open directory %@ : %s", entry.path, strerror(entry.error));
        } else {
          TNLog(kSyslaneLevelError, kFunction, "getattrlistbulk on entry %llu in %@ returned error %s",
                static_cast<unsigned long long>(handled[entry.level]), entry.path, strerror(entry.error));
        }
        break;
      case FileTreeEntry::Kind::Unexaminable:
        TNLog(kSyslaneLevelError, kFunction, "Got error %s while processing entry %llu in %@", strerror(entry.error),
              static_cast<unsigned long long>(number), parentPathOf(entry));
        break;
      case FileTreeEntry::Kind::NonDirectory: {
        const struct stat& st = entry.status;
        if (st.st_nlink != 1 && !counted.insert({st.st_dev, st.st_ino}).second) {
          TNLog(kSyslaneLevelDebug, kFunction, "Skipping hardlinked file at %@/%s", parentPathOf(entry), entry.name);
          break;
        }
        total += static_cast<uint64_t>(st.st_blocks) * 512;
        break;
      }
    }
    return FileTreeAction::Continue;
  });
  if (walked != 0) TNLog(kSyslaneLevelError, kFunction, "Failed to open directory %@ : %s", path, strerror(errno));
  return total;
}
