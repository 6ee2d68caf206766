// The link read: readlinkat(2) into a buffer that grows until the content
// fits, since the call cuts a longer content silently.
#include "platform/fileops/ReadLink.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <unistd.h>

#include <cerrno>

bool ReadLinkAt(int directoryFD, const char* name, std::string* content) {
  // Most links are short; a longer one is read again into a larger buffer.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(directoryFD, name, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      *content = std::move(buffer);
      return true;
    }
    if (buffer.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
}
