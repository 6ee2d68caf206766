// Stands in for the platform's embedded-signature format: the super blob of an executable slice
// with its code directories, requirements, entitlements and CMS wrapper, read and written.
// It does not do: scattered code directories, detached signatures, requirement evaluation.
// Failure: a malformed or truncated blob gives false with a KSV error number; the parser
// never reads outside the bytes it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Magic numbers of the blobs, and the slot numbers of the super blob's index.
inline constexpr uint32_t kKSVMagicEmbeddedSignature = 0xfade0cc0;
inline constexpr uint32_t kKSVMagicCodeDirectory = 0xfade0c02;
inline constexpr uint32_t kKSVMagicRequirements = 0xfade0c01;
inline constexpr uint32_t kKSVMagicRequirement = 0xfade0c00;
inline constexpr uint32_t kKSVMagicEntitlements = 0xfade7171;
inline constexpr uint32_t kKSVMagicDEREntitlements = 0xfade7172;
inline constexpr uint32_t kKSVMagicBlobWrapper = 0xfade0b01;

inline constexpr uint32_t kKSVSlotCodeDirectory = 0;
inline constexpr uint32_t kKSVSlotInfoPlist = 1;
inline constexpr uint32_t kKSVSlotRequirements = 2;
inline constexpr uint32_t kKSVSlotResourceDirectory = 3;
inline constexpr uint32_t kKSVSlotApplication = 4;
inline constexpr uint32_t kKSVSlotEntitlements = 5;
inline constexpr uint32_t kKSVSlotDEREntitlements = 7;
inline constexpr uint32_t kKSVSlotAlternateCodeDirectories = 0x1000;  // up to 5 of them
inline constexpr uint32_t kKSVSlotAlternateCodeDirectoriesLimit = 0x1005;
inline constexpr uint32_t kKSVSlotCMSSignature = 0x10000;

inline constexpr uint8_t kKSVHashTypeSHA1 = 1;
inline constexpr uint8_t kKSVHashTypeSHA256 = 2;
inline constexpr uint8_t kKSVHashTypeSHA256Truncated = 3;
inline constexpr uint8_t kKSVHashTypeSHA384 = 4;

// Code directory versions that add fields.
inline constexpr uint32_t kKSVCodeDirectoryEarliestVersion = 0x20001;
inline constexpr uint32_t kKSVCodeDirectoryScatterVersion = 0x20100;
inline constexpr uint32_t kKSVCodeDirectoryTeamVersion = 0x20200;
inline constexpr uint32_t kKSVCodeDirectoryCodeLimit64Version = 0x20300;
inline constexpr uint32_t kKSVCodeDirectoryExecSegmentVersion = 0x20400;

inline constexpr uint32_t kKSVCodeDirectoryFlagAdHoc = 0x2;
inline constexpr uint32_t kKSVCodeDirectoryFlagLinkerSigned = 0x20000;

// The hash length of a hash type; 0 for an unknown type.
size_t KSVHashLength(uint8_t hashType);
// Hashes bytes with the hash of a code directory (truncated where the type says).
std::vector<uint8_t> KSVHash(uint8_t hashType, const uint8_t* bytes, size_t length);

struct KSVCodeDirectory {
  uint32_t slot = 0;
  std::vector<uint8_t> bytes;  // the whole blob, as signed
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t hashOffset = 0;
  uint32_t nSpecialSlots = 0;
  uint32_t nCodeSlots = 0;
  uint64_t codeLimit = 0;
  uint8_t hashSize = 0;
  uint8_t hashType = 0;
  uint8_t pageSizeLog2 = 0;
  std::string identifier;
  std::optional<std::string> teamIdentifier;

  // Hash of code page i (i < nCodeSlots).
  const uint8_t* codeSlotHash(uint32_t i) const { return bytes.data() + hashOffset + size_t(i) * hashSize; }
  // Hash of special slot n (1 <= n <= nSpecialSlots), or nullptr outside them.
  const uint8_t* specialSlotHash(uint32_t n) const;
  // True when the special slot exists and holds a hash other than all zeros.
  bool bindsSpecialSlot(uint32_t n) const;
};

struct KSVSignatureBlob {
  std::vector<KSVCodeDirectory> codeDirectories;  // slot 0 first, then alternates in slot order
  std::optional<std::vector<uint8_t>> requirements;     // whole blobs, magic included
  std::optional<std::vector<uint8_t>> entitlements;
  std::optional<std::vector<uint8_t>> derEntitlements;
  std::optional<std::vector<uint8_t>> cmsWrapper;       // whole wrapper blob
  // The CMS message inside the wrapper; empty for an ad-hoc signature.
  std::vector<uint8_t> cmsMessage() const;
  // The bytes of the entitlements property list inside its blob.
  std::vector<uint8_t> entitlementsPlist() const;
  const KSVCodeDirectory& primary() const { return codeDirectories.front(); }
};

// The digest of one code directory as the CMS signer lists it: the directory's
// own hash, untruncated (OpenSSL's number for it), over the whole blob.
struct KSVCodeDirectoryDigest {
  int digestNID = 0;
  std::vector<uint8_t> digest;
  bool operator==(const KSVCodeDirectoryDigest& other) const = default;
};
// The signed attribute that binds every code directory, not only the one the
// CMS message is computed over: a DER SEQUENCE OF SEQUENCE { OBJECT
// IDENTIFIER (the hash), OCTET STRING (the digest) }, one per code directory
// in slot order. The object identifier lies under the arc set aside for
// documentation (RFC 5612), as this library's own format.
inline constexpr const char* kKSVCodeDirectoryDigestsOID = "1.3.6.1.4.1.32473.1.1";
KSVCodeDirectoryDigest KSVDigestOfCodeDirectory(uint8_t hashType, const std::vector<uint8_t>& directory);
std::vector<uint8_t> KSVEncodeCodeDirectoryDigests(const std::vector<KSVCodeDirectoryDigest>& digests);
// False when the bytes are not exactly one such list.
[[nodiscard]] bool KSVDecodeCodeDirectoryDigests(const uint8_t* bytes, size_t length,
                                                 std::vector<KSVCodeDirectoryDigest>* out);

// Parses a super blob. On failure returns false with *errorNumber set and *out untouched.
[[nodiscard]] bool KSVParseSignatureBlob(const uint8_t* bytes, size_t length, KSVSignatureBlob* out,
                                         uint32_t* errorNumber);

// Writer side, for the signing tool: a generic blob with magic and payload,
// and a super blob from (slot, blob) pairs in the given order.
std::vector<uint8_t> KSVMakeBlob(uint32_t magic, const uint8_t* payload, size_t length);
std::vector<uint8_t> KSVMakeSuperBlob(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& blobs);

// Everything a code directory says, for building one.
struct KSVCodeDirectorySpec {
  std::string identifier;
  std::optional<std::string> teamIdentifier;
  uint32_t flags = 0;
  uint8_t hashType = kKSVHashTypeSHA256;
  uint8_t pageSizeLog2 = 12;
  uint64_t codeLimit = 0;
  uint64_t execSegmentBase = 0;
  uint64_t execSegmentLimit = 0;
  uint64_t execSegmentFlags = 0;
  // Special slot contents' hashes by slot number (1..7); missing slots are zero.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> specialSlots;
};
// Builds a code directory whose code pages are hashed from code[0, codeLimit).
std::vector<uint8_t> KSVMakeCodeDirectory(const KSVCodeDirectorySpec& specifier, const uint8_t* code);
