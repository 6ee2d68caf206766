// How an executable bundle obtains its code-signing record, once: from the
// container manager's code-signing cache, as the fixed identity of a
// placeholder, or by validating its signature; pushing the record back into
// the cache; and the two decisions that rest on the record (internal
// validation rules, the need for a data container). The executable bundle
// keeps one TNCodeSigningState and hands itself in as the subject.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "library/codesign/TNCodeSigningInfo.h"
#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

using TNCodeSignatureVerificationState = uint32_t;
enum : TNCodeSignatureVerificationState {
  TNCodeSignatureVerificationStateNotChecked = 0,
  TNCodeSignatureVerificationStatePlaceholder = 1,
  TNCodeSignatureVerificationStateVerified = 2,
  TNCodeSignatureVerificationStateFailed = 3,
  TNCodeSignatureVerificationStateMissingFrameworkExecutable = 4,
  TNCodeSignatureVerificationStateFromCache = 5,
  TNCodeSignatureVerificationStateIdentifierMismatch = 6,
};

// Device properties that let ad-hoc signatures through outside the built-in
// directories: ad-hoc signed code may run on this (internal) device; possibly
// ad-hoc signed binaries are accepted.
inline constexpr const char* kTNAdHocSignedCodeAllowedProperty = "AdHocSignedCodeAllowed";
inline constexpr const char* kTNPossiblyAdHocSignedBinariesAllowedProperty = "PossiblyAdHocSignedBinariesAllowed";

// Keys of the options stored with a record in the code-signing cache.
inline constexpr const char* kTNHDMDataContainerClassKey = "com.corvane.Holdara.DataContainerClass";
inline constexpr const char* kTNHDMParentBundleIDKey = "com.corvane.Holdara.ParentBundleID";
inline constexpr const char* kTNHDMPlaceholderEntitlementsKey = "com.corvane.Holdara.PlaceholderEntitlements";
// Stored in a cached record beside its dictionary form: the code-directory
// hash of the executable the record was validated for. A cached record is
// used only for an executable with that hash, so a bundle elsewhere that
// reuses an installed app's identifier is validated itself.
inline constexpr const char* kTNCodeSigningInfoCodeDirectoryHashKey = "com.corvane.Tavrin.CodeDirectoryHash";

// Fixed identity of a placeholder.
inline constexpr const char* kTNUnsignedPlaceholderSigner = "Unsigned Placeholder";

// The bundle as its code-signing state sees it.
class TNCodeSigningSubject {
 public:
  virtual ~TNCodeSigningSubject() = default;
  virtual std::string identifier() const = 0;
  virtual URL bundleURL() const = 0;
  virtual URL bundleParentDirectoryURL() const = 0;
  virtual URL executableURL() const = 0;
  virtual uint8_t bundleType() const = 0;
  virtual bool isPlaceholder() const = 0;
  virtual int32_t dataContainerContentClass() = 0;
  // The owning app's identifier when this is an app extension bundle;
  // nothing for every other kind.
  virtual std::optional<std::string> appExtensionParentBundleID() const = 0;
  virtual std::string description() const = 0;
};

class KSVKnownFileDigests;

class TNCodeSigningState {
 public:
  // Digests of the bundle's files taken as they were written, for a
  // validation that runs later (see TNCodeSigningVerifier).
  void setKnownFileDigests(std::shared_ptr<const KSVKnownFileDigests> digests) {
    knownFileDigests_ = std::move(digests);
  }
  const std::shared_ptr<const KSVKnownFileDigests>& knownFileDigests() const { return knownFileDigests_; }
  TNCodeSignatureVerificationState codeSignatureVerificationState() const { return state_; }
  const TNCodeSigningInfoRef& codeSigningInfo() const { return codeSigningInfo_; }
  void setCodeSigningInfo(TNCodeSigningInfoRef info) { codeSigningInfo_ = std::move(info); }
  const TNErrorRef& codeSigningInfoError() const { return codeSigningInfoError_; }
  void setCodeSigningInfoError(TNErrorRef error) { codeSigningInfoError_ = std::move(error); }
  // The code-directory hash of the executable the record belongs to; empty
  // for a placeholder's record or when none was reported.
  const PlistData& codeDirectoryHash() const { return codeDirectoryHash_; }

  // The record, obtained at most once for the life of the state (states 1, 2,
  // 3 and 6 are final). validateResources and performOnlineAuthorization
  // apply only to a validation that runs now; ignoringCachedSigningInfo skips
  // the cache.
  TNCodeSigningInfoRef codeSigningInfoByValidatingResources(TNCodeSigningSubject& bundle, bool validateResources,
                                                           bool performOnlineAuthorization,
                                                           bool ignoringCachedSigningInfo, TNErrorRef* error);
  // Pushes a placeholder's or a verified record into the cache; other states
  // and kinds of bundle succeed without a push.
  [[nodiscard]] bool updateHDMWithCodeSigningInfoWithError(TNCodeSigningSubject& bundle,
                                                           TNErrorRef* error) const;
  // The cached record for the bundle's identifier when it was made for the
  // bundle's executable as it is now (its hash in *cdHash); nil otherwise.
  static TNCodeSigningInfoRef _codeSigningInfoFromHDM(const TNCodeSigningSubject& bundle,
                                                      PlistData* cdHash = nullptr);
  // Whether the bundle sits where built-in code lives, so that ad-hoc
  // signatures are allowed.
  static bool _useInternalValidation(const TNCodeSigningSubject& bundle);
  // Whether the bundle needs a data container (may run a validation).
  bool needsDataContainer(TNCodeSigningSubject& bundle);
  // The same answer from a record the caller has just obtained (nil when
  // none could be).
  static bool needsDataContainerForRecord(const TNCodeSigningSubject& bundle, const TNCodeSigningInfoRef& record);

 private:
  TNCodeSignatureVerificationState state_ = TNCodeSignatureVerificationStateNotChecked;
  TNCodeSigningInfoRef codeSigningInfo_;
  TNErrorRef codeSigningInfoError_;
  PlistData codeDirectoryHash_;
  std::shared_ptr<const KSVKnownFileDigests> knownFileDigests_;
};
