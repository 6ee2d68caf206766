// The validated code-signing identity of an executable, and its dictionary
// form: the entry kept in the container manager's code-signing cache.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/plist/PlistValue.h"

// Declares an immutable record of who signed an executable, with which entitlements and by which
// kind of validation, plus the keys of its dictionary form. Records are made by the two static
// factories and handed round as shared pointers to const, so several holders can keep one record
// without copying it. The dictionary form and its reader share the keys below and must change
// together.
class TNCodeSigningInfo;
using TNCodeSigningInfoRef = std::shared_ptr<const TNCodeSigningInfo>;

// Keys of the dictionary form.
inline constexpr const char* kTNCodeSigningInfoEntitlementsKey = "com.corvane.Holdara.Entitlements";
// These strings are a stored format: after a change to one, entries written under the old key read
// as absent.
inline constexpr const char* kTNCodeSigningInfoSignerIdentityKey = "SignerIdentity";
inline constexpr const char* kTNCodeSigningInfoSignerOrganizationKey = "SignerOrganization";
inline constexpr const char* kTNCodeSigningInfoCodeInfoIdentifierKey = "CodeInfoIdentifier";
// The flag keys read as false when missing, so a renamed key silently drops the validation it
// stood for.
inline constexpr const char* kTNCodeSigningInfoValidatedByProfileKey = "ValidatedByProfile";
inline constexpr const char* kTNCodeSigningInfoValidatedByUPPKey = "ValidatedByUPP";
inline constexpr const char* kTNCodeSigningInfoAdHocSignedKey = "AdHocSigned";
inline constexpr const char* kTNCodeSigningInfoValidatedByFreeProfileKey = "ValidatedByFreeProfile";

class TNCodeSigningInfo {
 public:
  static TNCodeSigningInfoRef initWithSignerIdentity(std::optional<std::string> signerIdentity,
                                                     std::optional<std::string> signerOrganization,
                                                     std::optional<std::string> codeInfoIdentifier,
                                                     std::optional<PlistDictionary> entitlements,
                                                     bool validatedByProfile, bool validatedByUPP,
                                                     bool isAdHocSigned, bool validatedByFreeProfile);
  // nullptr (with an error-level log line) when object is not a dictionary;
  // entries of the wrong type are read as absent, one by one.
  static TNCodeSigningInfoRef initWithDictionaryRepresentation(const PlistValue* object);

  // Omits the keys of absent values; the four flags are written even when false.
  PlistDictionary dictionaryRepresentation() const;

  // The accessors return references into the record, so the caller must keep its shared pointer
  // while using them.
  const std::optional<std::string>& signerIdentity() const { return signerIdentity_; }
  const std::optional<std::string>& signerOrganization() const { return signerOrganization_; }
  const std::optional<std::string>& codeInfoIdentifier() const { return codeInfoIdentifier_; }
  const std::optional<PlistDictionary>& entitlements() const { return entitlements_; }
  bool validatedByProfile() const { return validatedByProfile_; }
  bool validatedByUPP() const { return validatedByUPP_; }
  bool isAdHocSigned() const { return isAdHocSigned_; }
  bool validatedByFreeProfile() const { return validatedByFreeProfile_; }

  // Compares all eight fields by value; two separately built records can be equal.
  bool operator==(const TNCodeSigningInfo& other) const;
  // "%@" of a record.
  std::string description() const;

  // Public because std::make_shared in the factory has to reach it.
  TNCodeSigningInfo(std::optional<std::string> signerIdentity, std::optional<std::string> signerOrganization,
                    std::optional<std::string> codeInfoIdentifier, std::optional<PlistDictionary> entitlements,
                    bool validatedByProfile, bool validatedByUPP, bool isAdHocSigned, bool validatedByFreeProfile);

 private:
  // Absent for an ad-hoc signed executable, which has no signer certificate to read it from.
  std::optional<std::string> signerIdentity_;
  std::optional<std::string> signerOrganization_;
  std::optional<std::string> codeInfoIdentifier_;
  std::optional<PlistDictionary> entitlements_;
  bool validatedByProfile_;
  bool validatedByUPP_;
  bool isAdHocSigned_;
  bool validatedByFreeProfile_;
};
