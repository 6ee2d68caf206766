// A device for the registry tests: a temporary device root with the fixture
// trust anchors, the SDK's extension points and a known device; bundle trees
// with real executables signed by the fixture signer; and installed apps,
// made as the install road leaves them (a live bundle container holding the
// bundle with its install type, and the data container it needs). Tests
// install through InstallApp only, so the real install can take its place.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/installation_locks.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/holdara/Holdara.h"
#include "tests/BundleTestSupport.h"
#include "tests/TestSupport.h"
#include "tests/library/bundles/ExtensionTestSupport.h"
#include "tests/platform/KSVFixtures.h"

namespace registry_test {

using bundle_test::BundleSpec;
using extension_test::AppexInfo;
using extension_test::Strings;

// The install type the fixture gives installed apps.
inline constexpr uint64_t kTestInstallType = 1;

inline std::string FixtureExecutable() { return ksvtest::fixtures() + "/bin/linker-arm64"; }

// layout with the fixture executable in it and in every child bundle (children
// without an executable name keep none).
inline BundleSpec WithExecutables(BundleSpec layout) {
  if (layout.executable && layout.writeExecutable) layout.executableSource = FixtureExecutable();
  for (auto* children : {&layout.plugIns, &layout.frameworks, &layout.services})
    for (BundleSpec& child : *children) child = WithExecutables(child);
  return layout;
}

// How the signer signs the bundles of a tree.
struct Signing {
  // Entitlements by bundle identifier; bundles not named get none.
  std::map<std::string, PlistDictionary> entitlements;
  // Ad-hoc instead of the fixture platform certificate.
  bool adHoc = false;
};

// Signs every bundle at or below dir that has an executable, innermost first,
// each under the identifier of its Info.plist. An empty string on success.
inline std::string SignTree(const std::string& dir, const Signing& signing) {
  namespace fs = std::filesystem;
  std::vector<fs::path> bundles;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory() || it->is_symlink()) continue;
    std::string ext = it->path().extension().string();
    if (ext == ".app" || ext == ".appex" || ext == ".framework" || ext == ".vpnplugin") bundles.push_back(it->path());
  }
  bundles.push_back(dir);
  // Deeper paths first: a bundle is sealed after everything inside it.
  std::stable_sort(bundles.begin(), bundles.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  const std::string fx = ksvtest::fixtures();
  for (const fs::path& bundle : bundles) {
    std::optional<PlistValue> info = PlistReadFile((bundle / "Info.plist").string(), nullptr, nullptr);
    const PlistDictionary* d = info ? info->dictionary() : nullptr;
    const std::string* identifier = d ? d->string("ZCBundleIdentifier") : nullptr;
    const std::string* executable = d ? d->string("ZCBundleExecutable") : nullptr;
    if (!identifier || !executable || !fs::exists(bundle / *executable)) continue;
    std::string command = std::string(TN_BINARY_DIR) + "/tools/tn-sign --bundle '" + bundle.string() +
                          "' --identifier " + *identifier;
    auto found = signing.entitlements.find(*identifier);
    if (found != signing.entitlements.end()) {
      std::string file = bundle.string() + ".entitlements.plist";
      if (!PlistWriteFile(PlistValue(found->second), file, PlistFormat::XML, nullptr)) return "cannot write " + file;
      command += " --entitlements '" + file + "'";
    }
    if (!signing.adHoc)
      command += " --cert " + fx + "/certs/platform-leaf.pem --key " + fx + "/certs/platform-leaf.key";
    std::string failure = ksvtest::run(command + " >/dev/null");
    std::error_code ec;
    fs::remove(bundle.string() + ".entitlements.plist", ec);
    if (!failure.empty()) return failure;
  }
  return "";
}

// Writes layout in parentDir with real executables, signs it and answers its path.
inline std::string WriteSignedBundle(const BundleSpec& layout, const std::string& parentDir,
                                     const Signing& signing = {}) {
  std::string path = bundle_test::WriteBundle(WithExecutables(layout), parentDir);
  std::string failure = SignTree(path, signing);
  EXPECT_EQ(failure, "") << path;
  return path;
}

// What InstallApp leaves besides the bundle container.
struct Installed {
  std::shared_ptr<TNBundleContainer> bundleContainer;
  std::shared_ptr<TNDataContainer> dataContainer;  // nil when none is needed
};

// Installs the bundle at path (it is moved) into a live bundle container of
// its kind (an app's, or a VPN plug-in's for ".vpnplugin"), replacing an
// installed one of the same identifier, with its install type and the data
// container it needs made live.
inline Installed InstallApp(const std::string& path) {
  Installed installed;
  TNErrorRef error;
  URL url = URL::fileURL(path, true);
  auto bundle = TNExecutableBundle::bundleForURL(url, &error);
  EXPECT_TRUE(bundle) << path << ": " << (error ? error->description() : "");
  if (!bundle) return installed;
  const std::string identifier = bundle->identifier();
  TNContainerContentClass contentClass = url.pathExtension() == "vpnplugin" ? TNContainerContentClassVPNPluginBundle
                                                                            : TNContainerContentClassAppBundle;
  auto existing = TNBundleContainer::containerWithIdentifier(identifier, contentClass, false, nullptr, nullptr);
  auto container = TNBundleContainer::tempContainerWithIdentifier(identifier, contentClass, &error);
  EXPECT_TRUE(container) << (error ? error->description() : "");
  if (!container) return installed;
  bool moved = container->captureBundleByMoving(bundle, &error) && bundle->setRGInstallType(kTestInstallType, &error) &&
               container->makeContainerLiveReplacingContainer(
                   existing, existing ? TNContainerReplacementReasonReplace : TNContainerReplacementReasonNewContainer,
                   &error);
  EXPECT_TRUE(moved) << identifier << ": " << (error ? error->description() : "");
  if (!moved) return installed;
  installed.bundleContainer = container;
  if (bundle->needsDataContainer()) {
    installed.dataContainer = bundle->dataContainerCreatingIfNeeded(true, true, nullptr, &error);
    EXPECT_TRUE(installed.dataContainer) << identifier << ": " << (error ? error->description() : "");
  }
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  return installed;
}

// The live bundle container of an installed app, loaded afresh (as a walk
// finds it).
inline std::shared_ptr<TNBundleContainer> LiveAppContainer(const std::string& identifier) {
  return TNBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, nullptr);
}

// The app "com.example.rich" in dir: app groups, a settings bundle, one
// extension that fits and one that needs a later OS, and a Glimmet 2.0 app
// with an interface glance whose Glimmet extension carries a complication
// and three intents extensions (one of them for a later OS). Signed.
inline std::string WriteRichApp(const std::string& dir) {
  auto intents = [](const char* name, const char* id, PlistArray supported, PlistArray restricted,
                    PlistDictionary extra = {}) {
    PlistDictionary attributes{{"IntentsSupported", supported}, {"IntentsRestrictedWhileLocked", restricted}};
    PlistDictionary info =
        AppexInfo(extension_test::kIntents, {{"KEExtension", extension_test::ExtensionDictionary(extension_test::kIntents, {{"KEExtensionAttributes", attributes}})}});
    for (const auto& [k, v] : extra) info.set(k, v);
    return BundleSpec{.name = name, .identifier = id, .extraInfo = info};
  };
  BundleSpec glimmetExtension{
      .name = "Ext.appex",
      .identifier = "com.example.rich.watch.ext",
      .extraInfo = AppexInfo(extension_test::kGlimmet, {{"HRTComplicationPrincipalClass", "Complication"},
                                        {"HRTComplicationSupportedFamilies", Strings({"modular", "circular"})}}),
      .plugIns = {intents("IntentsA.appex", "com.example.rich.watch.ext.a", Strings({"A", "B"}), Strings({"A"})),
                  intents("IntentsB.appex", "com.example.rich.watch.ext.b", Strings({"B", "C"}), Strings({"C"})),
                  intents("Later.appex", "com.example.rich.watch.ext.later", Strings({"Z"}), Strings({"Z"}),
                          {{"MinimumOSVersion", "99.0"}})}};
  BundleSpec watch{.name = "Watch.app",
                   .identifier = "com.example.rich.watch",
                   .extraInfo = {{"GMGlimmetApp", true}, {"QDDeviceFamily", PlistArray{4}}, {"ZCBundleVersion", "1"}},
                   .plugIns = {glimmetExtension}};
  BundleSpec app{.name = "Rich.app",
                 .identifier = "com.example.rich",
                 .extraInfo = {{"ZCBundleVersion", "1.0"}},
                 .plugIns = {BundleSpec{.name = "Share.appex", .identifier = "com.example.rich.share",
                                        .extraInfo = AppexInfo(extension_test::kPlain)},
                             BundleSpec{.name = "Future.appex", .identifier = "com.example.rich.future",
                                        .extraInfo = AppexInfo(extension_test::kPlain, {{"MinimumOSVersion", "99.0"}})}}};
  std::string path = bundle_test::WriteBundle(WithExecutables(app), dir);
  std::string watchPath = bundle_test::WriteBundle(WithExecutables(watch), path + "/Dovik");
  bundle_test::WriteFile(watchPath + "/Interface-glance.plist", "<plist/>");
  std::filesystem::create_directories(path + "/Settings.bundle");
  Signing signing{.entitlements = {
                      {"com.example.rich", {{"com.corvane.security.application-groups", Strings({"group.com.example.shared"})}}},
                      {"com.example.rich.share", {{"com.example.sample", true}}},
                  }};
  EXPECT_EQ(SignTree(path, signing), "");
  return path;
}

// A device root with the fixture trust anchors, the extension points the
// tests use, and a device at OS 14.0 that has "wifi" and lacks "nfc".
class RegistryTest : public ::testing::Test {
 protected:
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};

  void SetUp() override {
    KSV_REQUIRE_FIXTURES();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    SentiqResetForTesting();
    SentiqSetAnswerForTesting("ProductVersion", "14.0");
    SentiqSetAnswerForTesting("wifi", true);
    using namespace extension_test;
    for (const char* point : {kGlimmet, kIntents, kIntentsUI, kPayloadProvider, kFileProvider, kPlain})
      WriteExtensionPoint(point, PlistValue(PlistDictionary()));
    std::string anchors = root("/private/var/db/ksv/TrustAnchors");
    std::filesystem::create_directories(anchors + "/Platform");
    std::filesystem::create_directories(anchors + "/Developer");
    for (const std::string& d : {root("/private"), root("/private/var"), root("/private/var/db"),
                                 root("/private/var/db/ksv"), anchors, anchors + "/Platform", anchors + "/Developer"})
      chmod(d.c_str(), 0755);
    std::filesystem::copy_file(ksvtest::fixtures() + "/certs/platform-ca.pem", anchors + "/Platform/platform-ca.pem");
    for (const char* d : {"/Applications", "/System/Library/Fundry", "/CorvaneInternal/Applications",
                          "/System/Library/Frameworks", "/Developer/Applications", "/staging"})
      std::filesystem::create_directories(root(d));
  }
  void TearDown() override {
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    TNSetLockWaitHookForTesting(nullptr);
    SentiqResetForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // A directory below the root for writing bundles before they are installed.
  std::string staging() const { return root("/staging"); }

  ScopedDeviceRoot root;
};

}  // namespace registry_test
