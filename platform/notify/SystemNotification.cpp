// System-wide notifications: one appended line per post.
#include "platform/notify/SystemNotification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/foundation/Format.h"
#include "platform/log/Syslane.h"
#include "platform/root/DeviceRoot.h"

// Records posts in a log file under the device root and reads them back. A post creates the parent
// directories, then appends the escaped name as one line with a single write; reading opens the
// same path and returns the lines still escaped. The two sides share no state but the file.
std::string SystemNotificationLogPath() { return TNDevicePath("/private/var/run/notifications/posted.log"); }

void SystemNotificationPost(const std::string& name) {
  SyslaneSystemLog(kSyslaneLevelDebug, "notifyd", TNFormat("post %@", name));
  std::string path = SystemNotificationLogPath();
  // Starts at 1 to skip the leading slash. The results of mkdir are ignored: a directory that
  // already exists is the usual case, and a real failure shows up in the open below.
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  // One write of a whole line to a file opened for appending: posts of
  // several processes never mix within a line.
  std::string line = SyslaneEscape(name) + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    SyslaneSystemLog(kSyslaneLevelError, "notifyd", TNFormat("Cannot open %s: %s", path, strerror(errno)));
    return;
  }
  ssize_t written = write(fd, line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size()))
    SyslaneSystemLog(kSyslaneLevelError, "notifyd",
                     TNFormat("Cannot append to %s: %s", path, written < 0 ? strerror(errno) : "short write"));
  close(fd);
}

std::vector<std::string> SystemNotificationPostedNames() {
  std::vector<std::string> names;
  // A log that does not exist yet fails to open, so the loop ends at once and the list is empty.
  std::ifstream in(SystemNotificationLogPath());
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}
