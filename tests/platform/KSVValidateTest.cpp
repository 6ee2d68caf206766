// Signature validation over real fixtures: linker-signed, signed, ad hoc, tampered,
// untrusted and profile-validated executables and bundles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/deviceprops/Sentiq.h"
#include "platform/ksv/KSVInternal.h"
#include "platform/ksv/KSVMachO.h"
#include "platform/ksv/KSVSignatureBlob.h"
#include "platform/ksv/libksv.h"
#include "platform/plist/PlistSerialization.h"
#include "tests/TestSupport.h"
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
#define ASSERT_KSV(actual, expected) ASSERT_EQ(hex(actual), hex(expected)) << KSVCopyErrorStringForErrorCode(actual)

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

// A thin signed executable taken apart, to put its signature together again
// with some pieces changed.
struct SignedExecutable {
  std::string path;
  std::vector<uint8_t> bytes;
  KSVSlice slice;
  KSVSignatureBlob blob;

  explicit SignedExecutable(const std::string& p) : path(p), bytes(readBytes(p)) {
    KSVExecutable exe;
    uint32_t err = 0;
    EXPECT_TRUE(KSVParseExecutable(bytes.data(), bytes.size(), &exe, &err));
    slice = exe.slices.front();
    EXPECT_TRUE(KSVParseSignatureBlob(bytes.data() + slice.signatureOffset, slice.signatureSize, &blob, &err));
  }
  // The signature as the signer lays it out, with the given directories and CMS message.
  void write(const std::vector<std::vector<uint8_t>>& directories, const std::vector<uint8_t>& cms) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blobs = {{kKSVSlotCodeDirectory, directories[0]}};
    if (blob.requirements) blobs.push_back({kKSVSlotRequirements, *blob.requirements});
    if (blob.entitlements) blobs.push_back({kKSVSlotEntitlements, *blob.entitlements});
    for (size_t i = 1; i < directories.size(); i++) blobs.push_back({kKSVSlotAlternateCodeDirectories + uint32_t(i - 1), directories[i]});
    blobs.push_back({kKSVSlotCMSSignature, KSVMakeBlob(kKSVMagicBlobWrapper, cms.data(), cms.size())});
    std::vector<uint8_t> signature = KSVMakeSuperBlob(blobs);
    ASSERT_LE(signature.size(), slice.signatureSize);
    signature.resize(slice.signatureSize, 0);
    std::copy(signature.begin(), signature.end(), bytes.begin() + slice.signatureOffset);
    writeBytes(path, bytes);
  }
  std::vector<std::vector<uint8_t>> directories() const {
    std::vector<std::vector<uint8_t>> out;
    for (const KSVCodeDirectory& cd : blob.codeDirectories) out.push_back(cd.bytes);
    return out;
  }
  // Directory `which` made again from the code with another page size: it matches the file.
  std::vector<uint8_t> remade(size_t which, uint8_t pageSizeLog2) const {
    const KSVCodeDirectory& cd = blob.codeDirectories[which];
    KSVCodeDirectorySpec specifier;
    specifier.identifier = cd.identifier;
    specifier.teamIdentifier = cd.teamIdentifier;
    specifier.flags = cd.flags;
    specifier.hashType = cd.hashType;
    specifier.pageSizeLog2 = pageSizeLog2;
    specifier.codeLimit = cd.codeLimit;
    for (uint32_t n = 1; n <= cd.nSpecialSlots; n++) {
      if (cd.bindsSpecialSlot(n))
        specifier.specialSlots.push_back({n, std::vector<uint8_t>(cd.specialSlotHash(n), cd.specialSlotHash(n) + cd.hashSize)});
    }
    return KSVMakeCodeDirectory(specifier, bytes.data());
  }
};

// A detached CMS message over `content` by the fixture platform leaf, with
// the given code-directory digest list among its signed attributes (none when empty).
std::vector<uint8_t> platformCMS(const std::string& fx, const std::vector<uint8_t>& content, const std::vector<uint8_t>& list) {
  BIO* bio = BIO_new_file((fx + "/certs/platform-leaf.pem").c_str(), "r");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_file((fx + "/certs/platform-leaf.key").c_str(), "r");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
  CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, nullptr, flags);
  if (!list.empty()) {
    ASN1_OBJECT* oid = OBJ_txt2obj(kKSVCodeDirectoryDigestsOID, 1);
    CMS_signed_add1_attr_by_OBJ(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0), oid, V_ASN1_SEQUENCE,
                                list.data(), int(list.size()));
    ASN1_OBJECT_free(oid);
  }
  BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
  CMS_final(cms, in, nullptr, flags);
  BIO_free(in);
  unsigned char* der = nullptr;
  int length = i2d_CMS_ContentInfo(cms, &der);
  std::vector<uint8_t> out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::vector<uint8_t> digestList(const std::vector<std::vector<uint8_t>>& directories, const std::vector<uint8_t>& types) {
  std::vector<KSVCodeDirectoryDigest> digests;
  for (size_t i = 0; i < directories.size(); i++) digests.push_back(KSVDigestOfCodeDirectory(types[i], directories[i]));
  return KSVEncodeCodeDirectoryDigests(digests);
}

// The signature binds every code directory, not only the first: one put in
// place of the SHA-256 directory is refused even when it matches the file,
// and a signature over several directories must list them all, in order.
TEST_F(KSVValidate, SignatureBindsEveryCodeDirectory) {
  const std::vector<uint8_t> types = {kKSVHashTypeSHA1, kKSVHashTypeSHA256};
  std::string path = root_->copyOf("bin/signed-arm64");
  SignedExecutable exe(path);
  ASSERT_EQ(exe.blob.codeDirectories.size(), 2u);
  ASSERT_EQ(exe.blob.codeDirectories[1].hashType, kKSVHashTypeSHA256);
  const std::vector<uint8_t> cms = exe.blob.cmsMessage();
  std::vector<std::vector<uint8_t>> original = exe.directories();
  std::vector<std::vector<uint8_t>> swapped = {original[0], exe.remade(1, 14)};
  ASSERT_NE(swapped[1], original[1]);

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> directories;
    std::vector<uint8_t> cms;
    uint32_t expected;
  };
  const Case cases[] = {
      {"as signed", original, cms, kKSVSuccess},
      {"SHA-256 directory replaced, signature unchanged", swapped, cms, kKSVErrorCMSSignatureInvalid},
      {"signed again with the new directory listed", swapped,
       platformCMS(fx_, swapped[0], digestList(swapped, types)), kKSVSuccess},
      {"two directories, no list", original, platformCMS(fx_, original[0], {}), kKSVErrorCMSSignatureInvalid},
      {"list without the SHA-256 directory", original,
       platformCMS(fx_, original[0], digestList({original[0]}, {types[0]})), kKSVErrorCMSSignatureInvalid},
      {"list in the wrong order", original,
       platformCMS(fx_, original[0], digestList({original[1], original[0]}, {types[1], types[0]})),
       kKSVErrorCMSSignatureInvalid},
      {"list naming a directory twice", original,
       platformCMS(fx_, original[0], digestList({original[0], original[1], original[1]}, {types[0], types[1], types[1]})),
       kKSVErrorCMSSignatureInvalid},
      {"list under the wrong hash", original,
       platformCMS(fx_, original[0], digestList(original, {types[0], kKSVHashTypeSHA384})),
       kKSVErrorCMSSignatureInvalid},
      {"list that is not one", original, platformCMS(fx_, original[0], {0x30, 0x03, 0x02, 0x01, 0x01}),
       kKSVErrorMalformedCMS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exe.write(c.directories, c.cms);
    EXPECT_KSV(validate(path).error, c.expected);
  }

  // A signature with one directory needs no list: the CMS message covers it.
  std::string single = root_->copyOf("bin/late-signed-arm64");
  SignedExecutable one(single);
  ASSERT_EQ(one.blob.codeDirectories.size(), 1u);
  one.write(one.directories(), platformCMS(fx_, one.directories()[0], {}));
  EXPECT_KSV(validate(single).error, kKSVSuccess);
}

// Code of several chunks is hashed by several threads; the answer does not
// depend on which chunk holds the damage, on the page size, or on pages of
// different sizes in the two directories, nor on which directory is damaged.
TEST_F(KSVValidate, LargeCodeAcrossChunksAndPageSizes) {
  for (const char* name : {"big", "big-mixed-pages", "big-one-page"}) {
    SCOPED_TRACE(name);
    std::string path = root_->copyOf(std::string("bin/") + name);
    EXPECT_KSV(validate(path).error, kKSVSuccess);
    SignedExecutable exe(path);
    const uint64_t code = exe.slice.signatureOffset;
    ASSERT_GT(code, 9u << 20);
    for (uint64_t at : {uint64_t(0x4003), code / 2 + 1, code - 5}) {
      SCOPED_TRACE(at);
      std::vector<uint8_t> damaged = exe.bytes;
      damaged[at] ^= 0x40;
      writeBytes(path, damaged);
      EXPECT_KSV(validate(path).error, kKSVErrorCodePageHashMismatch);
    }
    // The last page hash of the second directory alone: its own pages are
    // checked, not only the first directory's.
    const KSVCodeDirectory& second = exe.blob.codeDirectories[1];
    auto where = std::search(exe.bytes.begin(), exe.bytes.end(), second.bytes.begin(), second.bytes.end());
    ASSERT_NE(where, exe.bytes.end());
    std::vector<uint8_t> damaged = exe.bytes;
    damaged[size_t(where - exe.bytes.begin()) + second.hashOffset + size_t(second.nCodeSlots - 1) * second.hashSize] ^= 1;
    writeBytes(path, damaged);
    EXPECT_KSV(validate(path).error, kKSVErrorCodePageHashMismatch);
    writeBytes(path, exe.bytes);
    EXPECT_KSV(validate(path).error, kKSVSuccess);
  }
}

// The code-directory hash read without a validation is the one a validation
// reports, for a small executable (read whole) and a large one (read piece by
// piece); a cut or empty file gives an error and leaves the hash alone.
TEST_F(KSVValidate, CodeDirectoryHashWithoutValidation) {
  for (const char* name : {"linker-arm64", "linker-fat", "big"}) {
    SCOPED_TRACE(name);
    std::string path = root_->copyOf(std::string("bin/") + name);
    Result r = validate(path, adHocAllowed());
    ASSERT_KSV(r.error, kKSVSuccess);
    const PlistData* reported = r.info.data(kKSVValidationInfoCDHash);
    ASSERT_NE(reported, nullptr);
    std::vector<uint8_t> hash;
    ASSERT_KSV(KSVCopyCodeDirectoryHash(path, &hash), kKSVSuccess);
    EXPECT_EQ(hash, std::vector<uint8_t>(reported->begin(), reported->end()));

    std::vector<uint8_t> bytes = readBytes(path);
    std::vector<uint8_t> untouched = {1, 2, 3};
    for (size_t keep : {bytes.size() - 1, size_t(4096), size_t(0)}) {
      SCOPED_TRACE(keep);
      writeBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + ptrdiff_t(keep)));
      hash = untouched;
      EXPECT_NE(KSVCopyCodeDirectoryHash(path, &hash), kKSVSuccess);
      EXPECT_EQ(hash, untouched);
    }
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

// Anchors are read again whenever a file of their directory changed since the
// last validation, however it changed: the same anchor file given another
// certificate in place or by a rename, removed, or joined by a new one.
TEST_F(KSVValidate, ChangedAnchorsCountAtTheNextValidation) {
  // Anchors just written are kept too, so that the changes below meet them
  // kept; each change gives the file another size or identity.
  KSVSetAnchorSettlingForTesting(0);
  struct Restore {
    ~Restore() { KSVSetAnchorSettlingForTesting(1000000000); }
  } restore;
  const std::string app = fx_ + "/apps/Platform.app";
  const std::string anchor = KSVPlatformAnchorsDirectory() + "/platform-ca.pem";
  const std::vector<uint8_t> platform = readBytes(fx_ + "/certs/platform-ca.pem");
  const std::vector<uint8_t> developer = readBytes(fx_ + "/certs/developer-ca.pem");
  auto inPlace = [&](const std::vector<uint8_t>& bytes) { writeBytes(anchor, bytes); };
  auto byRename = [&](const std::vector<uint8_t>& bytes) {
    writeBytes(anchor + ".new", bytes);
    ASSERT_EQ(rename((anchor + ".new").c_str(), anchor.c_str()), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> untrust, trust;
  } cases[] = {
      {"rewritten in place", [&] { inPlace(developer); }, [&] { inPlace(platform); }},
      {"replaced by a rename", [&] { byRename(developer); }, [&] { byRename(platform); }},
      {"removed, then a new file",
       [&] { ASSERT_EQ(unlink(anchor.c_str()), 0); },
       [&] { writeBytes(KSVPlatformAnchorsDirectory() + "/other.pem", platform); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_KSV(validate(app).error, kKSVSuccess);
    c.untrust();
    EXPECT_KSV(validate(app).error, kKSVErrorUntrustedSigner);
    c.trust();
    EXPECT_KSV(validate(app).error, kKSVSuccess);
  }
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

// Each sealed file is checked by the digest its entry gives: SHA-256 when
// the entry has "hash2" (a wrong "hash" beside it does not matter), SHA-1
// when it has only "hash"; files the seal does not name count as added, and
// an entry without any hash is a malformed seal.
TEST(KSVResourceSeal, EachFileCheckedByItsEntrysDigest) {
  ScopedDeviceRoot dir;
  const std::vector<uint8_t> content = {'s', 'e', 'a', 'l', 'e', 'd'};
  const std::vector<uint8_t> other = {'o', 't', 'h', 'e', 'r'};
  std::filesystem::create_directories(dir.path() + "/Sub");
  {
    std::ofstream(dir.path() + "/Sub/file.txt") << std::string(content.begin(), content.end());
  }
  auto sha1 = [](const std::vector<uint8_t>& b) { return PlistData(KSVHash(kKSVHashTypeSHA1, b.data(), b.size())); };
  auto sha256 = [](const std::vector<uint8_t>& b) {
    return PlistData(KSVHash(kKSVHashTypeSHA256, b.data(), b.size()));
  };
  struct Case {
    const char* name;
    PlistDictionary files;
    uint32_t expected;
  } cases[] = {
      {"both right", {{"Sub/file.txt", PlistDictionary{{"hash", sha1(content)}, {"hash2", sha256(content)}}}}, 0},
      {"SHA-256 decides", {{"Sub/file.txt", PlistDictionary{{"hash", sha1(other)}, {"hash2", sha256(content)}}}}, 0},
      {"SHA-256 wrong",
       {{"Sub/file.txt", PlistDictionary{{"hash", sha1(content)}, {"hash2", sha256(other)}}}},
       kKSVErrorResourceModified},
      {"SHA-1 only, right", {{"Sub/file.txt", PlistDictionary{{"hash", sha1(content)}}}}, 0},
      {"SHA-1 only, wrong", {{"Sub/file.txt", PlistDictionary{{"hash", sha1(other)}}}}, kKSVErrorResourceModified},
      {"not sealed", {}, kKSVErrorResourceAdded},
      {"no hash at all", {{"Sub/file.txt", PlistDictionary{{"optional", true}}}}, kKSVErrorMalformedResourceSeal},
  };
  int bundle = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(bundle, 0);
  for (const Case& c : cases) {
    PlistData seal;
    ASSERT_TRUE(PlistEncode(PlistValue(PlistDictionary{{"files2", c.files}}), PlistFormat::Binary, &seal, nullptr));
    EXPECT_EQ(KSVCheckResourceSeal(bundle, seal, "", false), c.expected)
        << c.name;
  }
  close(bundle);
}

// A digest the caller knows is taken for a file that still has the status
// recorded with it, without reading the file; any change to the file since
// (its content, its mode, a replacement by another file) sends the check
// back to the file's own bytes.
TEST(KSVResourceSeal, KnownDigestsHoldOnlyForTheFileAsItWas) {
  ScopedDeviceRoot dir;
  const std::string sealed = "sealed content";
  const std::string tampered = "tampered text!";  // the same size
  auto sha256 = [](const std::string& b) {
    return KSVHash(kKSVHashTypeSHA256, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  };
  auto digestOf = [&](const std::string& b) {
    std::array<uint8_t, 32> d{};
    std::vector<uint8_t> h = sha256(b);
    std::copy(h.begin(), h.end(), d.begin());
    return d;
  };
  const std::string file = dir.path() + "/file.txt";
  auto write = [&](const std::string& path, const std::string& content) { std::ofstream(path) << content; };
  struct Case {
    const char* name;
    std::string onDiskWhenRecorded;
    std::string knownContent;                 // what the recorded digest is of
    std::function<void()> afterRecording;     // a change made after the digest was taken
    uint32_t expected;
  } cases[] = {
      {"known and unchanged", sealed, sealed, [] {}, 0},
      {"the known digest is taken, not the file's bytes", sealed, tampered, [] {}, kKSVErrorResourceModified},
      {"rewritten in place after", sealed, sealed, [&] { write(file, tampered); }, kKSVErrorResourceModified},
      {"replaced by another file after", sealed, sealed,
       [&] {
         write(file + ".new", tampered);
         std::filesystem::rename(file + ".new", file);
       },
       kKSVErrorResourceModified},
      {"mode changed after: read again", sealed, tampered, [&] { chmod(file.c_str(), 0600); }, 0},
  };
  PlistData seal;
  ASSERT_TRUE(PlistEncode(PlistValue(PlistDictionary{{"files2", PlistDictionary{{"file.txt",
                                                          PlistDictionary{{"hash2", PlistData(sha256(sealed))}}}}}}),
                          PlistFormat::Binary, &seal, nullptr));
  int bundle = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(bundle, 0);
  for (const Case& c : cases) {
    write(file, c.onDiskWhenRecorded);
    chmod(file.c_str(), 0644);
    // An old modification time, so that a rewrite shows even where the
    // clock's tick is coarse.
    struct timespec old[2] = {{0, UTIME_OMIT}, {1577934246, 0}};
    utimensat(AT_FDCWD, file.c_str(), old, 0);
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    KSVKnownFileDigests known;
    known.add(st, digestOf(c.knownContent));
    c.afterRecording();
    EXPECT_EQ(KSVCheckResourceSeal(bundle, seal, "", false, &known), c.expected) << c.name;
  }
  close(bundle);
}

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
