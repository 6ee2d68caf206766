// The device root: fixed paths of the system below a settable root.
#include "platform/root/DeviceRoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {
struct RestoreRoot {
  std::string saved = TNDeviceRoot();
  ~RestoreRoot() { TNSetDeviceRoot(saved); }
};
}  // namespace

TEST(DeviceRoot, PathsBelowTheRoot) {
  RestoreRoot restore;
  struct Case {
    std::string root, path, expected, rootAfter;
  } cases[] = {
      {"/", "/private/var/tavrind/", "/private/var/tavrind/", "/"},
      {"/tmp/r", "/private/var/mobile", "/tmp/r/private/var/mobile", "/tmp/r"},
      {"/tmp/r///", "/private/var/x", "/tmp/r/private/var/x", "/tmp/r"},
      {"/tmp/r", "relative", "/tmp/r/relative", "/tmp/r"},
      {"/tmp/r", "/", "/tmp/r/", "/tmp/r"},
      {"", "/private/var/x", "/private/var/x", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    TNSetDeviceRoot(c.root);
    EXPECT_EQ(TNDeviceRoot(), c.rootAfter);
    EXPECT_EQ(TNDevicePath(c.path), c.expected);
  }
}

// A relative root is fixed against the current directory when it is set.
TEST(DeviceRoot, RelativeRootBecomesAbsolute) {
  RestoreRoot restore;
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  TNSetDeviceRoot("device-root/");
  EXPECT_EQ(TNDeviceRoot(), std::string(cwd) + "/device-root");
  EXPECT_EQ(TNDevicePath("/private/var"), std::string(cwd) + "/device-root/private/var");
}
