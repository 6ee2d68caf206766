// The helper's file manager: the library's file manager plus the disk-usage
// measure of a file tree that placeholder snapshots report.
//
// The measure walks depth first and by descriptor, never through a symbolic
// link, so a link planted in the tree is counted as the link it is and never
// leads the walk outside; it has no recursion and holds a bounded number of
// descriptors and a few words per level, however deep the tree. Directories themselves count nothing; a
// file with more than one link counts once per device and inode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "library/base/TNFileManager.h"

class TNHFileManager : public TNFileManager {
 public:
  static std::shared_ptr<TNHFileManager> defaultManager();

  // Bytes allocated to the files, links and other non-directories below the
  // directory. Never fails: what cannot be read counts 0 and is logged.
  uint64_t diskUsageForURL(const URL& url) const;
  // The same for the directory held open at directoryFd; path names it in
  // log lines.
  uint64_t diskUsageOfDirectory(int directoryFd, const std::string& path) const;
};
