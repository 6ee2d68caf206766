// Shared test helpers: matchers for error values, a log-line recorder and a
// temporary device root.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/log/Syslane.h"
#include "platform/root/DeviceRoot.h"

// How long a test waits for an event that takes moments before it fails:
// a bound on a wait that would otherwise hang on a fault, never a time a test
// waits out to see something happen.
inline constexpr std::chrono::seconds kTestFailureDeadline{30};

// Failure messages show an error value as its description.
inline void PrintTo(const TNError& error, std::ostream* os) { *os << error.description(); }

// EXPECT_THAT(error, HasCode(25)): a non-null error value with that code.
MATCHER_P(HasCode, code, "is an error value with code " + ::testing::PrintToString(code)) {
  if (!arg) {
    *result_listener << "which is null";
    return false;
  }
  *result_listener << "which is " << arg->description();
  return arg->code() == static_cast<int64_t>(code);
}

// EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 25)).
MATCHER_P2(HasDomainAndCode, domain, code,
           "is an error value of domain " + ::testing::PrintToString(std::string(domain)) +
               " with code " + ::testing::PrintToString(code)) {
  if (!arg) {
    *result_listener << "which is null";
    return false;
  }
  *result_listener << "which is " << arg->description();
  return arg->domain() == std::string(domain) && arg->code() == static_cast<int64_t>(code);
}

// EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "AppBlacklisted")).
MATCHER_P2(HasUserInfoString, key, value,
           "is an error value whose user information holds " + ::testing::PrintToString(std::string(key)) +
               " = " + ::testing::PrintToString(std::string(value))) {
  if (!arg) {
    *result_listener << "which is null";
    return false;
  }
  *result_listener << "which is " << arg->description();
  const std::string* got = arg->userInfo().string(key);
  return got && *got == std::string(value);
}

// EXPECT_THAT(error, HasDescription("Failed to ...")): the formatted message.
MATCHER_P(HasDescription, text, "is an error value with message " + ::testing::PrintToString(std::string(text))) {
  if (!arg) {
    *result_listener << "which is null";
    return false;
  }
  *result_listener << "which is " << arg->description();
  const std::string* got = arg->localizedDescription();
  return got && *got == std::string(text);
}

// Records every log line (program log and system log) while it lives.
class ScopedLogCapture {
 public:
  struct Line {
    int level;
    std::string function;
    std::string message;
  };
  ScopedLogCapture() {
    SyslaneSetCaptureHookForTesting([this](int level, const std::string& function, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, function, message});
    });
  }
  ~ScopedLogCapture() { SyslaneSetCaptureHookForTesting(nullptr); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The messages only, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.message);
    return out;
  }
  bool contains(const std::string& message) const {
    for (const Line& l : lines())
      if (l.message == message) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Makes h the program's log handle while it lives (tests set it only while
// nothing else logs).
class ScopedLogHandle {
 public:
  explicit ScopedLogHandle(std::shared_ptr<SyslaneHandle> h) : saved_(gLogHandle) { gLogHandle = std::move(h); }
  ~ScopedLogHandle() { gLogHandle = saved_; }
  ScopedLogHandle(const ScopedLogHandle&) = delete;
  ScopedLogHandle& operator=(const ScopedLogHandle&) = delete;

 private:
  std::shared_ptr<SyslaneHandle> saved_;
};

// Sets an environment variable (or, without a value, removes it) while it
// lives; what was there before comes back when it goes.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) saved_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnvironmentVariable() {
    if (saved_) {
      setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

namespace testsupport {

// Fails every test that leaves the process environment other than it found
// it: a later test in the same program would run under the change.
class EnvironmentGuard : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { before_ = current(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::vector<std::string> after = current();
    if (after == before_) return;
    std::vector<std::string> changed;
    std::set_symmetric_difference(before_.begin(), before_.end(), after.begin(), after.end(),
                                  std::back_inserter(changed));
    ADD_FAILURE() << "the test changed the environment: " << ::testing::PrintToString(changed);
  }

 private:
  static std::vector<std::string> current() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  std::vector<std::string> before_;
};

inline const bool kEnvironmentGuardInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentGuard);
  return true;
}();

}  // namespace testsupport

// A fresh device root folder for one test, removed afterwards; the previous
// root comes back when it goes.
class ScopedDeviceRoot {
 public:
  ScopedDeviceRoot() : previous_(TNDeviceRoot()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tn-root-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
    TNSetDeviceRoot(path_);
  }
  ~ScopedDeviceRoot() {
    TNSetDeviceRoot(previous_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedDeviceRoot(const ScopedDeviceRoot&) = delete;
  ScopedDeviceRoot& operator=(const ScopedDeviceRoot&) = delete;

  const std::string& path() const { return path_; }
  // The host path of a device path ("/private/var/x" -> <root>/private/var/x).
  std::string operator()(const std::string& devicePath) const { return TNDevicePath(devicePath); }

 private:
  std::string previous_;
  std::string path_;
};
