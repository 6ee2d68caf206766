// The executable bundle's code-signing operations: the bundle hands itself to
// its TNCodeSigningState through a subject view.
#include "library/codesign/TNCodeSigningState.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"

namespace {

class BundleSubject final : public TNCodeSigningSubject {
 public:
  explicit BundleSubject(const TNExecutableBundle& bundle) : bundle_(const_cast<TNExecutableBundle&>(bundle)) {}
  std::string identifier() const override { return bundle_.identifier(); }
  URL bundleURL() const override { return bundle_.bundleURL(); }
  URL bundleParentDirectoryURL() const override { return bundle_.bundleParentDirectoryURL(); }
  URL executableURL() const override { return bundle_.executableURL(); }
  uint8_t bundleType() const override { return bundle_.bundleType(); }
  bool isPlaceholder() const override { return bundle_.isPlaceholder(); }
  int32_t dataContainerContentClass() override { return bundle_.dataContainerContentClass(); }
  std::optional<std::string> appExtensionParentBundleID() const override {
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
  BundleSubject subject(*this);
  return codeSigningState_.codeSigningInfoByValidatingResources(subject, validateResources, performOnlineAuthorization,
                                                                ignoringCachedSigningInfo, error);
}

bool TNExecutableBundle::updateHDMWithCodeSigningInfoWithError(TNErrorRef* error) {
  BundleSubject subject(*this);
  return codeSigningState_.updateHDMWithCodeSigningInfoWithError(subject, error);
}

TNCodeSigningInfoRef TNExecutableBundle::_codeSigningInfoFromHDM() const {
  return TNCodeSigningState::_codeSigningInfoFromHDM(BundleSubject(*this));
}

bool TNExecutableBundle::_useInternalValidation() const {
  return TNCodeSigningState::_useInternalValidation(BundleSubject(*this));
}

bool TNExecutableBundle::needsDataContainer() {
  BundleSubject subject(*this);
  return codeSigningState_.needsDataContainer(subject);
}
