// Recursive removal by directory descriptor, so that a link swapped in for a
// directory during the walk is unlinked rather than entered.
#include "platform/fileops/RemoveFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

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

// Removes name in dirfd; false when the walk is to stop.
bool removeAt(int parentFd, const char* name, const std::string& path,
              const RemoveFileErrorCallback& onError) {
  callItemHook(path);
  struct stat st {};
  if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return report(onError, path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parentFd, name, 0) != 0) return report(onError, path, errno);
    return true;
  }
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return report(onError, path, errno);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    return report(onError, path, err);
  }
  // Names first, then removal: removing while reading may skip entries.
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
    errno = 0;
  }
  int readError = errno;
  std::sort(names.begin(), names.end());
  bool goOn = true;
  if (readError != 0) goOn = report(onError, path, readError);
  for (size_t i = 0; goOn && i < names.size(); ++i) {
    goOn = removeAt(dirfd(dir), names[i].c_str(), path + "/" + names[i], onError);
  }
  closedir(dir);
  if (!goOn) return false;
  if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0) return report(onError, path, errno);
  return true;
}

}  // namespace

int RemoveFileRecursive(const std::string& path, const RemoveFileErrorCallback& onError) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return -1;
  }
  (void)removeAt(AT_FDCWD, path.c_str(), path, onError);
  return 0;
}

void RemoveFileSetItemHookForTesting(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gItemHook = std::move(hook);
}
