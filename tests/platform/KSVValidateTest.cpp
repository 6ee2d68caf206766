// Signature validation over real fixtures: linker-signed, signed, ad hoc, tampered,
// untrusted and profile-validated executables and bundles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/deviceprops/Sentiq.h"
#include "platform/ksv/libksv.h"
#include "tests/platform/KSVFixtures.h"

namespace {

using ksvtest::readBytes;
using ksvtest::writeBytes;

struct Result {
  uint32_t error = 0;
  PlistDictionary info;
};

Result validate(const std::string& path, PlistDictionary options = {}) {
  std::optional<PlistDictionary> info;
  Result r;
  r.error = KSVValidateSignatureAndCopyInfo(path, &options, &info);
  if (info) r.info = *info;
  return r;
}

PlistDictionary adHocAllowed() { return {{kKSVValidationOptionAllowAdHocSigning, true}}; }

std::string hex(uint32_t n) {
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%08x", n);
  return buf;
}
#define EXPECT_KSV(actual, expected) EXPECT_EQ(hex(actual), hex(expected)) << KSVCopyErrorStringForErrorCode(actual)

class KSVValidate : public ::testing::Test {
 protected:
  void SetUp() override {
    KSV_REQUIRE_FIXTURES();
    root_ = std::make_unique<ksvtest::DeviceRootWithAnchors>();
    fx_ = ksvtest::fixtures();
  }
  void TearDown() override {
    root_.reset();
    SentiqResetForTesting();
  }
  bool installProfile(const std::string& name) { return ksvtest::installFixtureProfile(name) == 0; }
  std::unique_ptr<ksvtest::DeviceRootWithAnchors> root_;
  std::string fx_;
};

// The linker's own ad-hoc signatures, thin and fat, verify as they are.
TEST_F(KSVValidate, LinkerSignedExecutablesVerifyUnchanged) {
  for (const char* name : {"linker-arm64", "linker-x86_64", "linker-fat"}) {
    SCOPED_TRACE(name);
    Result r = validate(fx_ + "/bin/" + name, adHocAllowed());
    EXPECT_KSV(r.error, kKSVSuccess);
    const std::string* id = r.info.string(kKSVValidationInfoSigningID);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(*id, name);  // the linker names the signature after its output
    EXPECT_FALSE(r.info.contains(kKSVValidationInfoSignerCertificate));
    EXPECT_FALSE(r.info.contains(kKSVValidationInfoEntitlements));
    ASSERT_NE(r.info.find(kKSVValidationInfoValidatedByProfile), nullptr);
    EXPECT_FALSE(r.info.find(kKSVValidationInfoValidatedByProfile)->boolValue());
    // Without the option an ad-hoc signature is refused.
    EXPECT_KSV(validate(fx_ + "/bin/" + name).error, kKSVErrorAdHocNotAllowed);
  }
}

// One file has one identity: slices signed under different identifiers are refused.
TEST_F(KSVValidate, SlicesOfDifferentIdentitiesDisagree) {
  EXPECT_KSV(validate(fx_ + "/bin/linker-mixed", adHocAllowed()).error, kKSVErrorSlicesDisagree);
}

// A bundle must seal its Info.plist: a linker signature inside one does not.
TEST_F(KSVValidate, LinkerSignedBundleHasUnsealedInfoPlist) {
  EXPECT_KSV(validate(fx_ + "/apps/Linker.app", adHocAllowed()).error, kKSVErrorInfoPlistNotSealed);
}

// Signed by a platform anchor's leaf: identity, entitlements and certificate in the info.
TEST_F(KSVValidate, PlatformSignedBundles) {
  PlistData leaf = readBytes(fx_ + "/certs/platform-leaf.der");
  for (const char* app : {"Platform.app", "PlatformSHA256.app", "Fat.app"}) {
    SCOPED_TRACE(app);
    Result r = validate(fx_ + "/apps/" + app);
    EXPECT_KSV(r.error, kKSVSuccess);
    const PlistData* cert = r.info.data(kKSVValidationInfoSignerCertificate);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(*cert, leaf);
    EXPECT_FALSE(r.info.find(kKSVValidationInfoValidatedByProfile)->boolValue());
  }
  Result r = validate(fx_ + "/apps/Platform.app");
  EXPECT_EQ(*r.info.string(kKSVValidationInfoSigningID), "com.example.platform");
  const PlistDictionary* ents = r.info.dictionary(kKSVValidationInfoEntitlements);
  ASSERT_NE(ents, nullptr);
  EXPECT_TRUE(ents->find("platform-application")->boolValue());
  // Bare executables signed in place, one that had no signature command before.
  Result tool = validate(fx_ + "/bin/signed-arm64");
  EXPECT_KSV(tool.error, kKSVSuccess);
  EXPECT_EQ(*tool.info.string(kKSVValidationInfoSigningID), "com.example.tool");
  Result late = validate(fx_ + "/bin/late-signed-arm64");
  EXPECT_KSV(late.error, kKSVSuccess);
  EXPECT_EQ(*late.info.string(kKSVValidationInfoSigningID), "com.example.late");
}

// An ad-hoc bundle made by the signer: accepted only with the option, without a certificate.
TEST_F(KSVValidate, AdHocBundle) {
  EXPECT_KSV(validate(fx_ + "/apps/AdHoc.app").error, kKSVErrorAdHocNotAllowed);
  Result r = validate(fx_ + "/apps/AdHoc.app", adHocAllowed());
  EXPECT_KSV(r.error, kKSVSuccess);
  EXPECT_FALSE(r.info.contains(kKSVValidationInfoSignerCertificate));
  EXPECT_NE(r.info.dictionary(kKSVValidationInfoEntitlements), nullptr);
}

// Replaces the first occurrence of `from` in the file with `to` (same length).
bool patchFile(const std::string& path, const std::string& from, const std::string& to, int occurrences = 1) {
  std::vector<uint8_t> bytes = readBytes(path);
  bool any = false;
  auto at = bytes.begin();
  for (int i = 0; i < occurrences; i++) {
    at = std::search(at, bytes.end(), from.begin(), from.end());
    if (at == bytes.end()) break;
    std::copy(to.begin(), to.end(), at);
    any = true;
  }
  writeBytes(path, bytes);
  return any;
}

struct TamperCase {
  const char* name;
  std::function<void(const std::string& app)> tamper;
  uint32_t expected;
  bool signatureOnlyPasses;  // the damage lies in resources only
};

// Each kind of damage to a signed bundle fails with its own error number.
TEST_F(KSVValidate, TamperedBundlesFail) {
  const TamperCase cases[] = {
      {"one code byte",
       [](const std::string& app) {
         std::vector<uint8_t> b = readBytes(app + "/Platform");
         b[0x4000 + 3] ^= 0x01;  // inside the text page
         writeBytes(app + "/Platform", b);
       },
       kKSVErrorCodePageHashMismatch, false},
      {"a header byte",
       [](const std::string& app) {
         std::vector<uint8_t> b = readBytes(app + "/Platform");
         b[12] ^= 0x01;  // the file type
         writeBytes(app + "/Platform", b);
       },
       kKSVErrorCodePageHashMismatch, false},
      {"Info.plist",
       [](const std::string& app) { ASSERT_TRUE(patchFile(app + "/Info.plist", "1.0", "2.0")); },
       kKSVErrorInfoPlistHashMismatch, false},
      {"entitlements blob",
       [](const std::string& app) { ASSERT_TRUE(patchFile(app + "/Platform", "private.sample", "private.simple")); },
       kKSVErrorEntitlementsHashMismatch, false},
      {"identifier in both code directories",
       [](const std::string& app) {
         ASSERT_TRUE(patchFile(app + "/Platform", "com.example.platform", "com.evil.xxxplatform", 2));
       },
       kKSVErrorCMSSignatureInvalid, false},
      {"identifier in one code directory",
       [](const std::string& app) { ASSERT_TRUE(patchFile(app + "/Platform", "com.example.platform", "com.evil.xxxplatform")); },
       kKSVErrorCodeDirectoriesDisagree, false},
      {"a sealed resource",
       [](const std::string& app) { ASSERT_TRUE(patchFile(app + "/Resources/data.txt", "resource", "RESOURCE")); },
       kKSVErrorResourceModified, true},
      {"an added resource",
       [](const std::string& app) { writeBytes(app + "/Resources/extra.txt", {'x'}); },
       kKSVErrorResourceAdded, true},
      {"a removed resource",
       [](const std::string& app) { ASSERT_EQ(unlink((app + "/Resources/en.lproj/Strings.txt").c_str()), 0); },
       kKSVErrorResourceMissing, true},
      {"a retargeted link",
       [](const std::string& app) {
         ASSERT_EQ(unlink((app + "/Link").c_str()), 0);
         ASSERT_EQ(symlink("/etc/passwd", (app + "/Link").c_str()), 0);
       },
       kKSVErrorResourceModified, true},
      {"the resource seal",
       [](const std::string& app) { ASSERT_TRUE(patchFile(app + "/_CodeSignature/CodeResources", "Link", "Lunk")); },
       kKSVErrorResourceSealHashMismatch, true},
      {"no resource seal",
       [](const std::string& app) { ASSERT_EQ(ksvtest::run("rm -rf " + app + "/_CodeSignature"), ""); },
       kKSVErrorResourceSealMissing, true},
      {"executable is a link",
       [](const std::string& app) {
         ASSERT_EQ(rename((app + "/Platform").c_str(), (app + "/Real").c_str()), 0);
         ASSERT_EQ(symlink("Real", (app + "/Platform").c_str()), 0);
       },
       KSVPOSIXErrorNumber(ELOOP), false},
      {"truncated executable",
       [](const std::string& app) { ASSERT_EQ(truncate((app + "/Platform").c_str(), 0x8010), 0); },
       kKSVErrorMalformedExecutable, false},
      {"no executable",
       [](const std::string& app) { ASSERT_EQ(unlink((app + "/Platform").c_str()), 0); },
       KSVPOSIXErrorNumber(ENOENT), false},
  };
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string app = root_->copyOf("apps/Platform.app");
    EXPECT_KSV(validate(app).error, kKSVSuccess);
    c.tamper(app);
    EXPECT_KSV(validate(app).error, c.expected);
    Result signatureOnly = validate(app, {{kKSVValidationOptionValidateSignatureOnly, true}});
    EXPECT_KSV(signatureOnly.error, c.signatureOnlyPasses ? kKSVSuccess : c.expected);
    ksvtest::run("rm -rf " + app);
  }
}

// Signers that do not chain to an anchor, or are not meant for code, are refused.
TEST_F(KSVValidate, UntrustedSigners) {
  EXPECT_KSV(validate(fx_ + "/apps/Untrusted.app").error, kKSVErrorUntrustedSigner);
  EXPECT_KSV(validate(fx_ + "/apps/NoUsage.app").error, kKSVErrorUntrustedSigner);
  // An anchor store others could write to is not trusted at all.
  std::string anchors = KSVPlatformAnchorsDirectory();
  ASSERT_EQ(chmod(anchors.c_str(), 0777), 0);
  EXPECT_KSV(validate(fx_ + "/apps/Platform.app").error, kKSVErrorNoTrustAnchors);
  ASSERT_EQ(chmod(anchors.c_str(), 0755), 0);
  // Without anchors nothing signed is trusted.
  ASSERT_EQ(ksvtest::run("rm -rf " + KSVTrustAnchorsDirectory()), "");
  EXPECT_KSV(validate(fx_ + "/apps/Platform.app").error, kKSVErrorUntrustedSigner);
}

// A developer signer needs an installed profile; the profile's kind gives the flags.
TEST_F(KSVValidate, ProfileValidatedDeveloperBundle) {
  std::string app = fx_ + "/apps/Developer.app";
  EXPECT_KSV(validate(app).error, kKSVErrorNoAuthorizingProfile);

  struct { const char* profile; bool universal; bool local; } kinds[] = {
      {"device-list", false, false}, {"all-devices", true, false}, {"local", false, true}};
  SentiqSetAnswerForTesting(kKSVDeviceIdentifierProperty, "FIXTURE-DEVICE-1");
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.profile);
    ASSERT_EQ(ksvtest::run("rm -rf " + KSVProfilesDirectory()), "");
    ASSERT_TRUE(installProfile(k.profile));
    Result r = validate(app);
    EXPECT_KSV(r.error, kKSVSuccess);
    EXPECT_TRUE(r.info.find(kKSVValidationInfoValidatedByProfile)->boolValue());
    EXPECT_EQ(r.info.find(kKSVValidationInfoValidatedByUniversalProfile)->boolValue(), k.universal);
    EXPECT_EQ(r.info.find(kKSVValidationInfoValidatedByLocalProfile)->boolValue(), k.local);
    EXPECT_EQ(*r.info.data(kKSVValidationInfoSignerCertificate), readBytes(fx_ + "/certs/developer-leaf.der"));
    EXPECT_EQ(*r.info.string(kKSVValidationInfoTeamID), "TEAM123456");
    // The software-signing option still reports the profile, for the caller to refuse.
    Result software = validate(app, {{kKSVValidationOptionUseSoftwareSigningCert, true}});
    EXPECT_KSV(software.error, kKSVSuccess);
    EXPECT_TRUE(software.info.find(kKSVValidationInfoValidatedByProfile)->boolValue());
  }
  // A profile for another identifier, or fewer entitlements, authorises nothing.
  EXPECT_KSV(validate(fx_ + "/apps/WrongID.app").error, kKSVErrorNoAuthorizingProfile);
  EXPECT_KSV(validate(fx_ + "/apps/TooMuch.app").error, kKSVErrorNoAuthorizingProfile);
}

// A stored profile is checked again before it authorises: one replaced on disk by a
// rogue signer's does not count.
TEST_F(KSVValidate, ReplacedStoredProfileIsNotTrusted) {
  ASSERT_TRUE(installProfile("all-devices"));
  std::string stored = KSVProfilesDirectory() + "/22222222-2222-2222-2222-222222222222.profile";
  ASSERT_EQ(access(stored.c_str(), F_OK), 0);
  EXPECT_KSV(validate(fx_ + "/apps/Developer.app").error, kKSVSuccess);
  writeBytes(stored, readBytes(fx_ + "/profiles/rogue.corrabit"));
  EXPECT_KSV(validate(fx_ + "/apps/Developer.app").error, kKSVErrorNoAuthorizingProfile);
}

// Profiles that must not be installed, and files that are not profiles.
TEST_F(KSVValidate, ProfileInstallRefusals) {
  SentiqSetAnswerForTesting(kKSVDeviceIdentifierProperty, "FIXTURE-DEVICE-1");
  struct { const char* name; uint32_t expected; } cases[] = {
      {"other-device", kKSVErrorProfileNotForThisDevice},
      {"expired", kKSVErrorProfileExpired},
      {"rogue", kKSVErrorProfileSignatureInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KSVProfileRef p = KSVProfileCreateWithFile(kKSVAllocatorDefault, fx_ + "/profiles/" + c.name + ".corrabit");
    ASSERT_NE(p, nullptr);
    EXPECT_KSV(KSVInstallProvisioningProfile(p), c.expected);
  }
  // The device-list profile needs this device's identifier to be known.
  SentiqSetAnswerForTesting(kKSVDeviceIdentifierProperty, nullptr);
  KSVProfileRef deviceList = KSVProfileCreateWithFile(kKSVAllocatorDefault, fx_ + "/profiles/device-list.corrabit");
  ASSERT_NE(deviceList, nullptr);
  EXPECT_EQ(KSVProfileGetUUID(deviceList), "11111111-1111-1111-1111-111111111111");
  EXPECT_KSV(KSVInstallProvisioningProfile(deviceList), kKSVErrorProfileNotForThisDevice);
  // A UUID that would name a path elsewhere, a plain property list, an executable, nothing.
  for (const std::string& path : {fx_ + "/profiles/bad-uuid.corrabit", fx_ + "/profiles/local.plist",
                                 fx_ + "/bin/linker-arm64", fx_ + "/profiles/missing.corrabit"}) {
    EXPECT_EQ(KSVProfileCreateWithFile(kKSVAllocatorDefault, path), nullptr) << path;
  }
  EXPECT_KSV(KSVInstallProvisioningProfile(nullptr), kKSVErrorInvalidArgument);
}

// Paths that are not executables get an error number, never a crash.
TEST_F(KSVValidate, NotExecutables) {
  EXPECT_KSV(validate(fx_ + "/missing").error, KSVPOSIXErrorNumber(ENOENT));
  EXPECT_KSV(validate(fx_ + "/bin/m.c").error, kKSVErrorNotExecutable);
  EXPECT_KSV(validate(fx_ + "/bin/unsigned-arm64", adHocAllowed()).error, kKSVErrorNotSigned);
  EXPECT_KSV(validate(fx_ + "/bin").error, KSVPOSIXErrorNumber(ENOENT));  // a directory without Info.plist
  EXPECT_KSV(validate("").error, kKSVErrorInvalidArgument);
}

}  // namespace

// Every error number of the library has its own text; others do not.
TEST(KSVErrorStrings, OneTextPerNumber) {
  std::vector<std::string> seen;
  for (uint32_t n = kKSVErrorInternal; n <= kKSVErrorLast; n++) {
    std::string text = KSVCopyErrorStringForErrorCode(n);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << text;
    seen.push_back(text);
  }
  std::string unknown = KSVCopyErrorStringForErrorCode(0x12345678);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), unknown), seen.end());
  EXPECT_EQ(KSVCopyErrorStringForErrorCode(kKSVErrorLast + 1), unknown);
  EXPECT_EQ(kKSVErrorInternal, 0xE8008001u);
  EXPECT_EQ(KSVErrorSystem(kKSVErrorLast), 0x3Au);
  EXPECT_EQ(KSVErrorSubsystem(KSVPOSIXErrorNumber(2)), 3u);
}
