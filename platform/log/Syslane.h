// Stands in for the platform's logging facility: named log handles with
// levels (3 error, 4 warning, 5 notice, 7 debug), rotating files on disk, and
// the system log.
// It does not do: remote collection, log queries, privacy redaction beyond
// escaping control characters.
// Failure: a handle whose disk log cannot be opened writes to standard error.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Format.h"

namespace spdlog { class logger; }

enum SyslaneLevel : int {
  kSyslaneLevelError = 3,
  kSyslaneLevelWarning = 4,
  kSyslaneLevelNotice = 5,
  kSyslaneLevelDebug = 7,
};

class SyslaneHandle {
 public:
  SyslaneHandle(std::string name, int level);
  ~SyslaneHandle();

  // A handle that admits lines of `level` and below (more severe). Never
  // fails here; callers still check, as the platform's open can.
  static std::shared_ptr<SyslaneHandle> open(const std::string& name, int level = kSyslaneLevelDebug);

  // Turns on rotating disk logging to filePath (its folders are created):
  // the file rotates once it passes maxBytes, keeping fileCount older files
  // (filePath's stem + ".1", ".2", ...). flags is reserved and ignored.
  // False when the file cannot be opened (lines then go to standard error).
  [[nodiscard]] bool enableDiskLogging(const std::string& filePath, size_t fileCount,
                                       size_t maxBytes, int flags = 0);
  // Lines of a level above this are not written.
  void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  bool admits(int level) const { return level <= this->level(); }
  // Writes one line, whatever its level (callers filter through TNLog).
  void write(int level, const char* function, const std::string& message);
  void flush();
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  std::atomic<int> level_;
  std::mutex mutex_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Enables disk logging on handle, as a program does whatever opening its
// handle gave: false (and nothing done) for an empty handle.
[[nodiscard]] bool SyslaneEnableDiskLogging(const std::shared_ptr<SyslaneHandle>& handle,
                                            const std::string& filePath, size_t fileCount,
                                            size_t maxBytes, int flags);

// The program's one log handle; empty until the program opens it. It is set
// once, before other threads start (tests set it only while nothing logs);
// lines written while it is empty go to standard error.
extern std::shared_ptr<SyslaneHandle> gLogHandle;

// Writes one line through gLogHandle: only when there is no handle or the
// handle admits the level (with no handle the line goes to standard error).
void TNLogWrite(int level, const char* function, const std::string& message);

template <typename... Args>
void TNLog(int level, const char* function, const char* format, Args&&... args) {
  if (gLogHandle && !gLogHandle->admits(level)) return;  // skip the formatting too
  TNLogWrite(level, function, TNFormat(format, std::forward<Args>(args)...));
}

// The system log (syslog(3), and standard error), for the few writers that
// log there instead of the program's handle; `subsystem` names the writer.
void SyslaneSystemLog(int level, const char* subsystem, const std::string& message);

// A system log handle for a subsystem and category, as handed to services
// that keep their own records in the system log.
class SyslaneSystemLogHandle {
 public:
  SyslaneSystemLogHandle(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }
  void write(int level, const std::string& message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

// Every written line (program log and system log) is also handed, unescaped,
// to this hook when one is set; tests read log lines through it. The hook
// must not log.
using SyslaneCaptureHook = std::function<void(int level, const std::string& function, const std::string& message)>;
void SyslaneSetCaptureHookForTesting(SyslaneCaptureHook hook);

// Control characters become visible escapes ("\n" -> "\\n", 0x01 -> "\\x01"),
// so that a logged value cannot forge or break lines.
std::string SyslaneEscape(const std::string& text);
