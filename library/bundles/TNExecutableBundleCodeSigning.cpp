// The executable bundle's code-signing operations: the bundle hands itself to
// its TNCodeSigningState through a subject view. Also whether a VPN plug-in
// is an app's own, by their records.
#include "library/codesign/TNCodeSigningState.h"
#include "library/base/TNEntitlements.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "platform/log/Syslane.h"

namespace {

// Presents a bundle to the signing code as a read-only subject, then compares the records that
// come back. The bundle's operations wrap the bundle in a BundleSubject for the length of one
// call, so the subject must not outlive the bundle it refers to. Calls through codeSigningState_
// work with what that member keeps, while the static ones work from the subject and their
// arguments. TNVPNPluginBelongsToApp builds on this: it obtains a record for the app and one for
// the plug-in and compares signer first, team second.
class BundleSubject final : public TNCodeSigningSubject {
 public:
  // The cast lets const operations such as _useInternalValidation share this view with the
  // non-const ones.
  explicit BundleSubject(const TNExecutableBundle& bundle) : bundle_(const_cast<TNExecutableBundle&>(bundle)) {}
  std::string identifier() const override { return bundle_.identifier(); }
  URL bundleURL() const override { return bundle_.bundleURL(); }
  URL bundleParentDirectoryURL() const override { return bundle_.bundleParentDirectoryURL(); }
  URL executableURL() const override { return bundle_.executableURL(); }
  uint8_t bundleType() const override { return bundle_.bundleType(); }
  bool isPlaceholder() const override { return bundle_.isPlaceholder(); }
  int32_t dataContainerContentClass() override { return bundle_.dataContainerContentClass(); }
  std::optional<std::string> appExtensionParentBundleID() const override {
    // The test is on the object's class, not on bundleType(), so a bundle of another class gives
    // no parent identifier even if its parentBundleID() has one.
    if (!dynamic_cast<const TNExtaraPluginBundle*>(&bundle_)) return std::nullopt;
    return bundle_.parentBundleID();
  }
  std::string description() const override { return bundle_.description(); }

 private:
  // The view only reads; dataContainerContentClass is not const in the bundle.
  TNExecutableBundle& bundle_;
};

}  // namespace

TNCodeSigningInfoRef TNExecutableBundle::codeSigningInfoByValidatingResources(bool validateResources,
                                                                             bool performOnlineAuthorization,
                                                                             bool ignoringCachedSigningInfo,
                                                                             TNErrorRef* error) {
  // The subject is built anew per call, so it reads the bundle's present URL and identifier, also
  // after a move.
  BundleSubject subject(*this);
  return codeSigningState_.codeSigningInfoByValidatingResources(subject, validateResources, performOnlineAuthorization,
                                                                ignoringCachedSigningInfo, error);
}

bool TNExecutableBundle::updateHDMWithCodeSigningInfoWithError(TNErrorRef* error) {
  BundleSubject subject(*this);
  return codeSigningState_.updateHDMWithCodeSigningInfoWithError(subject, error);
}

TNCodeSigningInfoRef TNExecutableBundle::_codeSigningInfoFromHDM() const {
  // A static call: the record kept in codeSigningState_ is not handed over.
  return TNCodeSigningState::_codeSigningInfoFromHDM(BundleSubject(*this));
}

bool TNExecutableBundle::_useInternalValidation() const {
  return TNCodeSigningState::_useInternalValidation(BundleSubject(*this));
}

bool TNExecutableBundle::needsDataContainer() {
  BundleSubject subject(*this);
  return codeSigningState_.needsDataContainer(subject);
}

bool TNExecutableBundle::needsDataContainerForCodeSigningInfo(const TNCodeSigningInfoRef& record) const {
  return TNCodeSigningState::needsDataContainerForRecord(BundleSubject(*this), record);
}

namespace {

// The team of a signed record: the application identifier's prefix, the part
// before its first ".".
std::optional<std::string> teamOf(const TNCodeSigningInfo& record) {
  const PlistDictionary* entitlements = record.entitlements() ? &*record.entitlements() : nullptr;
  std::optional<std::string> applicationIdentifier = TNCopyApplicationIdentifierEntitlement(entitlements);
  if (!applicationIdentifier) return std::nullopt;
  size_t dot = applicationIdentifier->find('.');
  // "AB12.com.example" gives "AB12". A leading dot would give an empty team, and two such
  // identifiers would then appear to share one, so it counts as no team.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return applicationIdentifier->substr(0, dot);
}

// A record that names a signer: not ad hoc and not a placeholder's fixed identity.
bool hasSignedIdentity(const TNCodeSigningInfo& record) {
  return !record.isAdHocSigned() && record.signerIdentity() && !record.signerIdentity()->empty() &&
         *record.signerIdentity() != kTNUnsignedPlaceholderSigner;
}

}  // namespace

bool TNVPNPluginBelongsToApp(TNExecutableBundle& app, TNExecutableBundle& plugin) {
  TNErrorRef appError, pluginError;
  // All three flags are false: no resource validation, no online authorization, and a kept record
  // may serve.
  TNCodeSigningInfoRef appRecord = app.codeSigningInfoByValidatingResources(false, false, false, &appError);
  TNCodeSigningInfoRef pluginRecord = plugin.codeSigningInfoByValidatingResources(false, false, false, &pluginError);
  if (!appRecord || !pluginRecord) {
    TNLog(kSyslaneLevelError, "TNVPNPluginBelongsToApp", "No code signing info to compare for %@ (%@) and %@ (%@)",
          app.identifier(), appError, plugin.identifier(), pluginError);
    return false;
  }
  // Both must pass before any comparison, or two bundles without a real signer could match on
  // equal but meaningless values.
  if (!hasSignedIdentity(*appRecord) || !hasSignedIdentity(*pluginRecord)) return false;
  if (appRecord->signerIdentity() == pluginRecord->signerIdentity() &&
      appRecord->signerOrganization() == pluginRecord->signerOrganization())
    return true;
  std::optional<std::string> appTeam = teamOf(*appRecord);
  // The test of appTeam is needed because two empty optionals compare equal: without it, two
  // records lacking a team would count as the same team.
  return appTeam && appTeam == teamOf(*pluginRecord);
}
