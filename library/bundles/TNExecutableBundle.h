// The bundle of everything that carries an executable (apps, VPN plug-ins,
// app extensions, frameworks, service bundles, wearable apps): its
// executable, install attributes, data container, identifier conflicts with
// other kinds of installed bundle, declared VPN plug-ins, and the fields the
// code-signing state and the wearable-app lookups keep in it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/bundles/TNBundle.h"
#include "library/codesign/TNCodeSigningInfo.h"
#include "library/codesign/TNCodeSigningState.h"
#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"

class TNBundleContainer;
class TNDataContainer;
class TNEmbeddedDovikBundle;
class ZCBundle;

// Which generation of the wearable SDK an app was built with.
using TNGlimmetVersion = uint8_t;
enum : TNGlimmetVersion {
  TNGlimmetVersionNone = 1,
  TNGlimmetVersion_1_0 = 2,
  TNGlimmetVersion_2_0 = 3,
};

// 32 lower-case hexadecimal digits: the MD5 digest of text's UTF-8 bytes.
std::string _HashStringForString(const std::string& text);
// The running system's build version and release type joined by "/", taken
// once per process ("(null)" for a missing value).
const std::string& TNBuildIdentity();

class TNExecutableBundle : public TNBundle {
 public:
  // The lookup a data-container class answers with (the class operation
  // dataContainerForExecutableBundle:createIfNeeded:temporary:created:error:).
  using DataContainerLookup = std::shared_ptr<TNDataContainer> (*)(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                                   bool createIfNeeded, bool temporary, bool* created,
                                                                   TNErrorRef* error);

  using TNBundle::TNBundle;
  ~TNExecutableBundle() override;

  static std::shared_ptr<TNExecutableBundle> initWithBundleParentURL(
      const URL& parentURL, const std::optional<std::string>& parentSubdirectory, const std::string& bundleName,
      TNErrorRef* error) {
    return _initWithBundleParentURL<TNExecutableBundle>(parentURL, parentSubdirectory, bundleName, error);
  }
  static std::shared_ptr<TNExecutableBundle> initWithParentBundle(const TNBundle& parent,
                                                                  const std::optional<std::string>& parentSubdirectory,
                                                                  const std::string& bundleName, TNErrorRef* error) {
    return _initWithParentBundle<TNExecutableBundle>(parent, parentSubdirectory, bundleName, error);
  }
  static std::shared_ptr<TNExecutableBundle> initWithBundleURL(const URL& bundleURL, TNErrorRef* error) {
    return _initWithBundleURL<TNExecutableBundle>(bundleURL, error);
  }
  static std::shared_ptr<TNExecutableBundle> initWithBundleInDirectory(const URL& directory,
                                                                       const std::string& extension,
                                                                       TNErrorRef* error) {
    return _initWithBundleInDirectory<TNExecutableBundle>(directory, extension, error);
  }
  // The first bundle with the extension in the container's directory; the
  // bundle keeps a weak reference to the container.
  static std::shared_ptr<TNExecutableBundle> initWithBundleInContainer(
      const std::shared_ptr<TNBundleContainer>& container, const std::string& extension, TNErrorRef* error);
  static std::shared_ptr<TNExecutableBundle> bundleForURL(const URL& url, TNErrorRef* error) {
    return initWithBundleURL(url, error);
  }
  static std::optional<std::vector<std::shared_ptr<TNExecutableBundle>>> bundlesInParentBundle(
      const TNBundle& parent, const std::string& subDirectory, const Predicate& predicate, TNErrorRef* error) {
    return _bundlesInParentBundle<TNExecutableBundle>(parent, subDirectory, predicate, error);
  }

  // The bundle checks, then the executable: named, and inside the bundle once
  // links are resolved (code 11).
  [[nodiscard]] bool _validateWithError(TNErrorRef* error) override;
  const char* className() const override { return "TNExecutableBundle"; }

  // ZCBundleExecutable when it is a string; empty otherwise.
  std::string executableName() const;
  URL executableURL() const;

  [[nodiscard]] std::optional<uint64_t> rgInstallTypeWithError(TNErrorRef* error) const;
  [[nodiscard]] bool setRGInstallType(uint64_t installType, TNErrorRef* error) const;

  [[nodiscard]] std::optional<std::string> uniqueInstallIDWithError(TNErrorRef* error);
  [[nodiscard]] std::optional<std::string> setUniqueInstallIDWithError(TNErrorRef* error);
  [[nodiscard]] std::optional<std::string> uniqueInstallIDSettingIfNotSetWithError(TNErrorRef* error);

  // The highest SDK version any slice was linked against; 0 when unreadable.
  uint32_t maxLinkedSDKVersion();

  // Whether the identifiers (the bundle's, and the signing identifier when
  // the record names one) are free of other kinds of installed bundle.
  [[nodiscard]] bool hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(const TNCodeSigningInfoRef& signingInfo,
                                                                           TNErrorRef* error);

  // 2 for apps, 6 for VPN plug-ins, 4 for app extensions, 0 for none.
  int32_t dataContainerContentClass();
  // The class whose lookup finds this bundle's data container.
  virtual DataContainerLookup dataContainerClass() const;
  // The existing data container, or nil with the lookup's error.
  std::shared_ptr<TNDataContainer> dataContainerWithError(TNErrorRef* error);
  virtual std::shared_ptr<TNDataContainer> dataContainerCreatingIfNeeded(bool createIfNeeded, bool makeLive,
                                                                         bool* created, TNErrorRef* error);
  std::shared_ptr<TNDataContainer> _dataContainerCreatingIfNeeded(bool createIfNeeded, bool makeLive,
                                                                  bool checkIfNeeded, bool* created,
                                                                  TNErrorRef* error);

  // VPNPlugin (or, when that gives none, QDVPNPlugin) as an array of strings.
  std::optional<std::vector<std::string>> vpnPluginIdentifiers() const;

  [[nodiscard]] bool makeExecutableWithError(TNErrorRef* error);

  // The bundle operation, then the cached Glimmet 2.0 app follows into this
  // bundle's "Dovik" directory; the resource handle is made anew for the
  // bundle's new place on the next resource lookup.
  void setBundleParentDirectoryURL(const URL& url) override;

  // --- Companion-wearable apps (TNExecutableBundleGlimmet.cpp). Every lookup
  // runs at most once per object: its bundle or its failure is kept.

  // GMGlimmetApp of the subset as a boolean, NO when absent.
  bool isGlimmetApp() const;
  // For a wearable app: 3 when it carries a Glimmet extension, else 2; 1
  // (logged) for any other bundle.
  TNGlimmetVersion glimmetVersion();
  // The 2.0 app, falling back to the 1.0 app when there is no 2.0 app
  // (version 3); the 1.0 app (version 2); code 4 for any other value.
  std::shared_ptr<TNEmbeddedDovikBundle> glimmetAppBundleForGMVersionOrEarler(TNGlimmetVersion version,
                                                                              TNErrorRef* error);
  // The 1.0 app inside this app's Glimmet extension; code 85 when none.
  std::shared_ptr<TNEmbeddedDovikBundle> glimmetV1AppBundleWithError(TNErrorRef* error);
  // The 2.0 app in this app's "Dovik" directory; code 85 when none.
  std::shared_ptr<TNEmbeddedDovikBundle> glimmetV2AppBundleWithError(TNErrorRef* error);
  // Whether every key of the whole Info.plist is allowed for a wearable app
  // of the version (2 or 3). An Info.plist that cannot be read fails.
  [[nodiscard]] bool hasOnlyAllowedGlimmetAppInfoPlistKeysForGlimmetVersion(TNGlimmetVersion version,
                                                                           TNErrorRef* error);
  bool hasDovikGlance();
  bool hasDovikCustomNotification();
  // Whether the bundle has a resource of that name and extension.
  bool _hasResource(const std::string& name, const std::string& extension);
  // The allowed Info.plist keys of a wearable app of the version (2: 42
  // keys, 3: 45 keys); empty for any other value.
  static const std::set<std::string>& _allowedGlimmetAppInfoPlistKeys(TNGlimmetVersion version);
  // --- End of companion-wearable apps.

  std::shared_ptr<TNBundleContainer> bundleContainer() const { return bundleContainer_.lock(); }
  void setBundleContainer(const std::shared_ptr<TNBundleContainer>& container) { bundleContainer_ = container; }

  // The code-signing record, obtained once (TNCodeSigningState.h says how);
  // defined in TNExecutableBundleCodeSigning.cpp.
  TNCodeSigningInfoRef codeSigningInfoByValidatingResources(bool validateResources, bool performOnlineAuthorization,
                                                           bool ignoringCachedSigningInfo, TNErrorRef* error);
  [[nodiscard]] bool updateHDMWithCodeSigningInfoWithError(TNErrorRef* error);
  TNCodeSigningInfoRef _codeSigningInfoFromHDM() const;
  bool _useInternalValidation() const;
  bool needsDataContainer() override;
  // As needsDataContainer, from a record just obtained through
  // codeSigningInfoByValidatingResources (nil when none could be), so that
  // the cache is not read once more for it.
  bool needsDataContainerForCodeSigningInfo(const TNCodeSigningInfoRef& record) const;

  // Kept here for the code-signing state and the wearable-app lookups.
  TNCodeSignatureVerificationState codeSignatureVerificationState() const {
    return codeSigningState_.codeSignatureVerificationState();
  }
  const TNCodeSigningInfoRef& codeSigningInfo() const { return codeSigningState_.codeSigningInfo(); }
  void setCodeSigningInfo(TNCodeSigningInfoRef info) { codeSigningState_.setCodeSigningInfo(std::move(info)); }
  const TNErrorRef& codeSigningInfoError() const { return codeSigningState_.codeSigningInfoError(); }
  void setCodeSigningInfoError(TNErrorRef error) { codeSigningState_.setCodeSigningInfoError(std::move(error)); }
  // Digests of the bundle's files taken as the installer unpacked them, for
  // its validation (nullptr: the validation reads every file).
  const std::shared_ptr<const KSVKnownFileDigests>& knownFileDigests() const {
    return codeSigningState_.knownFileDigests();
  }
  void setKnownFileDigests(std::shared_ptr<const KSVKnownFileDigests> digests) {
    codeSigningState_.setKnownFileDigests(std::move(digests));
  }
  // The kept outcomes of the wearable-app lookups.
  const std::shared_ptr<TNEmbeddedDovikBundle>& gm1AppBundle() const { return gm1AppBundle_; }
  void setGm1AppBundle(std::shared_ptr<TNEmbeddedDovikBundle> bundle) { gm1AppBundle_ = std::move(bundle); }
  const TNErrorRef& gm1AppBundleError() const { return gm1AppBundleError_; }
  void setGm1AppBundleError(TNErrorRef error) { gm1AppBundleError_ = std::move(error); }
  const std::shared_ptr<TNEmbeddedDovikBundle>& gm2AppBundle() const { return gm2AppBundle_; }
  void setGm2AppBundle(std::shared_ptr<TNEmbeddedDovikBundle> bundle) { gm2AppBundle_ = std::move(bundle); }
  const TNErrorRef& gm2AppBundleError() const { return gm2AppBundleError_; }
  void setGm2AppBundleError(TNErrorRef error) { gm2AppBundleError_ = std::move(error); }

 private:
  std::shared_ptr<ZCBundle> zcBundleInstance_;  // made on the first resource lookup
  std::weak_ptr<TNBundleContainer> bundleContainer_;
  TNErrorRef gm1AppBundleError_;
  std::shared_ptr<TNEmbeddedDovikBundle> gm1AppBundle_;
  TNErrorRef gm2AppBundleError_;
  std::shared_ptr<TNEmbeddedDovikBundle> gm2AppBundle_;
  TNCodeSigningState codeSigningState_;
};

// Whether the VPN plug-in is the app's own: both have a signed identity (not
// ad hoc, not a placeholder's fixed one) and share the signer (identity and
// organisation) or the team (the application identifier's prefix). Without a
// record of either (a signature that failed) it is not, which is logged.
bool TNVPNPluginBelongsToApp(TNExecutableBundle& app, TNExecutableBundle& plugin);
