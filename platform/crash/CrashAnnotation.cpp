// The crash annotation record and its report file.
#include "platform/crash/CrashAnnotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fileops/ReadLink.h"
#include "platform/root/DeviceRoot.h"

namespace {
// Keeps one message for the process and publishes it as soon as it is set: the heap copy is
// swapped in first, then the text goes to standard error, and last to a report file. The report
// path is worked out at each call, unless a set path overrides it, and gPathMutex guards that
// override.
struct Annotation {
  char* message = nullptr;
  char* signature = nullptr;
} gAnnotation;
std::mutex gPathMutex;
std::string gPath;

std::string programName() {
  std::string path;
  if (!ReadLinkAt(AT_FDCWD, "/proc/self/exe", &path) || path.empty()) return "process";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void makeParents(const std::string& path) {
  // Starts at 1 to skip the leading slash: "/a/b/c" makes "/a" and "/a/b", never the last
  // component. Results are ignored because a directory that exists is normal and the later open
  // shows a real failure.
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}
}  // namespace

std::string CrashAnnotationReportPath() {
  std::lock_guard<std::mutex> lock(gPathMutex);
  if (!gPath.empty()) return gPath;
  return TNDevicePath("/private/var/mobile/Library/Logs/CrashReporter/") + programName() + "-" +
         std::to_string(getpid()) + ".crash";
}

void CrashAnnotationSetReportPathForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(gPathMutex);
  gPath = std::move(path);
}

void CrashAnnotationSetMessage(const std::string& message) {
  // The annotation owns its copy; a replaced one is freed.
  char* previous = gAnnotation.message;
  gAnnotation.message = strdup(message.c_str());
  free(previous);
  gAnnotation.signature = nullptr;
  (void)!write(STDERR_FILENO, message.data(), message.size());
  (void)!write(STDERR_FILENO, "\n", 1);
  std::string path = CrashAnnotationReportPath();
  makeParents(path);
  // O_TRUNC lets a later message replace the earlier report, and O_NOFOLLOW makes the open fail
  // when the last component is a symbolic link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd >= 0) {
    (void)!write(fd, message.data(), message.size());
    (void)!write(fd, "\n", 1);
    fsync(fd);
    close(fd);
  }
}

const char* CrashAnnotationMessage() { return gAnnotation.message; }
