// Test helpers for separate processes: spawn a program with its standard
// output on a pipe, read its lines as they come, wait for its exit; start a
// service program and wait until it says it is listening; stop a service
// started on demand; a copy of a program that other users can reach.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/PiporaService.h"

// Waits for the one byte a started service writes on its readiness pipe, then
// closes the pipe's read end: true when it came, false when the writer ended
// first (the service died before it was ready).
inline bool WaitForReadyByte(int readEnd) {
  char byte = 0;
  ssize_t n;
  do {
    n = read(readEnd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(readEnd);
  return n == 1;
}

// A copy of a built program that other users may run (the daemon as its own
// user, a client as nobody): the build tree may lie below a folder only root
// may enter (a checkout in a fresh 0700 folder), where they could not even
// reach the program. The copy, a file of its own (mode 0755), goes into the
// "bin" folder of root, a folder of the test's own, which is made enterable
// by all (0755) with "bin"; whichever user runs it then reaches it, whatever
// its uid. Answers the copy's path; "" with the reason in *why when a folder
// above root is closed to other users (the test then skips, naming it) or the
// copy fails.
inline std::string ProgramReachableByOtherUsers(const std::string& program, const std::string& root,
                                                std::string* why, std::string name = {}) {
  namespace fs = std::filesystem;
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return std::string();
  };
  for (fs::path up = fs::path(root).parent_path(); !up.empty(); up = up.parent_path()) {
    struct stat st {};
    if (stat(up.c_str(), &st) != 0) return fail("cannot look at " + up.string());
    if (!(st.st_mode & S_IXOTH))
      return fail(up.string() + " is closed to other users, so no program below it can be run as one");
    if (up == up.root_path()) break;
  }
  if (name.empty()) name = fs::path(program).filename().string();
  const std::string dir = root + "/bin";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot make " + dir + ": " + ec.message());
  const std::string path = dir + "/" + name;
  fs::copy_file(program, path, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("cannot copy " + program + " to " + path + ": " + ec.message());
  if (chmod(root.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0)
    return fail("cannot open " + path + " to other users: " + strerror(errno));
  return path;
}

extern char** environ;

class ChildProcess {
 public:
  // Starts program with argv (argv[0] included) and extra "KEY=VALUE" entries
  // on top of this process's environment.
  // inheritFd, when not -1, becomes the child's descriptor 3.
  ChildProcess(const std::string& program, const std::vector<std::string>& argv,
               const std::vector<std::string>& extraEnv = {}, int inheritFd = -1) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool overridden = false;
      for (const std::string& x : extraEnv)
        if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) overridden = true;
      if (!overridden) env.push_back(entry);
    }
    for (const std::string& x : extraEnv) env.push_back(x);
    std::vector<char*> cargv, cenv;
    std::vector<std::string> argvCopy = argv;
    for (std::string& a : argvCopy) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (inheritFd >= 0) posix_spawn_file_actions_adddup2(&actions, inheritFd, 3);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] { readLoop(); });
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      (void)exitStatus();
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Waits until a line satisfies pred (true) or the output ends (false).
  bool waitForLine(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t i = 0;
    for (;;) {
      for (; i < lines_.size(); ++i)
        if (pred(lines_[i])) return true;
      if (eof_) return false;
      cv_.wait(lock);
    }
  }
  bool waitForLine(const std::string& exact) {
    return waitForLine([&](const std::string& l) { return l == exact; });
  }
  // Waits for the end of the output and gives all of it.
  std::string allOutput() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return eof_; });
    return text_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The wait status of the ended process.
  int exitStatus() {
    if (!exited_) {
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {}
      exited_ = true;
    }
    return status_;
  }

 private:
  void readLoop() {
    char buf[4096];
    std::string partial;
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        if (!partial.empty()) lines_.push_back(partial);
        eof_ = true;
        cv_.notify_all();
        return;
      }
      text_.append(buf, static_cast<size_t>(n));
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string text_;
  bool eof_ = false;
  std::thread reader_;
};

// Kills the program serving the named service of the current device root, if
// one listens there, and waits until it has ended. Connecting names the
// program that listens (the kernel's peer of a connecting socket) without
// starting one; a socket this process made itself is left alone.
inline void StopRunningService(const std::string& name) {
  int dir = PiporaOpenRuntimeDirectory("", false, nullptr);
  if (dir < 0) return;
  sockaddr_un addr;
  int fd = PiporaSocketAddressAt(dir, name, &addr) ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  struct ucred peer {};
  socklen_t length = sizeof peer;
  bool listening = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                   getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
  if (fd >= 0) close(fd);
  close(dir);
  if (!listening || peer.pid <= 0 || peer.pid == getpid()) return;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, peer.pid, 0));
  if (pidfd < 0) return;  // ended already
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  // Readable once the process has ended.
  struct pollfd p = {pidfd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
  close(pidfd);
}

// One service program started in a device root with a ready pipe on
// descriptor 3 (PIPORA_READY_FD): start() returns once the program has
// written to it (its listener is up) or has died. Its standard output and
// error go to a file. Killed when the object goes.
class ServiceProcess {
 public:
  ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
  }

  // Starts program under service name serviceName with TAVRIN_DEVICE_ROOT=root,
  // a plain PATH and the extra "KEY=VALUE" entries; output goes to outputPath.
  bool start(const std::string& program, const std::string& root, const std::string& serviceName,
             const std::string& outputPath, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {"TAVRIN_DEVICE_ROOT=" + root, "PIPORA_SERVICE_NAME=" + serviceName,
                                    "PIPORA_READY_FD=3", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(ready[1]);
    if (pid_ < 0) {
      close(ready[0]);
      return false;
    }
    return WaitForReadyByte(ready[0]);
  }

  pid_t pid() const { return pid_; }
  // Once the program has been waited for there is nothing to stop (a pid of
  // -1 would signal every process).
  void terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  // The exit status once it has ended (-1 when killed by a signal, or when it
  // was not running).
  int waitForExit() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};
