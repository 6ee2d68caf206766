// Fixtures shared by the file manager, utilities and configuration tests: a
// temporary device root and file helpers, on top of the shared test support.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fileops/RemoveFile.h"
#include "platform/foundation/URL.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"
#include "tests/TestSupport.h"

namespace filetest {

inline bool runningAsRoot() { return geteuid() == 0; }

// The property-list codecs may be missing in early builds of the tree; tests
// that read or write property lists skip until they are there.
inline bool plistCodecsWork() {
  PlistData bytes;
  if (!PlistEncodeBinary(PlistValue(PlistDictionary{{"k", 1}}), &bytes, nullptr)) return false;
  if (!PlistDecode(bytes.data(), bytes.size(), nullptr, nullptr)) return false;
  if (!PlistEncodeXML(PlistValue(PlistDictionary{{"k", 1}}), &bytes, nullptr)) return false;
  return PlistDecode(bytes.data(), bytes.size(), nullptr, nullptr).has_value();
}
#define TN_REQUIRE_PLIST_CODECS() \
  if (!::filetest::plistCodecsWork()) GTEST_SKIP() << "property-list codecs not available in this build"

inline std::string makeTempDir(const char* parent = nullptr) {
  std::string base = parent ? parent : (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string templ = base + "/tn-fm-XXXXXX";
  if (!mkdtemp(templ.data())) return {};
  return templ;
}

inline void removeTree(const std::string& path) {
  if (!path.empty()) (void)RemoveFileRecursive(path, nullptr);
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void makeDir(const std::string& path, mode_t mode = 0755) {
  mkdir(path.c_str(), mode);
  chmod(path.c_str(), mode);
}

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t permissionsOf(const std::string& path) { return lstatOf(path).st_mode & 07777; }

// Flips one byte of the file at offset (so that a seal over it no longer holds).
inline void flipByte(const std::string& path, off_t offset) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  unsigned char byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
  byte ^= 0x5A;
  ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
  close(fd);
}

inline URL fileURL(const std::string& path) { return URL::fileURL(path); }
inline URL dirURL(const std::string& path) { return URL::fileURL(path, true); }

// A fresh directory used as the device root for one test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    TNSetDeviceRoot(dir_);
  }
  void TearDown() override {
    TNSetDeviceRoot("/");
    removeTree(dir_);
  }
  std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
  std::string dir_;
};

// Whether a captured line holds the fragment.
inline bool logHas(const ScopedLogCapture& log, const std::string& fragment) {
  for (const auto& line : log.lines()) {
    if (line.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Whether a captured line is at the level or more severe.
inline bool logHasLevelAtMost(const ScopedLogCapture& log, int level) {
  for (const auto& line : log.lines()) {
    if (line.level <= level) return true;
  }
  return false;
}

}  // namespace filetest
