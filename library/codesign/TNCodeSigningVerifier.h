// Validates the code signature of one executable bundle through the platform's
// code-signature library and turns its answer into a code-signing record; also
// checks that a companion-wearable executable is the platform's genuine stub.
// Every call of the library in the process goes through this class, one at a
// time, with the CPU-usage monitor off. A bundle is named by its directory URL
// and the text its messages print for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/codesign/TNCodeSigningInfo.h"
#include "library/macho/TNSignatureAgnosticHasher.h"
#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

class TNExecutableBundle;
class KSVProfile;
class KSVKnownFileDigests;

// The number this class reports for failures it finds in the library's answer.
inline constexpr uint32_t kTNLibKSVGeneralErrorNumber = 0xE8008001;
// The signing identifier and section of the platform's wearable stub.
inline constexpr const char* kTNGlimmetStubSigningIdentifier = "com.corvane.GM";
inline constexpr const char* kTNGlimmetStubSectionName = "__glimmet";
// User-defaults keys ("com.corvane.tavrin") that replace the built-in trusted
// stub digests: 20-byte data or its base-64 text.
inline constexpr const char* kTNTrustedGlimmetV1StubDigestKey = "TrustedGlimmetV1StubDigest";
inline constexpr const char* kTNTrustedGlimmetV2StubDigestKey = "TrustedGlimmetV2StubDigest";
// The built-in trusted digests (base 64): the signature-agnostic hashes of the
// CPU type 12, subtype 12 slice of the stubs tools/make-ksv-fixtures.sh builds.
extern const char* const kTNBuiltInGlimmetV1StubDigest;
extern const char* const kTNBuiltInGlimmetV2StubDigest;

class TNCodeSigningVerifier {
 public:
  // A verifier for the bundle at bundleURL; description is what messages
  // print for the bundle.
  static std::shared_ptr<TNCodeSigningVerifier> codeSigningVerifierForBundleAtURL(const URL& bundleURL,
                                                                                  std::string description);
  TNCodeSigningVerifier(URL bundleURL, std::string description);

  const URL& bundleURL() const { return bundleURL_; }
  bool allowAdhocSigning() const { return allowAdhocSigning_; }
  void setAllowAdhocSigning(bool value) { allowAdhocSigning_ = value; }
  bool logResourceVerificationErrors() const { return logResourceVerificationErrors_; }
  void setLogResourceVerificationErrors(bool value) { logResourceVerificationErrors_ = value; }
  bool validateResources() const { return validateResources_; }
  void setValidateResources(bool value) { validateResources_ = value; }
  bool performOnlineAuthorization() const { return performOnlineAuthorization_; }
  void setPerformOnlineAuthorization(bool value) { performOnlineAuthorization_ = value; }
  // Digests of the bundle's files taken as the daemon wrote them, so that the
  // library's resource check compares them rather than reading the files
  // again inside the signature mutex; nullptr (the default) reads every file.
  const std::shared_ptr<const KSVKnownFileDigests>& knownFileDigests() const { return knownFileDigests_; }
  void setKnownFileDigests(std::shared_ptr<const KSVKnownFileDigests> digests) {
    knownFileDigests_ = std::move(digests);
  }
  // The record of the first successful validation; nullptr before.
  const TNCodeSigningInfoRef& signingInfo() const { return signingInfo_; }
  // The code-directory hash the library reported with that validation; empty
  // when it reported none.
  const PlistData& codeDirectoryHash() const { return codeDirectoryHash_; }

  [[nodiscard]] bool performValidationWithError(TNErrorRef* error);

  // The library's info dictionary for the signature at url, or nothing (code
  // 13); knownDigests are handed to the library's resource check.
  static std::optional<PlistDictionary> _validateSignatureAndCopyInfoForURL(
      const URL& url, const PlistDictionary& options, TNErrorRef* error,
      const KSVKnownFileDigests* knownDigests = nullptr);
  static std::string errorStringForKSVError(uint32_t errorNumber);

  // The library's provisioning-profile calls, inside the signature mutex: the
  // profile in the file at path (nullptr when the file holds none), and its
  // installation (0, or the library's error number; the library checks the
  // profile's own signature and signer first).
  static std::shared_ptr<KSVProfile> createProfileWithFile(const std::string& path);
  [[nodiscard]] static uint32_t installProvisioningProfile(const std::shared_ptr<KSVProfile>& profile);

  // The wearable stub checks for the executable of a wearable app bundle.
  [[nodiscard]] static bool validateGlimmetV1StubExecutableAtURL(const URL& bundleURL, const URL& executableURL,
                                                                 TNErrorRef* error);
  [[nodiscard]] static bool validateGlimmetV2StubExecutableAtURL(const URL& bundleURL, const URL& executableURL,
                                                                 TNErrorRef* error);
  [[nodiscard]] static bool _validateBundleExecutable(const URL& executableURL, const URL& stubURL,
                                                      const TNSliceHashes& trustedHashes,
                                                      const std::optional<std::string>& sectionName,
                                                      const std::optional<std::string>& signingIdentifier,
                                                      TNErrorRef* error);
  [[nodiscard]] static bool _validateStubSignature(const URL& stubURL, const std::string& signingIdentifier,
                                                   TNErrorRef* error);
  // The trusted table of a version (1 or 2): the setting when it holds a
  // 20-byte digest, else the built-in one.
  static TNSliceHashes trustedGlimmetStubHashes(int version);

  // Replaces the library's validation call, inside the signature mutex (tests
  // only; an empty function restores the library).
  using LibraryFunction =
      std::function<uint32_t(const std::string& path, const PlistDictionary& options, std::optional<PlistDictionary>* info)>;
  static void setLibraryForTesting(LibraryFunction library);
  static std::mutex& signatureMutexForTesting();

  // The hash of the first code directory of the executable at path, read by
  // the library inside the signature mutex; false when it has none.
  [[nodiscard]] static bool copyCodeDirectoryHash(const std::string& path, std::vector<uint8_t>* hash);
  // The same, taken from what this process hashed before while the file at
  // path is still that one (the same inode, size and times, never through a
  // link): a walk over every installed app hashes each executable once while
  // it stays as it is, not once per walk and ask.
  [[nodiscard]] static bool copyCodeDirectoryHashOfFile(const std::string& path, std::vector<uint8_t>* hash);
  // Replaces the library's hash call, inside the signature mutex, and forgets
  // the hashes kept (tests only; an empty function restores the library).
  using CodeDirectoryHashFunction = std::function<uint32_t(const std::string& path, std::vector<uint8_t>* hash)>;
  static void setCodeDirectoryHashLibraryForTesting(CodeDirectoryHashFunction library);

 private:
  URL bundleURL_;
  std::string description_;
  bool allowAdhocSigning_ = false;
  bool logResourceVerificationErrors_ = true;
  bool validateResources_ = false;
  bool performOnlineAuthorization_ = false;
  std::shared_ptr<const KSVKnownFileDigests> knownFileDigests_;
  TNCodeSigningInfoRef signingInfo_;
  PlistData codeDirectoryHash_;
};
