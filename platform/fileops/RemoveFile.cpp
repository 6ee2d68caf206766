// Removal of a tree by directory descriptor, without recursion and with a
// bounded number of descriptors, so that a link swapped in for a directory
// during the walk is unlinked rather than entered, and no depth ends it.
#include "platform/fileops/RemoveFile.h"

#include "platform/fileops/FileTreeWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

std::mutex gHookMutex;
std::function<void(const std::string&)> gItemHook;

void callItemHook(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gItemHook;
  }
  if (hook) hook(path);
}

// Reports one failed item; false when the callback asks to stop.
bool report(const RemoveFileErrorCallback& onError, const std::string& path, int err) {
  return onError ? onError(path, err) : true;
}

}  // namespace

int RemoveFileRecursive(const std::string& path, const RemoveFileErrorCallback& onError) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return -1;
  }
  FileTreeWalkOptions options;
  options.nameOrder = true;
  int walked = FileTreeWalk(path, options, [&](const FileTreeEntry& entry) {
    auto reported = [&](int err) { return report(onError, entry.path, err) ? FileTreeAction::Continue : FileTreeAction::Stop; };
    switch (entry.kind) {
      case FileTreeEntry::Kind::DirectoryPostorder:
        if (unlinkat(entry.parentFD, entry.name, AT_REMOVEDIR) != 0) return reported(errno);
        return FileTreeAction::Continue;
      case FileTreeEntry::Kind::DirectoryPreorder:
        callItemHook(entry.path);
        return FileTreeAction::Continue;
      case FileTreeEntry::Kind::NonDirectory:
        callItemHook(entry.path);
        if (unlinkat(entry.parentFD, entry.name, 0) != 0) return reported(errno);
        return FileTreeAction::Continue;
      case FileTreeEntry::Kind::DirectoryUnreadable:
        // A directory that could not be opened keeps its contents, and so
        // itself; one whose listing failed is still tried once it is left.
        if (entry.fd < 0) callItemHook(entry.path);
        return reported(entry.error);
      case FileTreeEntry::Kind::Unexaminable:
        callItemHook(entry.path);
        return reported(entry.error);
    }
    return FileTreeAction::Continue;
  });
  return walked == 0 ? 0 : -1;
}

void RemoveFileSetItemHookForTesting(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gItemHook = std::move(hook);
}
