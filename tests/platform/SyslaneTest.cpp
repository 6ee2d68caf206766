// The logging facility: level filter, disk logging with rotation, escaping,
// the system log.
#include "platform/log/Syslane.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/TestSupport.h"

namespace fs = std::filesystem;

namespace {
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// A handle at level N writes lines of levels up to N; with no handle every
// line is written.
TEST(Syslane, LevelFilter) {
  struct Case {
    const char* name;
    bool hasHandle;
    int handleLevel;
    std::vector<std::string> written;
  } cases[] = {
      {"notice", true, kSyslaneLevelNotice, {"e", "w", "n"}},
      {"debug", true, kSyslaneLevelDebug, {"e", "w", "n", "d"}},
      {"error", true, kSyslaneLevelError, {"e"}},
      {"no handle", false, 0, {"e", "w", "n", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogHandle handle(c.hasHandle ? SyslaneHandle::open("test", c.handleLevel) : nullptr);
    ScopedLogCapture capture;
    TNLog(kSyslaneLevelError, "f", "e");
    TNLog(kSyslaneLevelWarning, "f", "w");
    TNLog(kSyslaneLevelNotice, "f", "n");
    TNLog(kSyslaneLevelDebug, "f", "d");
    EXPECT_EQ(capture.messages(), c.written);
  }
}

// Each line in the file carries the handle's name, the level and the
// calling function; control characters in values cannot break the line.
TEST(Syslane, DiskLineHasLevelAndFunction) {
  ScopedDeviceRoot root;
  fs::path file = fs::path(root.path()) / "Logs" / "nested" / "tavrin.log";
  auto handle = SyslaneHandle::open("com.example.test", kSyslaneLevelNotice);
  ASSERT_TRUE(SyslaneEnableDiskLogging(handle, file.string(), 1, 262144, 0));
  ScopedLogHandle scoped(handle);
  TNLog(kSyslaneLevelWarning, "-[TNInstaller performInstallationWithError:]", "bad %@", std::string("a\nb\x01"));
  TNLog(kSyslaneLevelDebug, "f", "not written");
  handle->flush();
  std::string text = readAll(file);
  EXPECT_NE(text.find("com.example.test["), std::string::npos) << text;
  EXPECT_NE(text.find("<Warning>: -[TNInstaller performInstallationWithError:]: bad a\\nb\\x01\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// Past its size the file rotates: older lines move to numbered files, and no
// more than the asked-for number of older files is kept.
TEST(Syslane, RotationRotates) {
  ScopedDeviceRoot root;
  fs::path dir = fs::path(root.path()) / "log";
  auto handle = SyslaneHandle::open("rot", kSyslaneLevelDebug);
  ASSERT_TRUE(handle->enableDiskLogging((dir / "tavrin.log").string(), 2, 1024));
  std::string payload(200, 'x');
  for (int i = 0; i < 40; ++i) handle->write(kSyslaneLevelNotice, "f", TNFormat("line %d %s", i, payload.c_str()));
  handle->flush();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tavrin.1.log", "tavrin.2.log", "tavrin.log"}));
  for (const auto& n : names) EXPECT_LE(fs::file_size(dir / n), 1024u) << n;
  EXPECT_NE(readAll(dir / "tavrin.log").find("line 39 "), std::string::npos);
  EXPECT_EQ(readAll(dir / "tavrin.1.log").find("line 39 "), std::string::npos);
  std::string all = readAll(dir / "tavrin.log") + readAll(dir / "tavrin.1.log") + readAll(dir / "tavrin.2.log");
  EXPECT_EQ(all.find("line 0 "), std::string::npos);  // the oldest lines are gone
}

// Disk logging that cannot be opened reports false; an empty handle does nothing.
TEST(Syslane, DiskLoggingFailures) {
  ScopedDeviceRoot root;
  fs::path blocker = fs::path(root.path()) / "file";
  std::ofstream(blocker) << "x";
  auto handle = SyslaneHandle::open("h");
  EXPECT_FALSE(handle->enableDiskLogging((blocker / "sub" / "x.log").string(), 1, 1024));
  EXPECT_FALSE(SyslaneEnableDiskLogging(nullptr, (fs::path(root.path()) / "y.log").string(), 1, 1024, 0));
  EXPECT_FALSE(fs::exists(fs::path(root.path()) / "y.log"));
  ScopedLogCapture capture;
  handle->write(kSyslaneLevelError, "f", "still written");  // to standard error
  EXPECT_TRUE(capture.contains("still written"));
}

TEST(Syslane, Escape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(SyslaneEscape(c.in), c.out);
}

// System-log lines reach the capture hook under their writer's name.
TEST(Syslane, SystemLog) {
  ScopedLogCapture capture;
  SyslaneSystemLog(kSyslaneLevelError, "macho", "Failed to open macho file at /x for reading: y");
  SyslaneSystemLogHandle handle("com.corvane.appinstallation", "tavrin");
  handle.write(kSyslaneLevelNotice, "Begin");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].function, "macho");
  EXPECT_EQ(lines[0].level, kSyslaneLevelError);
  EXPECT_EQ(lines[1].function, "com.corvane.appinstallation:tavrin");
  EXPECT_EQ(lines[1].message, "Begin");
}
