// The bounded file-tree walk: an explicit stack of levels, each a few words
// and a name, over a chain of directory descriptors of which only the deepest
// few stay open. A directory's listing is resumed from where it stopped: by
// the listing's own offset, or in name order by the last name handed out.
#include "platform/fileops/FileTreeWalk.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

// --- The chain of held directories.

HeldDirectoryChain::HeldDirectoryChain(size_t held) : held_(held == 0 ? 1 : held) {}

HeldDirectoryChain::~HeldDirectoryChain() {
  for (Held& held : chain_) release(held);
}

void HeldDirectoryChain::release(Held& held) {
  if (held.fd >= 0 && held.owned) close(held.fd);
  held.fd = -1;
}

long HeldDirectoryChain::push(int fd, Ownership ownership, const struct stat* known) {
  struct stat st {};
  if (known) {
    st = *known;
  } else if (fstat(fd, &st) != 0) {
    int err = errno;
    if (ownership == Ownership::Owned) close(fd);
    errno = err;
    return -2;
  }
  chain_.push_back(Held{fd, st.st_dev, st.st_ino, ownership == Ownership::Owned});
  // The first directory and the last held_ stay open.
  if (chain_.size() > held_ + 1) {
    size_t dropped = chain_.size() - 1 - held_;
    if (chain_[dropped].owned) {
      release(chain_[dropped]);
      return static_cast<long>(dropped);
    }
  }
  return -1;
}

bool HeldDirectoryChain::reopenPrevious() {
  if (chain_.size() < 2) return true;
  Held& previous = chain_[chain_.size() - 2];
  if (previous.fd >= 0) return true;
  int fd = openat(chain_.back().fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_dev != previous.device || st.st_ino != previous.inode) {
    // Moved away meanwhile: what lies above now is some other directory.
    close(fd);
    errno = ESTALE;
    return false;
  }
  previous.fd = fd;
  return true;
}

bool HeldDirectoryChain::pop() {
  if (chain_.empty()) return true;
  bool reopened = reopenPrevious();
  int err = errno;
  release(chain_.back());
  chain_.pop_back();
  errno = err;
  return reopened;
}

// --- The walk.

namespace {

constexpr size_t kListingBytes = 32 * 1024;
// The most of a listing kept for a directory while the walk is below it.
constexpr size_t kKeptListingBytes = 512;
// Names of one directory kept at a time in name order: a larger directory is
// listed again for each further batch.
constexpr size_t kBatchNames = 1024;

bool isDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

struct Level {
  size_t pathLength = 0;  // of path_ up to this directory
  std::string name;       // in its parent
  bool readContents = true;
  // Without name order: the listing offset of the next entry.
  off_t resume = 0;
  // In name order: the last name handed out and the batch after it.
  bool started = false;
  std::string last;
  std::vector<std::string> batch;
  size_t next = 0;
  bool batchLoaded = false;
  bool batchIsLast = false;
  // The directory's descriptor is where the listing goes on: at its start as
  // opened, or after the part read last (whose rest, when small, is kept).
  bool positioned = true;
  std::vector<char> kept;
};

class Walk {
 public:
  Walk(const FileTreeWalkOptions& options, const FileTreeVisitor& visit)
      : options_(options), visit_(visit), buffer_(kListingBytes) {}

  int run(int directoryFD, const std::string& name, const std::string& shownPath);

 private:
  enum class Next { Name, End, Failed };

  FileTreeAction give(FileTreeEntry::Kind kind, int parentFD, const char* name, int fd, const struct stat* st,
                      int error, size_t level) {
    struct stat status {};
    if (st) status = *st;
    FileTreeEntry entry{kind, parentFD, name, fd, status, error, level, path_};
    return visit_(entry);
  }

  void appendName(const std::string& name) {
    if (path_.empty() || path_.back() != '/') path_ += '/';
    path_ += name;
  }

  Next nextName(size_t index, std::string* name, int* err);
  Next nextUnordered(size_t index, std::string* name, int* err);
  Next nextInNameOrder(size_t index, std::string* name, int* err);
  bool loadBatch(size_t index, int* err);
  // Pushes the opened directory as the next level; false when the visitor
  // stopped the walk or the directory could not be held.
  bool enter(int fd, const struct stat& st, const std::string& name, size_t level, int parentFD);
  // The post-order entry of the deepest level, then its removal; -1 when the
  // walk cannot go on, 1 when the visitor stopped it, 0 otherwise.
  int leave();

  FileTreeWalkOptions options_;
  const FileTreeVisitor& visit_;
  HeldDirectoryChain chain_;
  std::vector<Level> levels_;
  std::string path_;
  int rootParent_ = AT_FDCWD;
  dev_t rootDevice_ = 0;
  bool stopped_ = false;
  int failure_ = 0;
  // The listing read last, and whose it is.
  std::vector<char> buffer_;
  size_t bufferLevel_ = SIZE_MAX;
  ssize_t bufferLength_ = 0;
  ssize_t bufferAt_ = 0;
};

Walk::Next Walk::nextName(size_t index, std::string* name, int* err) {
  return options_.nameOrder ? nextInNameOrder(index, name, err) : nextUnordered(index, name, err);
}

Walk::Next Walk::nextUnordered(size_t index, std::string* name, int* err) {
  Level& level = levels_[index];
  int fd = chain_.at(index);
  if (bufferLevel_ != index) {
    if (!level.kept.empty()) {
      std::copy(level.kept.begin(), level.kept.end(), buffer_.begin());
      bufferLength_ = static_cast<ssize_t>(level.kept.size());
      level.kept.clear();
    } else {
      if (!level.positioned && lseek(fd, level.resume, SEEK_SET) < 0) {
        *err = errno;
        return Next::Failed;
      }
      bufferLength_ = 0;
    }
    level.positioned = true;
    bufferLevel_ = index;
    bufferAt_ = 0;
  }
  for (;;) {
    if (bufferAt_ >= bufferLength_) {
      ssize_t n;
      do {
        n = getdents64(fd, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        *err = errno;
        bufferLevel_ = SIZE_MAX;
        return Next::Failed;
      }
      if (n == 0) return Next::End;
      bufferLength_ = n;
      bufferAt_ = 0;
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + bufferAt_);
    bufferAt_ += entry->d_reclen;
    level.resume = entry->d_off;
    if (isDot(entry->d_name)) continue;
    *name = entry->d_name;
    return Next::Name;
  }
}

bool Walk::loadBatch(size_t index, int* err) {
  Level& level = levels_[index];
  int fd = chain_.at(index);
  if (lseek(fd, 0, SEEK_SET) < 0) {
    *err = errno;
    return false;
  }
  bufferLevel_ = SIZE_MAX;
  // The kBatchNames smallest names after the last one, largest on top.
  std::priority_queue<std::string> smallest;
  size_t after = 0;
  for (;;) {
    ssize_t n;
    do {
      n = getdents64(fd, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + at);
      at += entry->d_reclen;
      if (isDot(entry->d_name)) continue;
      if (level.started && strcmp(entry->d_name, level.last.c_str()) <= 0) continue;
      ++after;
      if (smallest.size() < kBatchNames) {
        smallest.emplace(entry->d_name);
      } else if (strcmp(entry->d_name, smallest.top().c_str()) < 0) {
        smallest.pop();
        smallest.emplace(entry->d_name);
      }
    }
  }
  level.batch.clear();
  level.batch.reserve(smallest.size());
  while (!smallest.empty()) {
    level.batch.push_back(smallest.top());
    smallest.pop();
  }
  std::reverse(level.batch.begin(), level.batch.end());
  level.next = 0;
  level.batchLoaded = true;
  level.batchIsLast = after <= kBatchNames;
  return true;
}

Walk::Next Walk::nextInNameOrder(size_t index, std::string* name, int* err) {
  Level& level = levels_[index];
  if (!level.batchLoaded || (level.next >= level.batch.size() && !level.batchIsLast)) {
    if (!loadBatch(index, err)) return Next::Failed;
  }
  if (level.next >= level.batch.size()) return Next::End;
  *name = std::move(level.batch[level.next++]);
  level.last = *name;
  level.started = true;
  return Next::Name;
}

bool Walk::enter(int fd, const struct stat& st, const std::string& name, size_t level, int parentFD) {
  if (bufferLevel_ != SIZE_MAX && bufferLevel_ >= level) bufferLevel_ = SIZE_MAX;
  if (bufferLevel_ != SIZE_MAX) {
    // The listing read last goes; its directory finds its place again, from
    // what is kept of it or by seeking back.
    Level& parent = levels_[bufferLevel_];
    const size_t rest = static_cast<size_t>(bufferLength_ - bufferAt_);
    if (options_.keepSmallListings && rest <= kKeptListingBytes) {
      parent.kept.assign(buffer_.begin() + bufferAt_, buffer_.begin() + bufferLength_);
    } else {
      parent.positioned = false;
    }
    bufferLevel_ = SIZE_MAX;
  }
  long dropped = chain_.push(fd, HeldDirectoryChain::Ownership::Owned, &st);
  if (dropped == -2) {
    failure_ = errno;
    return false;
  }
  if (dropped >= 0) {
    // Out of the held window: only its place in the listing is kept.
    Level& far = levels_[static_cast<size_t>(dropped)];
    std::vector<std::string>().swap(far.batch);
    far.batchLoaded = false;
    // Opened again later, at the start of its listing.
    std::vector<char>().swap(far.kept);
    far.positioned = false;
    if (bufferLevel_ == static_cast<size_t>(dropped)) bufferLevel_ = SIZE_MAX;
  }
  Level entered;
  entered.pathLength = path_.size();
  entered.name = name;
  levels_.push_back(std::move(entered));
  Level& self = levels_.back();
  FileTreeAction action =
      give(FileTreeEntry::Kind::DirectoryPreorder, parentFD, self.name.c_str(), chain_.last(), &st, 0, level);
  if (action == FileTreeAction::Stop) {
    stopped_ = true;
    return false;
  }
  if (action == FileTreeAction::SkipContents || (options_.sameDevice && st.st_dev != rootDevice_))
    self.readContents = false;
  return true;
}

int Walk::leave() {
  size_t index = levels_.size() - 1;
  Level& level = levels_[index];
  path_.resize(level.pathLength);
  int parentFD = rootParent_;
  if (index > 0) {
    if (!chain_.reopenPrevious()) {
      failure_ = errno;
      return -1;
    }
    parentFD = chain_.at(index - 1);
  }
  struct stat st {};
  int fd = chain_.last();
  if (options_.postorderStatus) (void)fstat(fd, &st);  // a held directory can always be examined
  std::string name = std::move(level.name);
  FileTreeAction action = give(FileTreeEntry::Kind::DirectoryPostorder, parentFD, name.c_str(), fd, &st, 0, index);
  if (bufferLevel_ == index) bufferLevel_ = SIZE_MAX;
  (void)chain_.pop();  // the one before is already held
  levels_.pop_back();
  if (!levels_.empty()) path_.resize(levels_.back().pathLength);
  if (action == FileTreeAction::Stop) {
    stopped_ = true;
    return 1;
  }
  return 0;
}

int Walk::run(int directoryFD, const std::string& name, const std::string& shownPath) {
  rootParent_ = directoryFD;
  path_ = shownPath;
  struct stat st {};
  if (fstatat(directoryFD, name.c_str(), &st, options_.followRoot ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    (void)give(FileTreeEntry::Kind::NonDirectory, directoryFD, name.c_str(), -1, &st, 0, 0);
    return 0;
  }
  int fd = openat(directoryFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options_.followRoot ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    (void)give(FileTreeEntry::Kind::DirectoryUnreadable, directoryFD, name.c_str(), -1, &st, errno, 0);
    return 0;
  }
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  rootDevice_ = st.st_dev;
  if (!enter(fd, st, name, 0, directoryFD)) {
    if (stopped_) return 0;
    errno = failure_;
    return -1;
  }

  std::string entryName;
  while (!levels_.empty()) {
    size_t index = levels_.size() - 1;
    int err = 0;
    Next next = levels_[index].readContents ? nextName(index, &entryName, &err) : Next::End;
    if (next == Next::Failed) {
      struct stat dirStatus {};
      (void)fstat(chain_.last(), &dirStatus);
      int parentFD = index == 0 ? rootParent_ : chain_.at(index - 1);
      if (index > 0 && parentFD < 0) {
        if (!chain_.reopenPrevious()) return -1;
        parentFD = chain_.at(index - 1);
      }
      if (give(FileTreeEntry::Kind::DirectoryUnreadable, parentFD, levels_[index].name.c_str(), chain_.last(),
               &dirStatus, err, index) == FileTreeAction::Stop)
        return 0;
      levels_[index].readContents = false;
      next = Next::End;
    }
    if (next == Next::End) {
      int left = leave();
      if (left < 0) {
        errno = failure_;
        return -1;
      }
      if (left > 0) return 0;
      continue;
    }
    path_.resize(levels_[index].pathLength);
    appendName(entryName);
    int directory = chain_.last();
    struct stat child {};
    if (fstatat(directory, entryName.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
      if (give(FileTreeEntry::Kind::Unexaminable, directory, entryName.c_str(), -1, nullptr, errno, index + 1) ==
          FileTreeAction::Stop)
        return 0;
      continue;
    }
    if (!S_ISDIR(child.st_mode)) {
      if (give(FileTreeEntry::Kind::NonDirectory, directory, entryName.c_str(), -1, &child, 0, index + 1) ==
          FileTreeAction::Stop)
        return 0;
      continue;
    }
    int childFD = openat(directory, entryName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFD < 0) {
      if (give(FileTreeEntry::Kind::DirectoryUnreadable, directory, entryName.c_str(), -1, &child, errno,
               index + 1) == FileTreeAction::Stop)
        return 0;
      continue;
    }
    // What was opened is what the entry is now: its own status, not the name's.
    if (fstat(childFD, &child) != 0) {
      int statError = errno;
      close(childFD);
      if (give(FileTreeEntry::Kind::Unexaminable, directory, entryName.c_str(), -1, nullptr, statError,
               index + 1) == FileTreeAction::Stop)
        return 0;
      continue;
    }
    if (!enter(childFD, child, entryName, index + 1, directory)) {
      if (stopped_) return 0;
      errno = failure_;
      return -1;
    }
  }
  return 0;
}

}  // namespace

int FileTreeWalkAt(int directoryFD, const std::string& name, const std::string& shownPath,
                   const FileTreeWalkOptions& options, const FileTreeVisitor& visit) {
  Walk walk(options, visit);
  return walk.run(directoryFD, name, shownPath);
}

int FileTreeWalk(const std::string& path, const FileTreeWalkOptions& options, const FileTreeVisitor& visit) {
  return FileTreeWalkAt(AT_FDCWD, path, path, options, visit);
}
