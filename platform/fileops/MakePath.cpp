// The make-path call: mkdir for each missing component, from the top down.
#include "platform/fileops/MakePath.h"

#include <sys/stat.h>

#include <cerrno>

int MakePath(const std::string& path, mode_t mode) {
  if (path.empty()) return ENOENT;
  // Components that exist already are passed over; the last one decides.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  std::string last = path;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  if (mkdir(last.c_str(), mode) != 0) return errno;
  return 0;
}
