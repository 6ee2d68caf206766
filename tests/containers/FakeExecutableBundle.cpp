// Real bundle directories for the container-model tests.
#include "tests/containers/FakeExecutableBundle.h"

#include <gtest/gtest.h>

#include "tests/BundleTestSupport.h"
#include "tests/daemon/MachOTestSupport.h"

namespace {

// Turns a FakeBundleSpec into a bundle directory on disk and loads that directory as a
// TNExecutableBundle. FakeBundleMake first writes through FakeBundleWrite, which converts the spec
// here, recursing into its extensions, and then opens what was written. dataContainerContentClass
// is not carried over: it is only compared with what the loaded bundle reports.
bundle_test::BundleSpec toBundleSpec(const FakeBundleSpec& spec) {
  bundle_test::BundleSpec out{spec.name, spec.identifier};
  // Zero leaves the executable source at its default. The major version sits above the low 16
  // bits: 0x000E0000 >> 16 is 14.
  if (spec.maxLinkedSDKVersion != 0) {
    EXPECT_EQ(spec.maxLinkedSDKVersion, 0x000E0000u) << "only the 14.0 fixture is at hand";
    out.executableSource = macho_test::Fixture("arm64");
  }
  // An empty list still writes the key, with an empty array; only nullopt leaves it out.
  if (spec.vpnPluginIdentifiers) {
    PlistArray ids;
    for (const std::string& id : *spec.vpnPluginIdentifiers) ids.push_back(id);
    out.extraInfo.set("VPNPlugin", ids);
  }
  for (const FakeBundleSpec& e : spec.extensions) out.plugIns.push_back(toBundleSpec(e));
  if (spec.extensionsFail) out.plugIns.push_back({"Broken.appex", ""});
  return out;
}

}  // namespace

void FakeBundleWrite(const FakeBundleSpec& spec, const std::string& directory) {
  bundle_test::WriteBundle(toBundleSpec(spec), directory);
}

std::shared_ptr<TNExecutableBundle> FakeBundleMake(const FakeBundleSpec& spec, const URL& parent) {
  FakeBundleWrite(spec, parent.path());
  TNErrorRef error;
  auto bundle = TNExecutableBundle::bundleForURL(parent.URLByAppendingPathComponent(spec.name, true), &error);
  // A failed load is reported without ending the test, so the caller can get a null bundle back.
  EXPECT_TRUE(bundle) << (error ? error->description() : std::string());
  if (bundle) {
    EXPECT_EQ(bundle->dataContainerContentClass(), spec.dataContainerContentClass) << spec.name;
  }
  return bundle;
}
