// Service sockets, socket activation and on-demand start.
#include "platform/ipc/PiporaService.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/foundation/Format.h"
#include "platform/ipc/PiporaPeer.h"
#include "platform/plist/PlistValue.h"
#include "platform/root/DeviceRoot.h"

extern char** environ;

namespace {

constexpr size_t kMaxServiceNameBytes = 80;

TNErrorRef posixError(int err, const std::string& what) {
  return TNError::posix(err, what + ": " + strerror(err));
}

// Creates every missing directory of path with mode 0755.
void makeDirectories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string prefix = path.substr(0, i);
      if (!prefix.empty()) mkdir(prefix.c_str(), 0755);
    }
  }
}

int connectAt(int dirFd, const std::string& name, int* errOut) {
  sockaddr_un addr;
  if (!PiporaSocketAddressAt(dirFd, name, &addr)) {
    *errOut = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *errOut = errno;
    return -1;
  }
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    *errOut = errno;
    close(fd);
    return -1;
  }
  return fd;
}

struct ServiceProgram {
  std::string program;
  std::vector<std::string> arguments;
};

bool readServiceEntry(const std::string& name, ServiceProgram* out, TNErrorRef* error) {
  int regFd = PiporaOpenTrustedDirectory(PiporaServiceRegistryDirectory());
  std::optional<PlistValue> entry;
  if (regFd >= 0) {
    entry = PiporaReadTrustedRegistryFile(regFd, name + ".plist");
    close(regFd);
  }
  const PlistDictionary* d = entry ? entry->dictionary() : nullptr;
  const std::string* program = d ? d->string("Program") : nullptr;
  if (!program || program->empty() || (*program)[0] != '/') {
    TNSetError(error, TNError::posix(ENOENT, "no service is registered under the name " + name));
    return false;
  }
  out->program = *program;
  if (const PlistArray* args = d->array("ProgramArguments")) {
    for (const PlistValue& a : *args)
      if (const std::string* s = a.string()) out->arguments.push_back(*s);
  }
  if (out->arguments.empty()) out->arguments.push_back(*program);
  return true;
}

bool hasPrefix(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Starts the program detached (its own session, reparented away from us) and
// waits until its listener says it is ready, or until it goes away.
bool startService(const std::string& name, TNErrorRef* error) {
  ServiceProgram sp;
  if (!readServiceEntry(name, &sp, error)) return false;

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (hasPrefix(*e, "PIPORA_") || hasPrefix(*e, "LISTEN_") || hasPrefix(*e, "TAVRIN_DEVICE_ROOT="))
      continue;
    env.emplace_back(*e);
  }
  env.push_back("PIPORA_SERVICE_NAME=" + name);
  env.push_back("PIPORA_READY_FD=3");
  env.push_back("TAVRIN_DEVICE_ROOT=" + TNDeviceRoot());
  std::vector<char*> envp, argv;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& s : sp.arguments) argv.push_back(s.data());
  argv.push_back(nullptr);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    TNSetError(error, posixError(errno, "pipe2"));
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(ready[0]);
    close(ready[1]);
    TNSetError(error, posixError(err, "fork"));
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The service outlives the client: it must not hold the client's input or
    // output open. Standard error stays, for its diagnostics.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    if (ready[1] == 3) fcntl(3, F_SETFD, 0);
    else dup2(ready[1], 3);
    close_range(4, ~0U, 0);
    execve(sp.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(ready[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  char byte = 0;
  ssize_t n;
  do {
    n = read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (n != 1) {
    TNSetError(error, TNError::posix(ECONNREFUSED, "service " + name + " (" + sp.program +
                                                       ") ended before it listened"));
    return false;
  }
  return true;
}

}  // namespace

std::string PiporaRuntimeDirectory() { return TNDevicePath("/private/var/run/pipora"); }

// Only the owner of the directory can put a socket under a service's name in it.
int PiporaOpenRuntimeDirectory(const std::string& relative, bool create, TNErrorRef* error) {
  std::string dir = PiporaRuntimeDirectory();
  if (!relative.empty()) dir += "/" + relative;
  if (create) makeDirectories(dir);
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    TNSetError(error, posixError(errno, "open " + dir));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !PiporaRegistryItemIsTrusted(st.st_uid, st.st_mode)) {
    close(fd);
    TNSetError(error, TNError::posix(EPERM, "runtime directory " + dir + " is writable by others"));
    return -1;
  }
  return fd;
}

bool PiporaSocketAddressAt(int dirFd, const std::string& name, sockaddr_un* address) {
  std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  if (path.size() >= sizeof address->sun_path) return false;
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string PiporaServiceRegistryDirectory() {
  return TNDevicePath("/System/Library/Pipora/Services");
}

bool PiporaIsValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxServiceNameBytes || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

int PiporaConnectToService(const std::string& name, TNErrorRef* error) {
  if (!PiporaIsValidServiceName(name)) {
    TNSetError(error, TNError::posix(EINVAL, "invalid service name " + name));
    return -1;
  }
  int err = 0;
  int dirFd = PiporaOpenRuntimeDirectory("", false, nullptr);
  if (dirFd >= 0) {
    int fd = connectAt(dirFd, name, &err);
    if (fd >= 0) {
      close(dirFd);
      return fd;
    }
    if (err != ENOENT && err != ECONNREFUSED) {
      close(dirFd);
      TNSetError(error, posixError(err, "connect to " + name));
      return -1;
    }
  } else {
    dirFd = PiporaOpenRuntimeDirectory("", true, error);
    if (dirFd < 0) return -1;
  }

  // Nothing listens. One client at a time starts the service; the others find
  // it listening once they get the lock. Without write access to the runtime
  // directory there is no lock, and concurrent starts are told apart by the
  // service's own lock.
  int lock = openat(dirFd, (name + ".start").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock >= 0) {
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
  }
  int fd = connectAt(dirFd, name, &err);
  if (fd < 0) {
    TNErrorRef startError;
    if (startService(name, &startError)) {
      fd = connectAt(dirFd, name, &err);
      if (fd < 0) startError = posixError(err, "connect to " + name);
    }
    if (fd < 0) TNSetError(error, startError);
  }
  if (lock >= 0) close(lock);
  close(dirFd);
  return fd;
}

namespace {

bool isListeningUnixStream(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
  sockaddr_un addr {};
  len = sizeof addr;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sun_family == AF_UNIX;
}

std::string boundName(int fd) {
  sockaddr_un addr {};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  std::string path(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> inheritedNames(int* count) {
  *count = 0;
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  if (!pid || !fds || atol(pid) != static_cast<long>(getpid())) return {};
  *count = std::clamp(atoi(fds), 0, 64);
  std::vector<std::string> names;
  if (const char* n = getenv("LISTEN_FDNAMES")) {
    std::string all = n;
    size_t start = 0;
    for (;;) {
      size_t colon = all.find(':', start);
      names.push_back(all.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  names.resize(static_cast<size_t>(*count));
  return names;
}

int takeInheritedSocket(const std::string& name) {
  int count = 0;
  std::vector<std::string> names = inheritedNames(&count);
  for (int i = 0; i < count; ++i) {
    int fd = 3 + i;
    if (!isListeningUnixStream(fd)) continue;
    const std::string& given = names[static_cast<size_t>(i)];
    if (given == name || ((given.empty() || given == "unknown") && boundName(fd) == name)) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      return fd;
    }
  }
  return -1;
}

}  // namespace

int PiporaListenForService(const std::string& name, int* lockFd, TNErrorRef* error) {
  *lockFd = -1;
  if (!PiporaIsValidServiceName(name)) {
    TNSetError(error, TNError::posix(EINVAL, "invalid service name " + name));
    return -1;
  }
  int inherited = takeInheritedSocket(name);
  if (inherited >= 0) return inherited;

  int dirFd = PiporaOpenRuntimeDirectory("", true, error);
  if (dirFd < 0) return -1;
  int lock = openat(dirFd, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) {
    TNSetError(error, posixError(errno, "open lock of " + name));
    close(dirFd);
    return -1;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    TNSetError(error, TNError::posix(EADDRINUSE, "service " + name + " is served by another process"));
    close(lock);
    close(dirFd);
    return -1;
  }
  // Holding the lock, whatever is left under the name is a dead listener's socket.
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode) || unlinkat(dirFd, name.c_str(), 0) != 0) {
      TNSetError(error, TNError::posix(EEXIST, "cannot replace " + name + " in the runtime directory"));
      close(lock);
      close(dirFd);
      return -1;
    }
  }
  sockaddr_un addr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !PiporaSocketAddressAt(dirFd, name, &addr) ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(addr.sun_path, 0666) != 0 || listen(fd, 512) != 0) {
    TNSetError(error, posixError(errno ? errno : EINVAL, "bind " + name));
    if (fd >= 0) close(fd);
    close(lock);
    close(dirFd);
    return -1;
  }
  close(dirFd);
  *lockFd = lock;
  return fd;
}

void PiporaSignalServiceReady(const std::string& name) {
  const char* service = getenv("PIPORA_SERVICE_NAME");
  const char* fdText = getenv("PIPORA_READY_FD");
  if (!service || !fdText || name != service) return;
  int fd = atoi(fdText);
  unsetenv("PIPORA_READY_FD");
  struct stat st {};
  if (fd < 3 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  ssize_t n;
  do {
    n = write(fd, "R", 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
}

std::string PiporaServiceNameOfThisProcess() {
  if (const char* n = getenv("PIPORA_SERVICE_NAME"); n && PiporaIsValidServiceName(n)) return n;
  int count = 0;
  for (const std::string& n : inheritedNames(&count))
    if (PiporaIsValidServiceName(n)) return n;
  std::string self;
  if (!PiporaCopyExecutablePath(getpid(), &self, nullptr)) return {};
  int regFd = PiporaOpenTrustedDirectory(PiporaServiceRegistryDirectory());
  if (regFd < 0) return {};
  std::string found;
  if (DIR* dir = fdopendir(dup(regFd))) {
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& file : names) {
      if (file.size() <= 6 || file.compare(file.size() - 6, 6, ".plist") != 0) continue;
      std::optional<PlistValue> entry = PiporaReadTrustedRegistryFile(regFd, file);
      const PlistDictionary* d = entry ? entry->dictionary() : nullptr;
      const std::string* program = d ? d->string("Program") : nullptr;
      if (program && *program == self) {
        found = file.substr(0, file.size() - 6);
        break;
      }
    }
  }
  close(regFd);
  return PiporaIsValidServiceName(found) ? found : std::string();
}
