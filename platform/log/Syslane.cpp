// Log handles over spdlog's rotating file sink, and the system log over syslog(3).
#include "platform/log/Syslane.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

// Turns a log call into one line on disk, standard error or the system log. Program lines go
// through TNLogWrite to the handle in gLogHandle, which writes to its rotating file once disk
// logging is on and to standard error until then; system lines go to syslog and standard error
// both. Each path first gives the raw message to the capture hook and escapes it only for output.
// One mutex guards the hook, and each handle has its own for its logger.
std::shared_ptr<SyslaneHandle> gLogHandle;

namespace {
std::mutex gHookMutex;
SyslaneCaptureHook gHook;

// The lock is held while the hook runs, so a hook that logs would wait for this same mutex and
// deadlock.
void callHook(int level, const std::string& function, const std::string& message) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  if (gHook) gHook(level, function, message);
}

const char* levelName(int level) {
  switch (level) {
    case kSyslaneLevelError: return "Error";
    case kSyslaneLevelWarning: return "Warning";
    case kSyslaneLevelNotice: return "Notice";
    case kSyslaneLevelDebug: return "Debug";
    default: return "Info";
  }
}

std::string stderrLine(const char* who, int level, const char* function, const std::string& message) {
  return TNFormat("%s[%d] <%s>: %s: %s\n", who, static_cast<int>(getpid()), levelName(level),
                  function ? function : "", SyslaneEscape(message));
}

void writeStderr(const std::string& line) { fwrite(line.data(), 1, line.size(), stderr); }

int syslogPriority(int level) {
  switch (level) {
    case kSyslaneLevelError: return LOG_ERR;
    case kSyslaneLevelWarning: return LOG_WARNING;
    case kSyslaneLevelNotice: return LOG_NOTICE;
    case kSyslaneLevelDebug: return LOG_DEBUG;
    default: return LOG_INFO;
  }
}
}  // namespace

std::string SyslaneEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars they
  // would count as below 0x20. Byte 0x1b becomes the four characters \x1b.
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

SyslaneHandle::SyslaneHandle(std::string name, int level) : name_(std::move(name)), level_(level) {}

SyslaneHandle::~SyslaneHandle() { flush(); }

std::shared_ptr<SyslaneHandle> SyslaneHandle::open(const std::string& name, int level) {
  return std::make_shared<SyslaneHandle>(name, level);
}

bool SyslaneHandle::enableDiskLogging(const std::string& filePath, size_t fileCount,
                                      size_t maxBytes, int flags) {
  // With an error code, a failed folder creation does not throw filesystem_error, which the catch
  // below would not take.
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(filePath).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);  // the sink reports failure
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(filePath, maxBytes, fileCount);
    auto logger = std::make_shared<spdlog::logger>(name_, sink);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
    // Levels are filtered before write is called, so the logger lets everything through, and
    // flushes after each line.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // Locked only for the swap: when the sink throws, an earlier logger stays in use.
    std::lock_guard<std::mutex> lock(mutex_);
    logger_ = std::move(logger);
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

bool SyslaneEnableDiskLogging(const std::shared_ptr<SyslaneHandle>& handle,
                              const std::string& filePath, size_t fileCount, size_t maxBytes,
                              int flags) {
  return handle && handle->enableDiskLogging(filePath, fileCount, maxBytes, flags);
}

void SyslaneHandle::write(int level, const char* function, const std::string& message) {
  callHook(level, function ? function : "", message);
  std::lock_guard<std::mutex> lock(mutex_);
  if (logger_) {
    // Always spdlog's info, as the real level is already in the text. The message is an argument,
    // not the format, so braces in it are harmless.
    logger_->info("{}[{}] <{}>: {}: {}", name_, static_cast<int>(getpid()), levelName(level),
                  function ? function : "", SyslaneEscape(message));
  } else {
    writeStderr(stderrLine(name_.c_str(), level, function, message));
  }
}

void SyslaneHandle::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (logger_) logger_->flush();
}

void TNLogWrite(int level, const char* function, const std::string& message) {
  // A local copy keeps the handle alive for the whole call.
  std::shared_ptr<SyslaneHandle> handle = gLogHandle;
  if (handle) {
    if (handle->admits(level)) handle->write(level, function, message);
    return;
  }
  // Only for the case without a handle; SyslaneHandle::write calls the hook itself, so a line
  // reaches it once. Lines the handle does not admit never reach it.
  callHook(level, function ? function : "", message);
  writeStderr(stderrLine("log", level, function, message));
}

void SyslaneSystemLog(int level, const char* subsystem, const std::string& message) {
  callHook(level, subsystem ? subsystem : "", message);
  std::string escaped = SyslaneEscape(message);
  // The fixed format keeps percent signs in the message from being read as conversions.
  syslog(syslogPriority(level), "%s: %s", subsystem ? subsystem : "", escaped.c_str());
  writeStderr(stderrLine("system", level, subsystem, message));
}

void SyslaneSystemLogHandle::write(int level, const std::string& message) const {
  SyslaneSystemLog(level, (subsystem_ + ":" + category_).c_str(), message);
}

void SyslaneSetCaptureHookForTesting(SyslaneCaptureHook hook) {
  // Waits for a hook call in progress, so the old hook is no longer running once this returns. An
  // empty function turns capturing off.
  std::lock_guard<std::mutex> lock(gHookMutex);
  gHook = std::move(hook);
}
