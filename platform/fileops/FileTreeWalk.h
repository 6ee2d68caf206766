// Stands in for the platform's file-tree walk, for trees that others fill: every entry once, directories before and after their contents, without recursion and with at most kFileTreeWalkHeldDirectories + 1 directory descriptors however deep the tree.
// It does not do: follow links below the root (nor the root unless asked), change the working directory, enter another device when asked not to (a mount point is then visited, not entered), or keep a whole listing: per level it keeps the directory's identity and its place in the listing, and in name order a batch of names only for the directories it holds open.
// Failure: an entry that cannot be examined, or a directory that cannot be opened or read, goes to the visitor as such; the walk fails (-1 with errno) only when the root cannot be examined or a directory it climbs back to is no longer where it was (ESTALE).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// How many directories below the first one a chain or a walk holds open at most.
inline constexpr size_t kFileTreeWalkHeldDirectories = 8;

struct FileTreeEntry {
  enum class Kind {
    DirectoryPreorder,    // a directory, held open, before its contents
    DirectoryPostorder,   // the same directory after its contents
    NonDirectory,         // any other item: file, link, device, FIFO, socket
    DirectoryUnreadable,  // a directory that could not be opened, or whose listing failed
    Unexaminable,         // an item whose status could not be read
  };
  Kind kind;
  int parentFD;             // the directory that holds the entry; for the root the caller's (AT_FDCWD)
  const char* name;         // the entry's name in parentFD; for the root its name as given
  int fd;                   // a directory held open for reading (pre- and post-order, and a failed listing); else -1
  struct stat status;       // every kind but Unexaminable
  int error;                // DirectoryUnreadable and Unexaminable: the error number
  size_t level;             // 0 for the root
  const std::string& path;  // the root's path followed by the names below it

  bool isDirectory() const {
    return kind == Kind::DirectoryPreorder || kind == Kind::DirectoryPostorder || kind == Kind::DirectoryUnreadable;
  }
};

enum class FileTreeAction {
  Continue,
  SkipContents,  // after a directory's pre-order entry: its contents are not read (its post-order entry still comes)
  Stop,          // the walk ends now; it still counts as run
};

struct FileTreeWalkOptions {
  bool nameOrder = false;   // each directory's entries in byte order of their names
  bool followRoot = false;  // a root that is a link is followed
  bool sameDevice = false;  // a directory on another device than the root is visited, not entered
  // For a walk that changes nothing: the rest of a small listing read before
  // the walk went down into a child is kept (a few hundred bytes, only while
  // the directory is held) and handed out when it comes back, instead of
  // being read again from the directory.
  bool keepSmallListings = false;
  // Whether a directory handed out after its contents comes with its status
  // as it is then (looked at again); without, that entry's status is empty.
  bool postorderStatus = true;
};

using FileTreeVisitor = std::function<FileTreeAction(const FileTreeEntry&)>;

// Walks the tree at path. 0 when the walk ran to its end or the visitor
// stopped it; -1 with errno when the root could not be examined or the walk
// could not climb back to a directory.
int FileTreeWalk(const std::string& path, const FileTreeWalkOptions& options, const FileTreeVisitor& visit);
// The same for name in the directory held at directoryFD (AT_FDCWD: the usual
// lookup); shownPath is the root's path in entries.
int FileTreeWalkAt(int directoryFD, const std::string& name, const std::string& shownPath,
                   const FileTreeWalkOptions& options, const FileTreeVisitor& visit);

// A chain of directories, each one right below the one before: the first and
// the last kFileTreeWalkHeldDirectories are held open, the others are opened
// again through ".." when the chain climbs back to them, and are checked to
// be the very directories they were. A copier keeps its destination in one.
class HeldDirectoryChain {
 public:
  explicit HeldDirectoryChain(size_t held = kFileTreeWalkHeldDirectories);
  ~HeldDirectoryChain();
  HeldDirectoryChain(const HeldDirectoryChain&) = delete;
  HeldDirectoryChain& operator=(const HeldDirectoryChain&) = delete;

  enum class Ownership { Owned, Borrowed };
  // Adds fd, a directory right below the last one (any directory when the
  // chain is empty); an owned fd is closed by the chain, also on failure.
  // Answers the index of the directory that was let go to keep the bound, or
  // -1 when none was; -2 with errno when fd cannot be examined. known (may
  // be null) is fd's own status when the caller has just taken it.
  long push(int fd, Ownership ownership = Ownership::Owned, const struct stat* known = nullptr);
  // Holds the directory before the last one open again; false with errno
  // (ESTALE when it is no longer where it was).
  [[nodiscard]] bool reopenPrevious();
  // Drops the last directory; the one before it is held open afterwards.
  [[nodiscard]] bool pop();
  int last() const { return chain_.empty() ? -1 : chain_.back().fd; }
  int at(size_t index) const { return chain_[index].fd; }
  size_t size() const { return chain_.size(); }
  bool empty() const { return chain_.empty(); }

 private:
  struct Held {
    int fd;
    dev_t device;
    ino_t inode;
    bool owned;
  };
  void release(Held& held);
  std::vector<Held> chain_;
  size_t held_;
};
