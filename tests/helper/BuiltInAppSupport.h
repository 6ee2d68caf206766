// Built-in apps for the helper tests: a copy of the ad-hoc signed fixture app
// in the device root's "/Applications", given an identifier and the
// entitlement that asks for a data container, and signed again for it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"
#include "tests/platform/KSVFixtures.h"

namespace helpertest {

// The app's path; "" (with a test failure) when it could not be made.
inline std::string MakeBuiltInApp(const std::string& name, const std::string& identifier) {
  std::string path = TNDevicePath("/Applications/" + name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string entitlements = TNDevicePath("/container-required.plist");
  EXPECT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"com.corvane.private.security.container-required", true}}),
                             entitlements, PlistFormat::XML, nullptr));
  EXPECT_EQ(ksvtest::run("cp -a " + ksvtest::fixtures() + "/apps/AdHoc.app " + path), "");
  PlistDictionary info{{"ZCBundleExecutable", "AdHoc"}, {"ZCBundleIdentifier", identifier}, {"ZCBundleVersion", "1.0"}};
  EXPECT_TRUE(PlistWriteFile(PlistValue(info), path + "/Info.plist", PlistFormat::XML, nullptr));
  std::string failure = ksvtest::run(std::string(TN_BINARY_DIR) + "/tools/tn-sign --bundle " + path + " --identifier " +
                                     identifier + " --entitlements " + entitlements + " >/dev/null");
  EXPECT_EQ(failure, "");
  return failure.empty() ? path : "";
}

}  // namespace helpertest
