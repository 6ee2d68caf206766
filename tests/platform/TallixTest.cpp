// Diagnostic counters kept in a file below the device root.
#include "platform/tallix/Tallix.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/plist/PlistSerialization.h"
#include "tests/platform/KSVFixtures.h"

namespace {

class Tallix : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tn-tallix.XXXXXX";
    root_ = mkdtemp(tmpl);
    TNSetDeviceRoot(root_);
  }
  void TearDown() override {
    ksvtest::run("rm -rf " + root_);
    TNSetDeviceRoot("/");
  }
  std::string root_;
};

// Values add up per name, and the file holds them where tests read them.
TEST_F(Tallix, AddsPerName) {
  EXPECT_EQ(TallixCopyValueForScalarKey("com.corvane.Tavrin.UPPInstallCounter"), std::nullopt);
  TallixAddValueForScalarKey("com.corvane.Tavrin.UPPInstallCounter", 1);
  TallixAddValueForScalarKey("com.corvane.Tavrin.UPPInstallCounter", 2);
  TallixAddValueForScalarKey("other", -5);
  EXPECT_EQ(TallixCopyValueForScalarKey("com.corvane.Tavrin.UPPInstallCounter"), 3);
  EXPECT_EQ(TallixCopyValueForScalarKey("other"), -5);
  EXPECT_EQ(TallixCountersPath(), root_ + "/private/var/db/tallix/Counters.plist");
  auto file = PlistReadFile(TallixCountersPath(), nullptr, nullptr);
  ASSERT_TRUE(file && file->dictionary());
  EXPECT_EQ(file->dictionary()->find("other")->int64Value(), -5);
}

// Additions from many threads are none of them lost.
TEST_F(Tallix, ConcurrentAdditionsAddUp) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 10; i++) TallixAddValueForScalarKey("shared", 1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(TallixCopyValueForScalarKey("shared"), 80);
}

// A damaged counters file counts from zero instead of failing the caller.
TEST_F(Tallix, DamagedFileStartsOver) {
  TallixAddValueForScalarKey("x", 1);
  ksvtest::writeBytes(TallixCountersPath(), {'n', 'o', 'p', 'e'});
  TallixAddValueForScalarKey("x", 4);
  EXPECT_EQ(TallixCopyValueForScalarKey("x"), 4);
}

}  // namespace
