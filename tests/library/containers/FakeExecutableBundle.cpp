// Real bundle directories for the container-model tests.
#include "tests/library/containers/FakeExecutableBundle.h"

#include <gtest/gtest.h>

#include "tests/BundleTestSupport.h"
#include "tests/MachOTestSupport.h"

namespace {

// Recurses through the extensions, so nested specifiers get the same treatment. The expected data
// class isn't carried over; FakeBundleMake compares it for the outermost bundle only.
bundle_test::BundleSpec toBundleSpec(const FakeBundleSpec& specifier) {
  bundle_test::BundleSpec out{specifier.name, specifier.identifier};
  // The number itself is never written: any nonzero value selects the arm64 fixture, and one other
  // than 0x000E0000 (14 << 16) also fails the test.
  if (specifier.maxLinkedSDKVersion != 0) {
    EXPECT_EQ(specifier.maxLinkedSDKVersion, 0x000E0000u) << "only the 14.0 fixture is at hand";
    out.executableSource = macho_test::Fixture("arm64");
  }
  // An empty list still writes an empty "VPNPlugin" array; only nullopt leaves the key out.
  if (specifier.vpnPluginIdentifiers) {
    PlistArray ids;
    for (const std::string& id : *specifier.vpnPluginIdentifiers) ids.push_back(id);
    out.extraInfo.set("VPNPlugin", ids);
  }
  for (const FakeBundleSpec& e : specifier.extensions) out.plugIns.push_back(toBundleSpec(e));
  if (specifier.extensionsFail) out.plugIns.push_back({"Broken.appex", ""});
  return out;
}

}  // namespace

void FakeBundleWrite(const FakeBundleSpec& specifier, const std::string& directory) {
  bundle_test::WriteBundle(toBundleSpec(specifier), directory);
}

std::shared_ptr<TNExecutableBundle> FakeBundleMake(const FakeBundleSpec& specifier, const URL& parent) {
  FakeBundleWrite(specifier, parent.path());
  TNErrorRef error;
  auto bundle = TNExecutableBundle::bundleForURL(parent.URLByAppendingPathComponent(specifier.name, true), &error);
  EXPECT_TRUE(bundle) << (error ? error->description() : std::string());
  // EXPECT_TRUE doesn't stop the function, so a failed load gets past it and callers receive null.
  if (bundle) {
    EXPECT_EQ(bundle->dataContainerContentClass(), specifier.dataContainerContentClass) << specifier.name;
  }
  return bundle;
}
