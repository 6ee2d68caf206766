// Code-signature validation through the platform library, the record it yields, and the
// wearable stub checks.
#include "library/codesign/TNCodeSigningVerifier.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNUtilities.h"
#include "platform/certificates/Certificate.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ksv/libksv.h"
#include "platform/log/Syslane.h"
#include "platform/tallix/Tallix.h"

// Computed by TNCodeSigningVerifierTest from the stubs the fixture script builds.
const char* const kTNBuiltInGlimmetV1StubDigest = "eHjFNADn8h9fJcxQhQL3TW9yYAk=";
// Like the digest above, 28 characters of base64 that decodeDigest turns into 20 bytes. It is the
// fallback when the matching user default is missing or does not decode.
const char* const kTNBuiltInGlimmetV2StubDigest = "yLIqLrIuChuHd3DxZCqQxMmQtVM=";

namespace {

// Codes in TNInstallerErrorDomain: this one for a signature that does not validate or whose signer
// can't be read, the next for a stub or an executable that does not match it.
constexpr int64_t kVerificationFailed = 13;
constexpr int64_t kInvalidStubExecutable = 72;

// Held around every call of the code-signature library in the process.
std::mutex gSignatureMutex;
// Empty outside tests, in which case the platform library is called. Both hooks are read and
// written under gSignatureMutex, so they can't change in the middle of a call.
TNCodeSigningVerifier::LibraryFunction gLibraryForTesting;
TNCodeSigningVerifier::CodeDirectoryHashFunction gCodeDirectoryHashForTesting;

// Carries the library's number beside the legacy error type. It is widened as unsigned, so a
// number with its top bit set, such as 0x80000000, is stored as 2147483648 and not as a negative
// value.
PlistDictionary verificationFailedInfo(uint32_t number) {
  PlistDictionary extra = TNLegacyInfo("ApplicationVerificationFailed");
  extra.set(TNLibKSVErrorNumberKey, PlistValue(static_cast<unsigned long long>(number)));
  return extra;
}

// Accepts a digest as raw data or as base64 text and insists on 20 bytes in both forms; anything
// else gives nullopt, which makes the caller fall back to its built-in digest.
std::optional<PlistData> decodeDigest(const PlistValue& value) {
  if (const PlistData* data = value.data()) {
    if (data->size() == 20) return *data;
    return std::nullopt;
  }
  const std::string* text = value.string();
  // Base64 comes in groups of four characters. The limit of 64 characters means at most 48 decoded
  // bytes, so the buffer below can't overflow, and the empty test makes the look at the last two
  // characters valid.
  if (!text || text->empty() || text->size() > 64 || text->size() % 4 != 0) return std::nullopt;
  unsigned char out[64];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text->data()), int(text->size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded bytes, so it has to be taken off: 28 characters
  // ending in one "=" give 21, less 1 is 20.
  size_t padding = size_t(std::count(text->end() - 2, text->end(), '='));
  size_t length = size_t(n) - padding;
  if (length != 20) return std::nullopt;
  return PlistData(out, out + length);
}

// "%@" of a slice-hash table: packed CPU key in decimal to digest.
PlistDictionary describedHashes(const TNSliceHashes& hashes) {
  PlistDictionary out;
  for (const auto& [key, digest] : hashes) out.set(std::to_string(key), PlistValue(digest));
  return out;
}

}  // namespace

std::shared_ptr<TNCodeSigningVerifier> TNCodeSigningVerifier::codeSigningVerifierForBundleAtURL(
    const URL& bundleURL, std::string description) {
  return std::make_shared<TNCodeSigningVerifier>(bundleURL, std::move(description));
}

TNCodeSigningVerifier::TNCodeSigningVerifier(URL bundleURL, std::string description)
    : bundleURL_(std::move(bundleURL)), description_(std::move(description)) {}

// Takes the mutex so that a swap waits for a validation in progress. Passing an empty function
// restores the platform library.
void TNCodeSigningVerifier::setLibraryForTesting(LibraryFunction library) {
  std::lock_guard<std::mutex> lock(gSignatureMutex);
  gLibraryForTesting = std::move(library);
}

std::mutex& TNCodeSigningVerifier::signatureMutexForTesting() { return gSignatureMutex; }

namespace {

// A file's identity and times: a file that keeps them has not been written.
struct HashedFile {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0, changed = 0;
  bool computed = false;  // the file had a hash at all
  std::vector<uint8_t> hash;
  bool sameFile(const struct stat& st) const {
    return device == st.st_dev && inode == st.st_ino && size == st.st_size &&
           modified == int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec &&
           changed == int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  }
};

// The hashes this process computed, by path; forgotten whole when full.
struct HashedFiles {
  static constexpr size_t kMostFiles = 16384;
  std::mutex mutex;
  std::unordered_map<std::string, HashedFile> files;
};
HashedFiles& hashedFiles() {
  static auto* hashed = new HashedFiles();  // never destroyed: used until the process ends
  return *hashed;
}

}  // namespace

void TNCodeSigningVerifier::setCodeDirectoryHashLibraryForTesting(CodeDirectoryHashFunction library) {
  {
    std::lock_guard<std::mutex> lock(gSignatureMutex);
    gCodeDirectoryHashForTesting = std::move(library);
  }
  HashedFiles& hashed = hashedFiles();
  std::lock_guard<std::mutex> lock(hashed.mutex);
  hashed.files.clear();
}

bool TNCodeSigningVerifier::copyCodeDirectoryHashOfFile(const std::string& path, std::vector<uint8_t>* hash) {
  struct stat st {};
  const bool identified = fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  HashedFiles& hashed = hashedFiles();
  if (identified) {
    std::lock_guard<std::mutex> lock(hashed.mutex);
    auto it = hashed.files.find(path);
    if (it != hashed.files.end() && it->second.sameFile(st)) {
      *hash = it->second.hash;
      return it->second.computed;
    }
  }
  const bool computed = copyCodeDirectoryHash(path, hash);
  // Kept only for a file identified before it was hashed.
  if (identified) {
    std::lock_guard<std::mutex> lock(hashed.mutex);
    if (hashed.files.size() >= HashedFiles::kMostFiles) hashed.files.clear();
    hashed.files[path] = HashedFile{st.st_dev,
                                    st.st_ino,
                                    st.st_size,
                                    int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                    int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                                    computed,
                                    computed ? *hash : std::vector<uint8_t>()};
  }
  return computed;
}

// True when the library returns 0; the caller should read the hash in that case alone.
bool TNCodeSigningVerifier::copyCodeDirectoryHash(const std::string& path, std::vector<uint8_t>* hash) {
  std::lock_guard<std::mutex> lock(gSignatureMutex);
  return (gCodeDirectoryHashForTesting ? gCodeDirectoryHashForTesting(path, hash)
                                       : KSVCopyCodeDirectoryHash(path, hash)) == 0;
}

std::optional<PlistDictionary> TNCodeSigningVerifier::_validateSignatureAndCopyInfoForURL(
    const URL& url, const PlistDictionary& options, TNErrorRef* error, const KSVKnownFileDigests* knownDigests) {
  static const char* const kFunction = "+[TNCodeSigningVerifier _validateSignatureAndCopyInfoForURL:withOptions:error:]";
  std::optional<PlistDictionary> info;
  uint32_t number;
  {
    std::lock_guard<std::mutex> lock(gSignatureMutex);
    TNAssertHighResourceUsage();
    number = gLibraryForTesting ? gLibraryForTesting(url.path(), options, &info)
                                : KSVValidateSignatureAndCopyInfo(url.path(), &options, &info, knownDigests);
    TNClearResourceAssertion();
  }
  if (number != 0) {
    PlistDictionary extra = verificationFailedInfo(number);
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kVerificationFailed, nullptr,
                                         &extra, "Failed to verify code signature of %@ : 0x%08x (%@)", url.path(),
                                         number, errorStringForKSVError(number)));
    return std::nullopt;
  }
  if (!info) {
    PlistDictionary extra = verificationFailedInfo(kTNLibKSVGeneralErrorNumber);
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kVerificationFailed, nullptr,
                                         &extra,
                                         "Failed to get info dictionary from KSVValidateSignatureAndCopyInfo when verifying %@",
                                         url.path()));
    return std::nullopt;
  }
  return info;
}

// Splits the number into a 6-bit system, a 12-bit subsystem and a 14-bit code. For example 0xC002
// has system 0, subsystem 3 and code 2, and so prints as POSIX error 2 with the text of strerror.
// The caller must not hold the signature mutex.
std::string TNCodeSigningVerifier::errorStringForKSVError(uint32_t errorNumber) {
  uint32_t system = errorNumber >> 26;
  uint32_t subsystem = (errorNumber >> 14) & 0xfff;
  if (system == 0x3A && subsystem == 2) {
    // The library's own text is fetched under the lock, like its other calls; the remaining
    // branches don't enter the library.
    std::lock_guard<std::mutex> lock(gSignatureMutex);
    return KSVCopyErrorStringForErrorCode(errorNumber);
  }
  if (system == 0 && subsystem == 3) {
    int code = int(errorNumber & 0x3fff);
    return TNFormat("POSIX error %d (%s)", code, strerror(code));
  }
  return TNFormat("Unknown error: 0x%x", errorNumber);
}

// Takes the same lock as validation, so reading a profile waits for a signature check that is
// under way.
std::shared_ptr<KSVProfile> TNCodeSigningVerifier::createProfileWithFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(gSignatureMutex);
  return KSVProfileCreateWithFile(kKSVAllocatorDefault, path);
}

// Returns the library's number unchanged, without making or logging an error; the caller has to
// test it.
uint32_t TNCodeSigningVerifier::installProvisioningProfile(const std::shared_ptr<KSVProfile>& profile) {
  std::lock_guard<std::mutex> lock(gSignatureMutex);
  return KSVInstallProvisioningProfile(profile);
}

bool TNCodeSigningVerifier::performValidationWithError(TNErrorRef* error) {
  static const char* const kFunction = "-[TNCodeSigningVerifier performValidationWithError:]";
  PlistDictionary options{{kKSVValidationOptionValidateSignatureOnly, !validateResources_},
                          {kKSVValidationOptionLogResourceErrors, logResourceVerificationErrors_},
                          {kKSVValidationOptionAllowAdHocSigning, allowAdhocSigning_},
                          {kKSVValidationOptionOnlineAuthorization, performOnlineAuthorization_}};
  TNLog(kSyslaneLevelDebug, kFunction, "Verifying signature of %@ with options %@", bundleURL_.path(), options);
  TNErrorRef libraryError;
  std::optional<PlistDictionary> info =
      _validateSignatureAndCopyInfoForURL(bundleURL_, options, &libraryError, knownFileDigests_.get());
  if (!info) {
    TNSetError(error, libraryError);
    return false;
  }

  bool validatedByProfile = false;
  const PlistValue* byProfile = info->find(kKSVValidationInfoValidatedByProfile);
  if (byProfile && byProfile->isNumber()) {
    validatedByProfile = byProfile->boolValue();
  } else if (!allowAdhocSigning_) {
    TNLog(kSyslaneLevelError, kFunction, "Could not extract validated by profile key for %@", description_);
  }

  std::optional<std::string> signingID;
  if (const std::string* id = info->string(kKSVValidationInfoSigningID)) {
    signingID = *id;
  } else {
    TNLog(kSyslaneLevelError, kFunction, "Could not get code info identifier from %@", description_);
  }

  std::optional<PlistDictionary> entitlements;
  if (const PlistDictionary* ents = info->dictionary(kKSVValidationInfoEntitlements)) {
    entitlements = *ents;
  } else {
    TNLog(kSyslaneLevelDebug, kFunction, "Could not get entitlements from %@", description_);
  }

  PlistDictionary failed = verificationFailedInfo(kTNLibKSVGeneralErrorNumber);
  std::optional<std::string> identity;
  std::optional<std::string> organization;
  bool adHoc = false;
  const PlistData* certificateData = info->data(kKSVValidationInfoSignerCertificate);
  if (!certificateData) {
    if (!allowAdhocSigning_) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kVerificationFailed, nullptr,
                                           &failed, "Failed to extract signer identity from %@", description_));
      return false;
    }
    adHoc = true;
  } else {
    CertificateRef certificate = Certificate::createWithData(*certificateData);
    if (!certificate) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kVerificationFailed, nullptr,
                                           &failed, "Could not create certificate from data for %@", description_));
      return false;
    }
    identity = certificate->copySubjectSummary();
    if (!identity) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kVerificationFailed, nullptr,
                                           &failed, "Could not extract signer identity for %@", description_));
      return false;
    }
    std::vector<std::string> organizations = certificate->copyOrganization();
    if (organizations.empty()) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kVerificationFailed, nullptr,
                                           &failed, "Could not extract signer organizations for %@", description_));
      return false;
    }
    if (organizations.size() > 1) {
      PlistArray list(organizations.begin(), organizations.end());
      TNLog(kSyslaneLevelNotice, kFunction, "Multiple signer organizations found for %@; picking the first one of %@",
            description_, list);
    }
    organization = organizations.front();
  }

  bool universal = TNBooleanValue(info->find(kKSVValidationInfoValidatedByUniversalProfile), false);
  if (universal) TallixAddValueForScalarKey("com.corvane.Tavrin.UPPInstallCounter", 1);
  bool local = TNBooleanValue(info->find(kKSVValidationInfoValidatedByLocalProfile), false);

  // The record of the first success stays; a later run only confirms it.
  if (signingInfo_) return true;
  if (const PlistData* cdHash = info->data(kKSVValidationInfoCDHash)) codeDirectoryHash_ = *cdHash;
  signingInfo_ = TNCodeSigningInfo::initWithSignerIdentity(std::move(identity), std::move(organization),
                                                           std::move(signingID), std::move(entitlements),
                                                           validatedByProfile, universal, adHoc, local);
  return true;
}

// Builds a table with at most one slice. The user default wins if it decodes to 20 bytes;
// otherwise the built-in digest of that version is used. Version 1 selects the first pair and any
// other value the second.
TNSliceHashes TNCodeSigningVerifier::trustedGlimmetStubHashes(int version) {
  UserDefaults defaults("com.corvane.tavrin");
  PlistValue setting =
      defaults.objectForKey(version == 1 ? kTNTrustedGlimmetV1StubDigestKey : kTNTrustedGlimmetV2StubDigestKey);
  std::optional<PlistData> digest = decodeDigest(setting);
  if (!digest) digest = decodeDigest(PlistValue(version == 1 ? kTNBuiltInGlimmetV1StubDigest : kTNBuiltInGlimmetV2StubDigest));
  TNSliceHashes table;
  // The single key stands for CPU type 12, subtype 12. An executable with a further slice fails
  // against this table, because _validateBundleExecutable demands a reference for every slice.
  if (digest) table[TNSignatureAgnosticHasher::packedNumberForCPUType(12, 12)] = *digest;
  return table;
}

namespace {

bool validateStubExecutable(int version, const char* function, const URL& bundleURL, const URL& executableURL,
                            TNErrorRef* error) {
  // The stub is looked for inside the bundle, at _GlimmetStub/GM. When it exists, its own hashes
  // take the place of the table once its signature has been checked.
  URL stubURL = bundleURL.URLByAppendingPathComponent("_GlimmetStub").URLByAppendingPathComponent("GM");
  // The setting is read once per process, as a built-in table would be built.
  static std::once_flag once[2];
  // Indexed by version - 1, so version must be 1 or 2. Each version has its own flag and is filled
  // when first asked for; a later change to the user default takes effect in the next process.
  static TNSliceHashes tables[2];
  std::call_once(once[version - 1], [version] { tables[version - 1] = TNCodeSigningVerifier::trustedGlimmetStubHashes(version); });
  TNLog(kSyslaneLevelDebug, function, "Validating executable at %@", executableURL.path());
  return TNCodeSigningVerifier::_validateBundleExecutable(executableURL, stubURL, tables[version - 1],
                                                         std::string(kTNGlimmetStubSectionName),
                                                         std::string(kTNGlimmetStubSigningIdentifier), error);
}

}  // namespace

// Differs from the V2 check in the digest table and the name used in the log; the stub path,
// section name and signing identifier are the same.
bool TNCodeSigningVerifier::validateGlimmetV1StubExecutableAtURL(const URL& bundleURL, const URL& executableURL,
                                                                 TNErrorRef* error) {
  return validateStubExecutable(1, "+[TNCodeSigningVerifier validateGlimmetV1StubExecutableBundle:error:]", bundleURL,
                                executableURL, error);
}

bool TNCodeSigningVerifier::validateGlimmetV2StubExecutableAtURL(const URL& bundleURL, const URL& executableURL,
                                                                 TNErrorRef* error) {
  return validateStubExecutable(2, "+[TNCodeSigningVerifier validateGlimmetV2StubExecutableBundle:error:]", bundleURL,
                                executableURL, error);
}

// Hashes each slice of the executable, leaving the signature out of account, and compares it with
// a reference: the stub's hashes if a stub exists, else the trusted table. It succeeds when every
// slice of the executable has an equal reference, so an empty reference can't pass.
bool TNCodeSigningVerifier::_validateBundleExecutable(const URL& executableURL, const URL& stubURL,
                                                      const TNSliceHashes& trustedHashes,
                                                      const std::optional<std::string>& sectionName,
                                                      const std::optional<std::string>& signingIdentifier,
                                                      TNErrorRef* error) {
  static const char* const kFunction =
      "+[TNCodeSigningVerifier _validateBundleExecutable:againstStubAt:trustedHashes:sectionName:signingIdentifier:error:]";
  PlistDictionary legacy = TNLegacyInfo("InvalidStubExecutable");
  TNSliceHashes reference = trustedHashes;
  // Without a stub file or a signing identifier the trusted table stays in force. A stub that
  // exists but fails a check below is an error and does not lead back to the table.
  if (!stubURL.empty() && signingIdentifier && TNFileManager::defaultManager()->itemExistsAtURL(stubURL)) {
    // The signature comes first, as the stub's hashes mean nothing until its signer is known.
    if (!_validateStubSignature(stubURL, *signingIdentifier, error)) return false;
    auto stubHasher = TNSignatureAgnosticHasher::initWithExecutable(stubURL, sectionName);
    TNErrorRef hashError;
    if (!stubHasher->performHashWithError(&hashError)) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kInvalidStubExecutable,
                                           hashError, &legacy, "Unable to compute hash for stub %@", stubURL.path()));
      return false;
    }
    // The section is required of the stub alone; the executable below is hashed without a section
    // name. This test needs the finished hash run above, which scans the file.
    if (sectionName && !stubHasher->hasNamedSection()) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kInvalidStubExecutable,
                                           nullptr, &legacy, "Stub %@ does not have required section %@",
                                           stubURL.path(), *sectionName));
      return false;
    }
    TNLog(kSyslaneLevelDebug, kFunction, "Using trusted hashes from stub at %@", stubURL.path());
    reference = stubHasher->hashes();
  }

  auto hasher = TNSignatureAgnosticHasher::initWithExecutable(executableURL, std::nullopt);
  TNErrorRef hashError;
  if (!hasher->performHashWithError(&hashError)) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kInvalidStubExecutable,
                                         hashError, &legacy, "Unable to compute hash for executable %@",
                                         executableURL.path()));
    return false;
  }
  // Needed because of the test at the end: with no slices nothing would remain unchecked, and the
  // executable would pass without a single comparison.
  if (hasher->hashes().empty()) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kInvalidStubExecutable,
                                         nullptr, &legacy, "Unable to get hashes for executable %@",
                                         executableURL.path()));
    return false;
  }
  // Slices are crossed off as they match. With slices A and B and a reference for A alone, A is
  // erased, B stays, and the check fails with B listed as unchecked.
  TNSliceHashes remaining = hasher->hashes();
  for (const auto& [key, expected] : reference) {
    auto found = remaining.find(key);
    // The reference may cover more slices than the executable has; the extra ones are passed over.
    if (found == remaining.end()) continue;
    if (found->second != expected) {
      int32_t cpuType = 0;
      int32_t cpuSubtype = 0;
      // Unpacks the key so that the message names the CPU type and subtype separately.
      TNSignatureAgnosticHasher::unpackPackedCpuTypeAndSubType(key, &cpuType, &cpuSubtype);
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kInvalidStubExecutable,
                                           nullptr, &legacy,
                                           "Executable at %@ did not match stub hash for cputype %d cpusubtype %d: %@ != %@",
                                           executableURL.path(), cpuType, cpuSubtype, PlistValue(expected),
                                           PlistValue(found->second)));
      return false;
    }
    // Erasing by iterator is fine here, since the loop walks reference and not remaining.
    remaining.erase(found);
  }
  if (!remaining.empty()) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kInvalidStubExecutable, nullptr,
                                         &legacy, "Did not validate all slice hashes on executable %@; unchecked hashes: %@",
                                         executableURL.path(), describedHashes(remaining)));
    return false;
  }
  return true;
}

// Applies stricter terms than a bundle gets: the signature must validate, must not rest on a
// provisioning profile, and must carry exactly the expected signing identifier.
bool TNCodeSigningVerifier::_validateStubSignature(const URL& stubURL, const std::string& signingIdentifier,
                                                   TNErrorRef* error) {
  static const char* const kFunction = "+[TNCodeSigningVerifier _validateStubSignature:withSigningID:error:]";
  // Ad-hoc signing is not among the options, and the software signing certificate is asked for;
  // resources are left out because the stub is a single executable file.
  PlistDictionary options{{kKSVValidationOptionValidateSignatureOnly, true},
                          {kKSVValidationOptionUseSoftwareSigningCert, true}};
  std::optional<PlistDictionary> info = _validateSignatureAndCopyInfoForURL(stubURL, options, error);
  // The error was already set by the validation, with code 13 and not the stub code 72 used below.
  if (!info) return false;
  PlistDictionary legacy = TNLegacyInfo("InvalidStubExecutable");
  // A missing flag counts as false, so the stub is turned down when the library says outright that
  // a profile vouched for it.
  if (TNBooleanValue(info->find(kKSVValidationInfoValidatedByProfile), false)) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kInvalidStubExecutable, nullptr,
                                         &legacy, "Executable stub at %@ not signed by Corvane.", stubURL.path()));
    return false;
  }
  const std::string* found = info->string(kKSVValidationInfoSigningID);
  // A missing identifier fails like a wrong one and prints as nil in the message.
  if (found && *found == signingIdentifier) return true;
  TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, kInvalidStubExecutable, nullptr,
                                       &legacy, "Executable stub at %@ had unexpected signing identifier '%@'; expected %@.",
                                       stubURL.path(), found ? TNFormatArg(*found) : TNFormatArg(nullptr),
                                       signingIdentifier));
  return false;
}
