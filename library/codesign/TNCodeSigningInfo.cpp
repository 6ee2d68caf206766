// The code-signing record and its code-signing cache form.
#include "library/codesign/TNCodeSigningInfo.h"

#include "library/base/TNErrors.h"
#include "platform/log/Syslane.h"

// Builds immutable code-signing records and turns them into and out of a property-list dictionary.
// The factory that takes separate values is the common path: the dictionary reader collects its
// entries and hands them to it, and it allocates the shared record through the constructor.
// dictionaryRepresentation writes the same keys that the reader looks up, so a record survives the
// round trip, and description prints that dictionary. Texts and entitlements may be absent, while
// the four flags have a value in every record.
TNCodeSigningInfo::TNCodeSigningInfo(std::optional<std::string> signerIdentity,
                                     std::optional<std::string> signerOrganization,
                                     std::optional<std::string> codeInfoIdentifier,
                                     std::optional<PlistDictionary> entitlements, bool validatedByProfile,
                                     bool validatedByUPP, bool isAdHocSigned, bool validatedByFreeProfile)
    : signerIdentity_(std::move(signerIdentity)),
      signerOrganization_(std::move(signerOrganization)),
      codeInfoIdentifier_(std::move(codeInfoIdentifier)),
      entitlements_(std::move(entitlements)),
      validatedByProfile_(validatedByProfile),
      validatedByUPP_(validatedByUPP),
      isAdHocSigned_(isAdHocSigned),
      validatedByFreeProfile_(validatedByFreeProfile) {}

// Takes its arguments by value and moves them on, so a caller that passes temporaries pays for no
// extra copy of the entitlements. The four flags are plain bools: swapping two of them still
// compiles, so their order must match the constructor's.
TNCodeSigningInfoRef TNCodeSigningInfo::initWithSignerIdentity(
    std::optional<std::string> signerIdentity, std::optional<std::string> signerOrganization,
    std::optional<std::string> codeInfoIdentifier, std::optional<PlistDictionary> entitlements,
    bool validatedByProfile, bool validatedByUPP, bool isAdHocSigned, bool validatedByFreeProfile) {
  return std::make_shared<const TNCodeSigningInfo>(std::move(signerIdentity), std::move(signerOrganization),
                                                   std::move(codeInfoIdentifier), std::move(entitlements),
                                                   validatedByProfile, validatedByUPP, isAdHocSigned,
                                                   validatedByFreeProfile);
}

namespace {
// Copies the string out, because the record may outlive the plist it was read from. A null lookup
// becomes nullopt, not an empty string.
std::optional<std::string> stringEntry(const PlistDictionary& dict, const char* key) {
  const std::string* value = dict.string(key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}
}  // namespace

TNCodeSigningInfoRef TNCodeSigningInfo::initWithDictionaryRepresentation(const PlistValue* object) {
  // A null object and an object of another type end in the same branch below.
  const PlistDictionary* dict = object ? object->dictionary() : nullptr;
  if (!dict) {
    TNLog(kSyslaneLevelError, "-[TNCodeSigningInfo initWithDictionaryRepresentation:]",
          "Dictionary parameter was nil or not a dictionary");
    return nullptr;
  }
  const PlistDictionary* entitlements = dict->dictionary(kTNCodeSigningInfoEntitlementsKey);
  // A missing flag falls back to false, so an incomplete dictionary does not yield a record that
  // claims a validation.
  return initWithSignerIdentity(stringEntry(*dict, kTNCodeSigningInfoSignerIdentityKey),
                                stringEntry(*dict, kTNCodeSigningInfoSignerOrganizationKey),
                                stringEntry(*dict, kTNCodeSigningInfoCodeInfoIdentifierKey),
                                entitlements ? std::optional<PlistDictionary>(*entitlements) : std::nullopt,
                                TNBooleanValue(dict->find(kTNCodeSigningInfoValidatedByProfileKey), false),
                                TNBooleanValue(dict->find(kTNCodeSigningInfoValidatedByUPPKey), false),
                                TNBooleanValue(dict->find(kTNCodeSigningInfoAdHocSignedKey), false),
                                TNBooleanValue(dict->find(kTNCodeSigningInfoValidatedByFreeProfileKey), false));
}

PlistDictionary TNCodeSigningInfo::dictionaryRepresentation() const {
  PlistDictionary dict;
  // An absent value leaves its key out, which the reader turns back into nullopt. A record that
  // holds just a code identifier gives five entries: CodeInfoIdentifier and the four flags.
  if (entitlements_) dict.set(kTNCodeSigningInfoEntitlementsKey, *entitlements_);
  if (signerIdentity_) dict.set(kTNCodeSigningInfoSignerIdentityKey, *signerIdentity_);
  if (signerOrganization_) dict.set(kTNCodeSigningInfoSignerOrganizationKey, *signerOrganization_);
  if (codeInfoIdentifier_) dict.set(kTNCodeSigningInfoCodeInfoIdentifierKey, *codeInfoIdentifier_);
  dict.set(kTNCodeSigningInfoValidatedByProfileKey, validatedByProfile_);
  dict.set(kTNCodeSigningInfoValidatedByUPPKey, validatedByUPP_);
  dict.set(kTNCodeSigningInfoAdHocSignedKey, isAdHocSigned_);
  dict.set(kTNCodeSigningInfoValidatedByFreeProfileKey, validatedByFreeProfile_);
  return dict;
}

bool TNCodeSigningInfo::operator==(const TNCodeSigningInfo& other) const {
  // Two absent values compare equal, but an absent value differs from an empty string or an empty
  // dictionary.
  return signerIdentity_ == other.signerIdentity_ && signerOrganization_ == other.signerOrganization_ &&
         codeInfoIdentifier_ == other.codeInfoIdentifier_ && entitlements_ == other.entitlements_ &&
         validatedByProfile_ == other.validatedByProfile_ && validatedByUPP_ == other.validatedByUPP_ &&
         isAdHocSigned_ == other.isAdHocSigned_ && validatedByFreeProfile_ == other.validatedByFreeProfile_;
}

std::string TNCodeSigningInfo::description() const {
  return TNFormat("<TNCodeSigningInfo %@>", PlistValue(dictionaryRepresentation()));
}
