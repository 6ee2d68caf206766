// Signed bundle trees for the install tests, made at test time: each bundle's
// Info.plist, an executable copied from the code-signature fixtures
// (tools/make-ksv-fixtures.sh), resources, child bundles (frameworks, app
// extensions, service bundles, wearable apps), and a signature by tn-sign with
// a fixture signer, inner bundles first so that each seal covers them as
// signed. Also the app most install tests start from: an app with a
// framework, two app extensions, a service bundle and a wearable app, and a
// device root that trusts the fixture signers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/base/TNGlobalConfiguration.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/ipc/PiporaExtensionPoint.h"
#include "platform/plist/PlistSerialization.h"
#include "tests/BundleTestSupport.h"
#include "tests/TestSupport.h"
#include "tests/platform/KSVFixtures.h"

namespace signed_test {

// Who signs a bundle: the platform's own signer (trusted alone), a developer
// (trusted only through an installed profile), nobody (ad hoc), a signer no
// anchor trusts, or no signature at all.
enum class Signer { Platform, Developer, AdHoc, Untrusted, Unsigned };

inline constexpr const char* kTeam = "TEAM123456";
inline constexpr const char* kArm64Executable = "bin/linker-arm64";
inline constexpr const char* kX86Executable = "bin/linker-x86_64";
inline constexpr const char* kUnsignedExecutable = "bin/unsigned-arm64";
inline constexpr const char* kGlimmetV1Executable = "bin/gm-v1";
inline constexpr const char* kGlimmetV2Executable = "bin/gm-v2";

struct SignedBundle {
  std::string name;        // directory name, "A.app"
  std::string identifier;  // ZCBundleIdentifier and, unless signingIdentifier is set, the signing identifier
  Signer signer = Signer::Platform;
  std::optional<PlistDictionary> entitlements = std::nullopt;  // signed with the code; none when absent
  PlistDictionary info = {};  // further Info.plist entries (over the three basic ones)
  std::string executable = kArm64Executable;  // fixture file copied as the executable
  std::string signingIdentifier = {};
  std::vector<SignedBundle> frameworks = {};  // "Frameworks"
  std::vector<SignedBundle> plugIns = {};     // "PlugIns"
  std::vector<SignedBundle> services = {};    // "PiporaServices"
  std::vector<SignedBundle> dovik = {};       // "Dovik" (wearable 2.0 apps)
  std::vector<SignedBundle> inside = {};      // directly in the bundle (a wearable 1.0 app in its extension)
  // Further files (path below the bundle, content), sealed with the bundle.
  std::vector<std::pair<std::string, std::string>> files = {{"Resources/data.txt", "resource data\n"}};
  // Symbolic links (path below the bundle, content), sealed with the bundle.
  std::vector<std::pair<std::string, std::string>> links = {};
  std::string embeddedProfile = {};  // a fixture profile (tools/make-ksv-fixtures.sh) as "embedded.corrabit"
};

// The executable's name in a bundle: its directory name without extension.
inline std::string ExecutableName(const SignedBundle& bundle) {
  return bundle.name.substr(0, bundle.name.rfind('.'));
}

// tn-sign's arguments for a signer; empty for an ad-hoc signature.
inline std::string SignerArguments(Signer signer) {
  const std::string certs = ksvtest::fixtures() + "/certs/";
  switch (signer) {
    case Signer::Platform:
      return " --cert " + certs + "platform-leaf.pem --key " + certs + "platform-leaf.key";
    case Signer::Developer:
      return std::string(" --team ") + kTeam + " --cert " + certs + "developer-leaf.pem --key " + certs +
             "developer-leaf.key --chain " + certs + "developer-ca.pem";
    case Signer::Untrusted:
      return " --cert " + certs + "untrusted-leaf.pem --key " + certs + "untrusted-leaf.key --chain " + certs +
             "untrusted-ca.pem";
    case Signer::AdHoc:
    case Signer::Unsigned:
      return "";
  }
  return "";
}

// Signs the bundle directory at path as bundle says (nothing for Unsigned).
inline void SignBundleAt(const std::string& path, const SignedBundle& bundle) {
  if (bundle.signer == Signer::Unsigned) return;
  std::string command = std::string(TN_BINARY_DIR) + "/tools/tn-sign --bundle " + path + " --identifier " +
                        (bundle.signingIdentifier.empty() ? bundle.identifier : bundle.signingIdentifier) +
                        SignerArguments(bundle.signer);
  std::string entitlementsPath;
  if (bundle.entitlements) {
    // Outside the bundle, or its seal would cover it.
    char tmpl[] = "/tmp/tn-entitlements.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    entitlementsPath = tmpl;
    ASSERT_TRUE(PlistWriteFile(PlistValue(*bundle.entitlements), entitlementsPath, PlistFormat::XML, nullptr));
    command += " --entitlements " + entitlementsPath;
  }
  EXPECT_EQ(ksvtest::run(command + " >/dev/null"), "") << path;
  if (!entitlementsPath.empty()) unlink(entitlementsPath.c_str());
}

// Writes bundle as parentDir/bundle.name, children first, and signs it; its path.
inline std::string WriteSignedBundle(const SignedBundle& bundle, const std::string& parentDir) {
  namespace fs = std::filesystem;
  std::string dir = parentDir + "/" + bundle.name;
  fs::create_directories(dir);
  PlistDictionary info{{"ZCBundleIdentifier", bundle.identifier},
                       {"ZCBundleExecutable", ExecutableName(bundle)},
                       {"ZCBundleVersion", "1.0"}};
  for (const auto& [key, value] : bundle.info) info.set(key, value);
  EXPECT_TRUE(PlistWriteFile(PlistValue(info), dir + "/Info.plist", PlistFormat::XML, nullptr)) << dir;
  std::string executable = bundle.signer == Signer::Unsigned && bundle.executable == kArm64Executable
                               ? kUnsignedExecutable
                               : bundle.executable;
  fs::copy_file(ksvtest::fixtures() + "/" + executable, dir + "/" + ExecutableName(bundle),
                fs::copy_options::overwrite_existing);
  for (const auto& [path, content] : bundle.files) bundle_test::WriteFile(dir + "/" + path, content);
  for (const auto& [path, content] : bundle.links) {
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    fs::create_symlink(content, dir + "/" + path);
  }
  if (!bundle.embeddedProfile.empty())
    fs::copy_file(ksvtest::fixtures() + "/profiles/" + bundle.embeddedProfile + ".corrabit",
                  dir + "/embedded.corrabit", fs::copy_options::overwrite_existing);
  for (const SignedBundle& child : bundle.frameworks) WriteSignedBundle(child, dir + "/Frameworks");
  for (const SignedBundle& child : bundle.plugIns) WriteSignedBundle(child, dir + "/PlugIns");
  for (const SignedBundle& child : bundle.services) WriteSignedBundle(child, dir + "/PiporaServices");
  for (const SignedBundle& child : bundle.dovik) WriteSignedBundle(child, dir + "/Dovik");
  for (const SignedBundle& child : bundle.inside) WriteSignedBundle(child, dir);
  SignBundleAt(dir, bundle);
  return dir;
}

// --- The full app.

inline constexpr const char* kFullAppIdentifier = "com.example.full";
inline constexpr const char* kWearableIdentifier = "com.example.full.wearableapp";
inline constexpr const char* kGlimmetExtensionPoint = "com.corvane.glimmet";
// An extension point with nothing to fill in.
inline constexpr const char* kPlainExtensionPoint = "com.test.plain";

// The Info.plist entries of an app extension of the point that passes every
// metadata rule, with extra entries set over them.
inline PlistDictionary ExtensionInfo(const std::string& point, const PlistDictionary& extra = {}) {
  PlistDictionary extension{{"KEExtensionPointIdentifier", point}, {"KEExtensionPrincipalClass", "Principal"}};
  PlistDictionary info{{"ZCBundleName", "Extension"}, {"KEExtension", extension}};
  for (const auto& [key, value] : extra) info.set(key, value);
  return info;
}

// A Glimmet extension whose attributes name the wearable app appIdentifier.
inline PlistDictionary GlimmetExtensionInfo(const std::string& appIdentifier) {
  PlistDictionary extension{{"KEExtensionPointIdentifier", kGlimmetExtensionPoint},
                            {"KEExtensionPrincipalClass", "Principal"},
                            {"KEExtensionAttributes", PlistDictionary{{"GMAppBundleIdentifier", appIdentifier}}}};
  return PlistDictionary{{"ZCBundleName", "Glimmet"}, {"KEExtension", extension}};
}

// The Info.plist entries of a wearable app for the companion app.
inline PlistDictionary WearableInfo(const std::string& companion, const char* minimumOS) {
  PlistDictionary info{{"GMGlimmetApp", true},
                       {"QDDeviceFamily", PlistArray{PlistValue(4)}},
                       {"GMCompanionAppBundleIdentifier", companion}};
  if (minimumOS) info.set("MinimumOSVersion", minimumOS);
  return info;
}

enum class Wearable { None, V1, V2 };

// The app's own entitlements: its application identifier, and for a
// platform-signed app the service bundles (a developer profile allows
// neither that nor anything else beyond the identifier).
inline PlistDictionary FullAppEntitlements(Signer signer, const std::string& identifier = kFullAppIdentifier) {
  PlistDictionary entitlements{{"application-identifier", std::string(kTeam) + "." + identifier}};
  if (signer == Signer::Platform) entitlements.set("com.corvane.private.tavrin.pipora-services-enabled", true);
  return entitlements;
}

// "com.example.full": a framework, two app extensions, a service bundle and,
// unless None, a wearable app. The wearable 1.0 app lies in the Glimmet
// extension (which is then the second extension and carries "lproj"
// folders the app lacks); the 2.0 app lies in "Dovik" with its own Glimmet
// extension and framework. Every bundle is signed by signer; a wearable
// app's executable is the platform's stub.
inline SignedBundle FullApp(Wearable wearable = Wearable::V2, Signer signer = Signer::Platform) {
  std::string app = kFullAppIdentifier;
  SignedBundle full{.name = "Full.app", .identifier = app, .signer = signer,
                    .entitlements = FullAppEntitlements(signer)};
  full.frameworks.push_back({.name = "Kit.framework", .identifier = app + ".kit", .signer = signer});
  full.plugIns.push_back({.name = "Share.appex", .identifier = app + ".share", .signer = signer,
                          .info = ExtensionInfo(kPlainExtensionPoint)});
  full.services.push_back({.name = "Helper.pipora", .identifier = app + ".helper", .signer = signer,
                           .info = PlistDictionary{{"PiporaService", PlistDictionary{{"ServiceType", "Application"}}}}});
  switch (wearable) {
    case Wearable::None:
      full.plugIns.push_back({.name = "Today.appex", .identifier = app + ".today", .signer = signer,
                              .info = ExtensionInfo(kPlainExtensionPoint)});
      break;
    case Wearable::V1: {
      SignedBundle one{.name = "Watch.app", .identifier = kWearableIdentifier, .signer = signer,
                       .info = WearableInfo(app, nullptr), .executable = kGlimmetV1Executable};
      full.plugIns.push_back({.name = "Watch.appex", .identifier = app + ".wearableextension", .signer = signer,
                              .info = GlimmetExtensionInfo(kWearableIdentifier),
                              .inside = {one},
                              .files = {{"en.lproj/Interface.strings", "\"k\" = \"v\";\n"},
                                        {"fr.lproj/Interface.strings", "\"k\" = \"w\";\n"}}});
      break;
    }
    case Wearable::V2: {
      full.plugIns.push_back({.name = "Today.appex", .identifier = app + ".today", .signer = signer,
                              .info = ExtensionInfo(kPlainExtensionPoint)});
      std::string wearableExtension = std::string(kWearableIdentifier) + ".wearableextension";
      SignedBundle two{.name = "Watch.app", .identifier = kWearableIdentifier, .signer = signer,
                       .info = WearableInfo(app, "3.0"), .executable = kGlimmetV2Executable};
      two.plugIns.push_back({.name = "Watch.appex", .identifier = wearableExtension, .signer = signer,
                             .info = GlimmetExtensionInfo(kWearableIdentifier)});
      two.frameworks.push_back({.name = "WristKit.framework", .identifier = std::string(kWearableIdentifier) + ".kit",
                                .signer = signer});
      full.dovik.push_back(two);
      break;
    }
  }
  return full;
}

// --- The device.

// A device root that trusts the fixture signers, knows the extension points
// the full app uses, runs OS 14.0 on an arm64 CPU, and takes the daemon's
// user to be this process's; every setting goes back afterwards.
class SignedDevice {
 public:
  SignedDevice() {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    SentiqResetForTesting();
    SentiqSetAnswerForTesting("ProductVersion", "14.0");
    SentiqSetAnswerForTesting("SupportedDeviceFamilies", PlistArray{PlistValue(1)});
    SentiqSetAnswerForTesting("CPUType", 16777228);
    SentiqSetAnswerForTesting("CPUSubtype", 0);
    SentiqSetAnswerForTesting(kSQOProductType, "Vela3,1");
    for (const char* point : {kGlimmetExtensionPoint, kPlainExtensionPoint}) writeExtensionPoint(point);
  }
  ~SignedDevice() {
    SentiqResetForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }
  SignedDevice(const SignedDevice&) = delete;
  SignedDevice& operator=(const SignedDevice&) = delete;

  const std::string& path() const { return root_.path(); }
  // The host path of a device path.
  std::string operator()(const std::string& devicePath) const { return TNDevicePath(devicePath); }
  // A fresh directory below the root, as a staged package's "extracted".
  std::string freshDirectory() {
    std::string dir = root_.path() + "/staging/" + std::to_string(next_++);
    std::filesystem::create_directories(dir);
    return dir;
  }
  // Writes the bundle into a fresh directory; its path.
  std::string write(const SignedBundle& bundle) { return WriteSignedBundle(bundle, freshDirectory()); }

  // Removes the built-in apps and frameworks a test put in the root.
  void removeBuiltIns() {
    for (const char* directory : {"/Applications", "/CorvaneInternal", "/System/Library/Fundry",
                                  "/System/Library/Frameworks", "/System/Library/PrivateFrameworks"})
      std::filesystem::remove_all(TNDevicePath(directory));
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  static void writeExtensionPoint(const std::string& identifier) {
    std::string directory = PiporaExtensionPointDirectory();
    std::filesystem::create_directories(directory);
    chmod(directory.c_str(), 0755);
    std::string path = directory + "/" + identifier + ".plist";
    EXPECT_TRUE(PlistWriteFile(PlistValue(PlistDictionary()), path, PlistFormat::Binary, nullptr)) << path;
    chmod(path.c_str(), 0644);
  }

 private:
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
  ScopedEnvironmentVariable daemonGID_{"TAVRIN_DAEMON_GID", std::to_string(getegid())};
  ksvtest::DeviceRootWithAnchors root_;
  int next_ = 0;
};

}  // namespace signed_test
