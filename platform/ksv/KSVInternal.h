// Internal interfaces between the signature library's parts: trust evaluation, profiles,
// resource seals and file reading. Not for callers outside platform/ksv.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ksv/KSVSignatureBlob.h"
#include "platform/ksv/libksv.h"
#include "platform/plist/PlistValue.h"

enum class KSVAnchorClass { Platform, Developer };

// A CMS signature's signer after its chain was checked.
struct KSVSigner {
  std::vector<uint8_t> certificateDER;
  KSVAnchorClass anchorClass = KSVAnchorClass::Platform;
  // The code-directory digests among the signed attributes, when the signer listed them.
  std::optional<std::vector<KSVCodeDirectoryDigest>> codeDirectoryDigests;
};

// Verifies a CMS message detached over content, and its signer's chain to an
// anchor (platform anchors first). Code signers need the code-signing usage.
// A malformed or repeated code-directory digest list is a malformed message.
[[nodiscard]] uint32_t KSVVerifyDetachedCMS(const std::vector<uint8_t>& cms,
                                            const std::vector<uint8_t>& content, KSVSigner* signer);
// Verifies a CMS message that carries its content, signed by a chain to a
// platform anchor; gives the content.
[[nodiscard]] uint32_t KSVVerifyAttachedCMS(const std::vector<uint8_t>& cms, std::vector<uint8_t>* content);
// The content of a CMS message without any check; false when it is not one.
[[nodiscard]] bool KSVCMSContent(const std::vector<uint8_t>& cms, std::vector<uint8_t>* content);

class KSVProfile {
 public:
  std::vector<uint8_t> fileBytes;  // the CMS message as read
  std::string uuid;
  std::string name;
  KSVProfileKind kind = KSVProfileKind::DeviceList;
  std::vector<PlistData> developerCertificates;
  std::vector<std::string> identifierPrefixes;
  PlistDictionary entitlements;
  std::vector<std::string> devices;
  std::optional<PlistDate> expirationDate;
};

// Parses a profile's property list; false when a required key is missing or of the wrong type.
[[nodiscard]] bool KSVProfileFromPlist(const PlistValue& plist, KSVProfile* out);
// Checks a profile's signature, validity and device. 0 when it may be used.
[[nodiscard]] uint32_t KSVCheckProfile(const KSVProfile& profile);
// True when the profile allows this signer certificate with these entitlements.
bool KSVProfileAuthorizes(const KSVProfile& profile, const std::vector<uint8_t>& signerDER,
                          const PlistDictionary* entitlements);
// The first installed, valid profile that authorises the signer; nullptr when none does.
KSVProfileRef KSVFindAuthorizingProfile(const std::vector<uint8_t>& signerDER,
                                        const PlistDictionary* entitlements);

// Compares the bundle's files with its resource seal (the property list
// sealBytes), skipping the seal's own directory, Info.plist and the main
// executable. Logs each mismatch to the system log when logErrors is set.
// A file that knownDigests (when given) still describes is not read.
[[nodiscard]] uint32_t KSVCheckResourceSeal(int bundleFD, const std::vector<uint8_t>& sealBytes,
                                            const std::string& executableName, bool logErrors,
                                            const KSVKnownFileDigests* knownDigests = nullptr);

// Reads a whole regular file relative to a directory, never following a link
// in the last component. Gives a KSV number for a POSIX error.
[[nodiscard]] uint32_t KSVReadFileAt(int dirFD, const std::string& name, std::vector<uint8_t>* out);

// The signature blob of the first slice of the executable at dirFD/name (name
// opened without following a link), read without reading the rest of the
// file. Gives the same errors a validation gives before it checks anything.
[[nodiscard]] uint32_t KSVReadFirstSignature(int dirFD, const std::string& name, std::vector<uint8_t>* out);
// The SHA-1 and SHA-256 hashes of a regular file relative to a directory (the
// last component not followed), read in blocks; the errors of KSVReadFileAt.
// A null out-parameter's digest is not computed.
[[nodiscard]] uint32_t KSVHashFileAt(int dirFD, const std::string& name, std::vector<uint8_t>* sha1,
                                     std::vector<uint8_t>* sha256);

// The anchors read from a directory are used again while its files keep the
// identities they had, once the newest of them changed at least this long
// ago (file times move in clock ticks; 1 s unless a test sets it, 0 to
// keep anchors just written).
void KSVSetAnchorSettlingForTesting(int64_t nanoseconds);
