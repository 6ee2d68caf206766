// Stands in for the platform's logging facility: named log handles with
// levels (3 error, 4 warning, 5 notice, 7 debug), rotating files on disk, and
// the system log.
// It does not do: remote collection, log queries, privacy redaction beyond
// escaping control characters.
// Failure: a handle whose disk log cannot be opened writes to standard error.
#pragma once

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
  explicit SyslaneHandle(std::string name);
  ~SyslaneHandle();

  static std::shared_ptr<SyslaneHandle> open(const std::string& name);

  // Turns on rotating disk logging to directory/fileName. False when the file
  // cannot be opened (lines then go to standard error).
  [[nodiscard]] bool enableDiskLogging(const std::string& directory, const std::string& fileName,
                                       size_t maxBytes = 4 * 1024 * 1024, size_t maxFiles = 4);
  // Lines of a level above this are not written (default: debug, all admitted).
  void setMaximumLevel(int level) { maxLevel_ = level; }
  bool admits(int level) const { return level <= maxLevel_; }
  void write(int level, const char* function, const std::string& message);
  void flush();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int maxLevel_ = kSyslaneLevelDebug;
  std::mutex mutex_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The program's one log handle; null until the program opens it.
extern std::shared_ptr<SyslaneHandle> gLogHandle;

// Writes one line through gLogHandle: only when there is no handle or the
// handle admits the level (with no handle the line goes to standard error).
void TNLogWrite(int level, const char* function, const std::string& message);

template <typename... Args>
void TNLog(int level, const char* function, const char* format, Args&&... args) {
  if (gLogHandle && !gLogHandle->admits(level)) return;
  TNLogWrite(level, function, TNFormat(format, std::forward<Args>(args)...));
}

// The system log, for the few writers that log there instead of the program's
// handle. Lines go to standard error and to the capture hook.
void SyslaneSystemLog(int level, const char* subsystem, const std::string& message);

// Every written line (program log and system log) is also handed to this hook
// when one is set; tests read log lines through it.
using SyslaneCaptureHook = std::function<void(int level, const std::string& function, const std::string& message)>;
void SyslaneSetCaptureHookForTesting(SyslaneCaptureHook hook);

// Control characters become visible escapes ("\n" -> "\\n", 0x01 -> "\\x01").
std::string SyslaneEscape(const std::string& text);
