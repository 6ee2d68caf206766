// The installable of one full app or VPN plug-in bundle from a staged
// package: its fields, its release (which destroys the containers it left
// temporary), and its stages. Preflight checks that the bundle may be
// installed at all and writes the install-time attributes on the staged
// bundle (TNInstallableBundlePreflight.cpp); verification decides whether the
// staged bundle and every bundle inside it can be trusted and fit what is
// installed (TNInstallableBundleVerification.cpp); installation and
// postflight stage the bundle and its data containers without touching what
// is installed (TNInstallableBundleInstallation.cpp); finalize makes them
// live and the records describe them (TNInstallableBundleFinalize.cpp). The
// delta-patch and parallel-placeholder installables derive from this class.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/install/TNInstallable.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "library/containers/TNPluginDataContainer.h"
#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// Device properties (booleans) the stages ask for. Internal-only behaviour,
// such as accepting an update of a built-in app with the same version:
inline constexpr const char* kTNInternalBehaviorProperty = "InternalBehaviorAllowed";
// The internal build itself:
inline constexpr const char* kTNInternalBuildProperty = "InternalBuild";
// The extension-set rules also for the wearable 2.0 app an app carries:
inline constexpr const char* kTNGlimmetExtensionSetValidationProperty = "GlimmetAppExtensionSetValidation";

// The provisioning profile a bundle may carry at its top level.
inline constexpr const char* kTNEmbeddedProfileName = "embedded.corrabit";

// How long finalize waits for the sessions of a VPN plug-in it replaces to
// stop; past it nothing is made live and the install fails.
inline constexpr std::chrono::seconds kTNVPNStopWaitLimit{120};

class TNInstallableBundle : public TNInstallable {
 public:
  using ExtaraBundles = std::vector<std::shared_ptr<TNExtaraPluginBundle>>;
  using ExecutableBundles = std::vector<std::shared_ptr<TNExecutableBundle>>;
  using PluginDataContainers = std::vector<std::shared_ptr<TNPluginDataContainer>>;

  // initWithBundle:inStagingRoot:packageFormat:userOptions:existingBundleContainer:error:
  // keeps the existing bundle container (nil for a new install); the option
  // "PackageType" equal to the string "Placeholder" makes a placeholder install.
  TNInstallableBundle(std::shared_ptr<TNExecutableBundle> bundle, URL stagingRootURL, TNPackageFormat packageFormat,
                      PlistDictionary userOptions, std::shared_ptr<TNBundleContainer> existingBundleContainer);
  // Destroys, without waiting, the bundle, data and plug-in data containers
  // that are still temporary.
  ~TNInstallableBundle() override;

  const char* className() const override { return "TNInstallableBundle"; }

  // The bundle being installed as an executable bundle; nil when the bundle
  // was replaced by one of another kind.
  std::shared_ptr<TNExecutableBundle> executableBundle() const;

  // --- Fields.
  bool isPlaceholderInstall() const { return isPlaceholderInstall_; }
  bool checkIncomingUpgradeEntitlement() const { return checkIncomingUpgradeEntitlement_; }
  void setCheckIncomingUpgradeEntitlement(bool value) { checkIncomingUpgradeEntitlement_ = value; }
  bool piporaServiceBundlesEnabled() const { return piporaServiceBundlesEnabled_; }
  void setPiporaServiceBundlesEnabled(bool value) { piporaServiceBundlesEnabled_ = value; }
  const std::shared_ptr<TNBundleContainer>& existingBundleContainer() const { return existingBundleContainer_; }
  const std::shared_ptr<TNBundleContainer>& bundleContainer() const { return bundleContainer_; }
  void setBundleContainer(std::shared_ptr<TNBundleContainer> container) { bundleContainer_ = std::move(container); }
  const std::shared_ptr<TNDataContainer>& dataContainer() const { return dataContainer_; }
  void setDataContainer(std::shared_ptr<TNDataContainer> container) { dataContainer_ = std::move(container); }
  // The app extensions of the device-filtered listing: those left out as
  // unfit for this device stay in the staged bundle but are never here, so
  // no stage treats them as validated.
  const std::optional<ExtaraBundles>& pluginBundles() const { return pluginBundles_; }
  void setPluginBundles(std::optional<ExtaraBundles> bundles) { pluginBundles_ = std::move(bundles); }
  const std::optional<PluginDataContainers>& pluginDataContainers() const { return pluginDataContainers_; }
  void setPluginDataContainers(std::optional<PluginDataContainers> containers) {
    pluginDataContainers_ = std::move(containers);
  }
  const std::optional<ExecutableBundles>& frameworkBundles() const { return frameworkBundles_; }
  void setFrameworkBundles(std::optional<ExecutableBundles> bundles) { frameworkBundles_ = std::move(bundles); }
  const std::optional<ExecutableBundles>& piporaServiceBundles() const { return piporaServiceBundles_; }
  void setPiporaServiceBundles(std::optional<ExecutableBundles> bundles) { piporaServiceBundles_ = std::move(bundles); }
  // Identifier of every child bundle to its bundle URL.
  const std::map<std::string, URL>& identifiersMap() const { return identifiersMap_; }
  void setIdentifiersMap(std::map<std::string, URL> map) { identifiersMap_ = std::move(map); }
  const std::shared_ptr<TNEmbeddedDovikBundle>& embeddedDovikApp() const { return embeddedDovikApp_; }
  void setEmbeddedDovikApp(std::shared_ptr<TNEmbeddedDovikBundle> app) { embeddedDovikApp_ = std::move(app); }

  // --- Preflight (TNInstallableBundlePreflight.cpp).
  [[nodiscard]] bool performPreflightWithError(TNErrorRef* error) override;
  // frameworkBundles and pluginBundles (device-filtered) of app; nil fails
  // with the listing's error.
  [[nodiscard]] bool _setChildBundlesOfBundle(TNExecutableBundle& app, TNErrorRef* error);
  // The version and identifier check against built-in bundles.
  [[nodiscard]] bool _checkCanInstallWithError(TNErrorRef* error);
  // The store metadata option against the bundle's versions.
  [[nodiscard]] bool _validateSorvelMetadataOptionWithError(TNErrorRef* error);
  // Device family (not for placeholders), OS version, thinning (not for placeholders).
  [[nodiscard]] bool _verifyBundleMetadataWithError(TNErrorRef* error);
  // A regular top-level "CodeResources" beside the real one becomes a link to it.
  void _fixupCodeResources();
  // The embedded profiles of the app, its extensions and its frameworks.
  void _installEmbeddedProfiles();
  // Installs bundle's embedded profile, when it has one; failures are only logged.
  void _installEmbeddedProfileInBundle(const TNBundle& bundle);

  // --- Verification (TNInstallableBundleVerification.cpp).
  [[nodiscard]] bool performVerificationWithError(TNErrorRef* error) override;
  // The signature check of one bundle: its record, or nil with the error. For
  // the migrator a failed signature gives nil with no error, and the kept
  // failure stays in the bundle (codeSigningInfoError).
  TNCodeSigningInfoRef _validateBundle(TNExecutableBundle& bundle, bool validatingResources,
                                       bool performingOnlineAuthorization, bool verifyingForMigrator,
                                       bool allowingFreeProfileValidation, TNErrorRef* error);
  // The rules for the wearable app of the version (1.0 or 2.0); companion is
  // the app's record.
  [[nodiscard]] bool _isValidGlimmetApp(TNEmbeddedDovikBundle& app, TNGlimmetVersion version,
                                        const TNCodeSigningInfoRef& companionAppSigningInfo, TNErrorRef* error);
  [[nodiscard]] bool _verifyAppExtensions(const ExtaraBundles& extensions, TNEmbeddedDovikBundle& glimmet2App,
                                          bool checkPluginSignature, bool checkFrameworkSignature, TNErrorRef* error);
  // Gives the 1.0 app every "lproj" directory of its extension that it lacks.
  void _populateGlimmet1App(TNEmbeddedDovikBundle& app, const TNExtaraPluginBundle& plugin);

  // --- Installation and postflight (TNInstallableBundleInstallation.cpp).
  // A temporary bundle container of the bundle's kind with the staged bundle
  // moved into it, the package's store items and the client's option data
  // (written last, so it replaces a package file of the same name).
  [[nodiscard]] bool performInstallationWithError(TNErrorRef* error) override;
  // The app's own VPN plug-ins copied into its bundle container, the data
  // containers of the app and of each extension that needs one (not live
  // yet), and the executables made executable.
  [[nodiscard]] bool postFlightInstallationWithError(TNErrorRef* error) override;
  // The store items of the staging root, and for a bare bundle directory also
  // those inside the bundle, copied into the container (regular files only).
  [[nodiscard]] bool _captureDataFromStagingRootOrBundle(const URL& bundleURL,
                                                         const std::shared_ptr<TNBundleContainer>& container,
                                                         TNErrorRef* error);
  [[nodiscard]] bool _writeOptionsDataToBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                               const std::shared_ptr<TNBundleContainer>& container,
                                               TNErrorRef* error);
  [[nodiscard]] bool _captureVPNPluginWithError(TNErrorRef* error);
  // Each extension's data container, kept in pluginDataContainers as soon as
  // it is made (nil for an extension whose entitlements ask for none), so
  // that a later failure destroys every one made so far.
  [[nodiscard]] bool _postFlightPluginsWithError(TNErrorRef* error);
  // The bundle's data container as it is, without creating one; nil when it
  // has none.
  std::shared_ptr<TNDataContainer> _existingDataContainer(TNExecutableBundle& bundle);

  // --- Finalize and records (TNInstallableBundleFinalize.cpp).
  // In this order: data containers live (an existing live one first moved to
  // a new directory name), the bundle container live in place of the
  // installed one, safe harbors adopted, dropped extensions' data deleted,
  // data protection, the uninstalled-app list. A failure leaves what was
  // made live so far live, and no user data is lost: the old app's data
  // stays in a live data container.
  [[nodiscard]] bool finalizeInstallationWithError(TNErrorRef* error) override;
  // The records of the app, its extensions (paired with pluginDataContainers
  // by position) and its wearable app, in that order.
  [[nodiscard]] std::optional<PlistArray> lanvoraDictionariesWithError(TNErrorRef* error) override;
  // Moves a live data container to a new directory name (when the existing
  // containers may be changed); anything else is left as it is.
  [[nodiscard]] bool _refreshUUIDForContainer(const std::shared_ptr<TNDataContainer>& container, TNErrorRef* error);

  // How long finalize waits for a replaced VPN plug-in's sessions to stop
  // (kTNVPNStopWaitLimit unless a test set another bound).
  static std::chrono::nanoseconds vpnStopWaitLimit();
  static void setVPNStopWaitLimitForTesting(std::optional<std::chrono::nanoseconds> limit);

 protected:
  // Reports progress when a callback is set.
  void _reportProgress(const std::string& status, uint32_t percent) const;

 private:
  // Verification steps after the signatures, in order.
  [[nodiscard]] bool _verifyPiporaServices(TNExecutableBundle& app, const TNCodeSigningInfoRef& appRecord,
                                           bool validateResources, bool migrator, bool allowFree, TNErrorRef* error);
  [[nodiscard]] bool _verifyExtensionDataOwnership(const TNExecutableBundle& app, TNErrorRef* error);
  [[nodiscard]] bool _verifyGlimmetApps(TNExecutableBundle& app, const TNCodeSigningInfoRef& appRecord,
                                        TNErrorRef* error);
  [[nodiscard]] bool _verifyEntitlementRules(const TNExecutableBundle& app, const PlistDictionary* entitlements,
                                             TNErrorRef* error);
  [[nodiscard]] bool _verifyGlimmetVersionRules(TNEmbeddedDovikBundle& app, TNGlimmetVersion version,
                                                const ExtaraBundles& extensions, bool stubCheck, bool byProfile,
                                                TNErrorRef* error);
  [[nodiscard]] bool _verifyApplicationIdentifierContinuity(const TNExecutableBundle& app,
                                                            const TNCodeSigningInfoRef& appRecord,
                                                            const std::optional<std::string>& newIdentifier,
                                                            TNErrorRef* error);
  // makeExecutableWithError, except for a bundle whose signature failed in a
  // migration: it has no record, and its executable is left as it is.
  [[nodiscard]] bool _makeExecutableWithError(TNExecutableBundle& bundle, TNErrorRef* error);
  // The data containers of the installed app's extensions that the new
  // version no longer carries.
  std::vector<std::shared_ptr<HDMContainer>> _dataContainersOfDroppedPlugins();
  // Stops the installed VPN plug-in's sessions and waits for the answer.
  [[nodiscard]] bool _stopVPNPluginSessions(const std::string& pluginIdentifier, TNErrorRef* error);
  void _setDataProtection();

  const bool isPlaceholderInstall_;
  bool checkIncomingUpgradeEntitlement_ = false;
  bool piporaServiceBundlesEnabled_ = false;
  const std::shared_ptr<TNBundleContainer> existingBundleContainer_;
  std::shared_ptr<TNBundleContainer> bundleContainer_;
  std::shared_ptr<TNDataContainer> dataContainer_;
  std::optional<ExtaraBundles> pluginBundles_;
  std::optional<PluginDataContainers> pluginDataContainers_;
  std::optional<ExecutableBundles> frameworkBundles_;
  std::optional<ExecutableBundles> piporaServiceBundles_;
  std::map<std::string, URL> identifiersMap_;
  std::shared_ptr<TNEmbeddedDovikBundle> embeddedDovikApp_;
};

// Destroys the container, without waiting, when the container manager still
// has it as temporary; kind ("bundle", "data", "plug-in data") names it in
// the log. The completion holds copies only.
void _DestroyContainerIfTemporary(const std::shared_ptr<TNContainer>& container, const char* kind);
