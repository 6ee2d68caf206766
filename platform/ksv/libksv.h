// Stands in for the platform's code-signature validation library: checks the embedded signature
// of every slice of an executable (code directories with their page and special-slot hashes,
// entitlements, requirements, the bundle's resource seal, the CMS signer against trust anchors
// in a root-owned directory, which signs the first code directory and lists the digests of all
// of them), and installs provisioning profiles that authorise signers. The executable is read
// in blocks, never whole, and its pages are hashed on a few threads.
// It does not do: requirement-language evaluation (the requirements blob is only bound by its
// hash), online authorisation (no network: the option is accepted and adds no check),
// revocation, nested-code recursion, or scattered code directories. The software-signing
// option adds no check of its own: the platform anchors are the software-signing anchors here,
// and a caller that must refuse profile-authorised signers reads the profile flag.
// Failure: every call answers a 32-bit error number (0 = valid; system 0x3A, subsystem 2 for
// its own errors, system 0, subsystem 3 for a POSIX error number carried through); malformed
// executables, signatures, seals and profiles give an error number, never a crash.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"

// Validation options; values are boolean numbers.
inline constexpr const char* kKSVValidationOptionValidateSignatureOnly = "ValidateSignatureOnly";
inline constexpr const char* kKSVValidationOptionLogResourceErrors = "LogResourceErrors";
inline constexpr const char* kKSVValidationOptionAllowAdHocSigning = "AllowAdHocSigning";
inline constexpr const char* kKSVValidationOptionOnlineAuthorization = "OnlineAuthorization";
inline constexpr const char* kKSVValidationOptionUseSoftwareSigningCert = "UseSoftwareSigningCert";

// Keys of the info dictionary of a valid signature.
inline constexpr const char* kKSVValidationInfoValidatedByProfile = "ValidatedByProfile";
inline constexpr const char* kKSVValidationInfoValidatedByUniversalProfile = "ValidatedByUniversalProfile";
inline constexpr const char* kKSVValidationInfoValidatedByLocalProfile = "ValidatedByLocalProfile";
inline constexpr const char* kKSVValidationInfoSigningID = "SigningID";
inline constexpr const char* kKSVValidationInfoTeamID = "TeamID";
inline constexpr const char* kKSVValidationInfoEntitlements = "Entitlements";
inline constexpr const char* kKSVValidationInfoSignerCertificate = "SignerCertificate";
inline constexpr const char* kKSVValidationInfoCDHash = "CDHash";
inline constexpr const char* kKSVValidationInfoProfileUUID = "ProfileUUID";

// Error numbers: bits 26-31 system, 14-25 subsystem, 0-13 code.
inline constexpr uint32_t KSVErrorNumber(uint32_t system, uint32_t subsystem, uint32_t code) {
  return (system << 26) | ((subsystem & 0xfff) << 14) | (code & 0x3fff);
}
inline constexpr uint32_t KSVErrorSystem(uint32_t number) { return number >> 26; }
inline constexpr uint32_t KSVErrorSubsystem(uint32_t number) { return (number >> 14) & 0xfff; }
inline constexpr uint32_t KSVErrorCode(uint32_t number) { return number & 0x3fff; }
inline constexpr uint32_t kKSVErrorSystem = 0x3A;
inline constexpr uint32_t kKSVErrorSubsystemLibrary = 2;
inline constexpr uint32_t kKSVErrorSubsystemPOSIX = 3;
// A POSIX error number carried through the library.
inline constexpr uint32_t KSVPOSIXErrorNumber(int err) {
  return KSVErrorNumber(0, kKSVErrorSubsystemPOSIX, uint32_t(err));
}

enum : uint32_t {
  kKSVSuccess = 0,
  kKSVErrorInternal = KSVErrorNumber(kKSVErrorSystem, kKSVErrorSubsystemLibrary, 1),
  kKSVErrorInvalidArgument,
  kKSVErrorNotExecutable,
  kKSVErrorMalformedExecutable,
  kKSVErrorNotSigned,
  kKSVErrorMalformedSignature,
  kKSVErrorUnsupportedSignature,
  kKSVErrorCodePageHashMismatch,
  kKSVErrorInfoPlistHashMismatch,
  kKSVErrorRequirementsHashMismatch,
  kKSVErrorResourceSealHashMismatch,
  kKSVErrorEntitlementsHashMismatch,
  kKSVErrorMalformedEntitlements,
  kKSVErrorCodeDirectoriesDisagree,
  kKSVErrorSlicesDisagree,
  kKSVErrorInfoPlistNotSealed,
  kKSVErrorResourceSealMissing,
  kKSVErrorMalformedResourceSeal,
  kKSVErrorResourceModified,
  kKSVErrorResourceMissing,
  kKSVErrorResourceAdded,
  kKSVErrorAdHocNotAllowed,
  kKSVErrorMalformedCMS,
  kKSVErrorCMSSignatureInvalid,
  kKSVErrorUntrustedSigner,
  kKSVErrorNoTrustAnchors,
  kKSVErrorNoAuthorizingProfile,
  kKSVErrorMalformedProfile,
  kKSVErrorProfileSignatureInvalid,
  kKSVErrorProfileExpired,
  kKSVErrorProfileNotForThisDevice,
  kKSVErrorProfileStoreFailed,
  kKSVErrorBundleExecutableMissing,
  kKSVErrorLast = kKSVErrorBundleExecutableMissing,
};

// SHA-256 digests that the caller took of files it wrote itself, each with
// the file's identity and status (fstat) after the caller's last change to
// it. The resource-seal check takes a file's digest from here instead of
// reading the file when the file it finds has that device and inode and
// still that size, modification and status-change time; any change to the
// file since (a write, a truncation, a new mode or time, a replacement) gives
// another status, and the file is read and hashed as without this table. A
// caller hands in only files that nobody else could have written since.
class KSVKnownFileDigests {
 public:
  void add(const struct stat& status, const std::array<uint8_t, 32>& sha256);
  // The digest recorded for the file of this status, or nullptr.
  const std::array<uint8_t, 32>* find(const struct stat& status) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    off_t size;
    struct timespec modified;
    struct timespec changed;
    std::array<uint8_t, 32> sha256;
  };
  std::map<std::pair<dev_t, ino_t>, Entry> entries_;
};

// Validates the signature of the executable at path, or of the bundle
// directory at path (its Info.plist names the executable). On 0, *info (when
// given) holds the signer's identity, entitlements and profile flags. The
// resource seal takes the digests of knownDigests (when given) for the files
// they still describe.
[[nodiscard]] uint32_t KSVValidateSignatureAndCopyInfo(const std::string& path,
                                                       const PlistDictionary* options,
                                                       std::optional<PlistDictionary>* info,
                                                       const KSVKnownFileDigests* knownDigests = nullptr);

// The hash that kKSVValidationInfoCDHash reports for the executable at path
// (its first slice's primary code directory), read without validating
// anything; 0 with *hash set, or an error number (*hash untouched).
[[nodiscard]] uint32_t KSVCopyCodeDirectoryHash(const std::string& path, std::vector<uint8_t>* hash);

// The text of one of the library's own error numbers; "Unknown error" text for any other.
std::string KSVCopyErrorStringForErrorCode(uint32_t errorNumber);

// Provisioning profiles: a CMS-signed property list naming the developer
// certificates, identifier prefixes, entitlements and kind it allows.
enum class KSVProfileKind { DeviceList, AllDevices, Local };

class KSVProfile;
using KSVProfileRef = std::shared_ptr<KSVProfile>;
using KSVAllocatorRef = const void*;
inline constexpr KSVAllocatorRef kKSVAllocatorDefault = nullptr;

// Reads a profile file; nullptr when it is not a CMS-wrapped profile dictionary.
// Its signature is checked only when it is installed.
KSVProfileRef KSVProfileCreateWithFile(KSVAllocatorRef allocator, const std::string& path);
// Checks the profile's signature, validity dates and device, then stores it
// in the device's profile store, replacing one of the same UUID.
[[nodiscard]] uint32_t KSVInstallProvisioningProfile(const KSVProfileRef& profile);

// Accessors of a loaded profile.
const std::string& KSVProfileGetUUID(const KSVProfileRef& profile);
KSVProfileKind KSVProfileGetKind(const KSVProfileRef& profile);

// Device paths of the library's stores: trust anchors (root-owned, not
// writable by group or others) and installed profiles.
std::string KSVTrustAnchorsDirectory();
std::string KSVPlatformAnchorsDirectory();   // signers trusted on their own
std::string KSVDeveloperAnchorsDirectory();  // signers trusted only with a profile
std::string KSVProfilesDirectory();
// The device property naming this device in device-list profiles.
inline constexpr const char* kKSVDeviceIdentifierProperty = "UniqueDeviceID";
