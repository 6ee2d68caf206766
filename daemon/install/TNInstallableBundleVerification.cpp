// The installable bundle's verification: the code signatures of the app and
// of every bundle inside it, its service bundles, the ownership of its
// extensions' existing data, its companion-wearable apps, the
// application-identifier continuity with the installed app, the entitlement
// rules for VPN plug-ins and built-in app upgrades, and the architecture of
// the main executable.
#include <algorithm>

#include "daemon/install/TNInstallableBundle.h"
#include "library/base/TNEntitlements.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "library/codesign/TNCodeSigningVerifier.h"
#include "library/macho/TNArchitecture.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/log/Syslane.h"
#include "platform/tallix/Tallix.h"

namespace {

constexpr const char* kVerificationFunction = "-[TNInstallableBundle performVerificationWithError:]";
constexpr const char* kValidateBundleFunction =
    "-[TNInstallableBundle _validateBundle:validatingResources:performingOnlineAuthorization:verifyingForMigrator:"
    "allowingFreeProfileValidation:error:]";
constexpr const char* kGlimmetAppFunction =
    "-[TNInstallableBundle _isValidGlimmetApp:withVersion:companionAppSigningInfo:error:]";
constexpr const char* kAppExtensionsFunction =
    "-[TNInstallableBundle _verifyAppExtensions:inGlimmet2App:checkPluginSignature:checkFrameworkSignature:error:]";
constexpr const char* kPopulateFunction = "-[TNInstallableBundle _populateGlimmet1App:withLocalizationsFromPlugin:]";

// The option values are compared exactly, so a package type other than "Developer", spelled that
// way, gets the full resource validation.
constexpr const char* kPackageTypeOption = "PackageType";
constexpr const char* kDeveloperPackageType = "Developer";
constexpr const char* kVerifyForMigratorOption = "VerifyForMigrator";
constexpr const char* kAllowInstallLocalProvisionedOption = "AllowInstallLocalProvisioned";

constexpr int32_t kGlimmetDeviceFamily = 4;
// Wearable apps whose minimum OS is not above this run on a wearable OS before 3.0.
constexpr const char* kOldGlimosVersion = "2.9.9";

// The domain is tested along with the code because the same number can mean something else in
// another domain. An empty error gives false, so a lookup that failed without saying why is not
// mistaken for the expected code.
bool isInstallerError(const TNErrorRef& error, int64_t code) {
  return error && error->domain() == TNInstallerErrorDomain && error->code() == code;
}

// Any value other than 2.0 is shown as "1.0". The text is used only in messages, not for
// decisions.
const char* versionText(TNGlimmetVersion version) { return version == TNGlimmetVersion_2_0 ? "2.0" : "1.0"; }

// Null stands both for no record and for a record without entitlements. The pointer leads into the
// record's own data, so the record has to outlive it.
const PlistDictionary* entitlementsOf(const TNCodeSigningInfoRef& record) {
  return record && record->entitlements() ? &*record->entitlements() : nullptr;
}

// Builds an error in the installer domain. The caller passes its own function name and __LINE__,
// because __LINE__ used in here would report this helper for every failure. A null legacy name
// means that no extra dictionary is attached.
template <typename... Args>
TNErrorRef verificationError(const char* function, int32_t line, int64_t code, const char* legacy,
                             const TNErrorRef& underlying, const char* format, Args&&... args) {
  PlistDictionary extra = legacy ? TNLegacyInfo(legacy) : PlistDictionary();
  return _CreateAndLogError(function, line, TNInstallerErrorDomain, code, underlying, legacy ? &extra : nullptr,
                            format, std::forward<Args>(args)...);
}

// The record of a bundle inside the app, for a check that needs it to be valid.
bool hasValidSignature(TNExecutableBundle& bundle, TNErrorRef* error) {
  // Stricter and narrower than _validateBundle: resources are always validated, whatever the
  // package type or migrator option says, but conflicts with installed entities and free profiles
  // are not looked at. It is used for the contents of wearable apps.
  return bundle.codeSigningInfoByValidatingResources(true, false, true, error) != nullptr;
}

}  // namespace

// Signatures come first because the later checks read entitlements from the records they yield.
// The framework and extension lists come from preflight. Each check returns at its first failure
// with the error set. A delta installable overrides this method and calls it as the inherited
// verification, so a failure here can also be counted there.
bool TNInstallableBundle::performVerificationWithError(TNErrorRef* error) {
  if (!TNInstallable::performVerificationWithError(error)) return false;
  _reportProgress("VerifyingApplication", 40);
  std::shared_ptr<TNExecutableBundle> app = executableBundle();
  if (!app) {
    TNSetError(error, _CreateAndLogError(kVerificationFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "No executable bundle to install for %@", bundle()));
    return false;
  }

  const std::string* packageType = userOptions().string(kPackageTypeOption);
  bool migrator = TNBooleanValue(userOptions().find(kVerifyForMigratorOption), false);
  // Resource validation is dropped when either condition holds: a "Developer" package without the
  // migrator option and a migrated app of any package type both give false.
  bool validateResources = !((packageType && *packageType == kDeveloperPackageType) || migrator);
  bool allowFree = TNBooleanValue(userOptions().find(kAllowInstallLocalProvisionedOption), false);

  TNErrorRef signingError;
  TNCodeSigningInfoRef appRecord = _validateBundle(*app, validateResources, true, migrator, allowFree, &signingError);
  // A missing record is not a failure by itself. _validateBundle returns null without an error for
  // a migrated app whose signature failed, so both must be tested, and appRecord may be null from
  // here on.
  if (!appRecord && signingError) {
    TNSetError(error, signingError);
    return false;
  }
  // Frameworks, then app extensions; only the main bundle is authorised online.
  auto validateChild = [&](TNExecutableBundle& child) {
    // The error is fresh for each sub-bundle, so a tolerated failure of one cannot be taken for a
    // failure of the next. The test of record and error together follows the same rule as for the
    // app.
    TNErrorRef childError;
    if (!_validateBundle(child, validateResources, false, migrator, allowFree, &childError) && childError) {
      TNSetError(error, childError);
      return false;
    }
    return true;
  };
  if (frameworkBundles())
    for (const auto& framework : *frameworkBundles())
      if (!validateChild(*framework)) return false;
  if (pluginBundles())
    for (const auto& plugin : *pluginBundles())
      if (!validateChild(*plugin)) return false;

  // Without the entitlement the app's service bundles are neither listed nor enabled here, and the
  // install goes on without them.
  if (TNHasPiporaServicesAllowedEntitlement(entitlementsOf(appRecord)) &&
      !_verifyPiporaServices(*app, appRecord, validateResources, migrator, allowFree, error))
    return false;
  // Placed ahead of the placeholder return so that a placeholder cannot claim an extension
  // identifier whose data belongs to another app either.
  if (!_verifyExtensionDataOwnership(*app, error)) return false;
  // A placeholder is finished here: wearable apps, application-identifier, entitlement rules and
  // architecture are checked for full installs only.
  if (isPlaceholderInstall()) return true;

  if (!_verifyGlimmetApps(*app, appRecord, error)) return false;

  std::optional<std::string> newIdentifier = TNCopyApplicationIdentifierEntitlement(entitlementsOf(appRecord));
  if (!newIdentifier) {
    // The exception needs an internal build and an ad hoc signature together. newIdentifier then
    // stays empty, which makes the continuity check below return early.
    if (appRecord && SentiqGetBoolAnswer(kTNInternalBuildProperty) && appRecord->isAdHocSigned()) {
      TNLog(kSyslaneLevelNotice, kVerificationFunction,
            "INTERNAL-ONLY BEHAVIOR: allowing app %@ to have missing application-identifier entitlement.",
            app->identifier());
    } else {
      // A migrated app whose signature failed has no record to take the
      // entitlement from: its kept signing failure says why.
      TNSetError(error, verificationError(kVerificationFunction, __LINE__, 63, "ApplicationVerificationFailed",
                                          appRecord ? nullptr : app->codeSigningInfoError(),
                                          "Application is missing the application-identifier entitlement."));
      return false;
    }
  }
  // Depends on the block above: if an identifier is present it was read from appRecord, so the
  // record exists wherever the continuity check dereferences it.
  if (!_verifyApplicationIdentifierContinuity(*app, appRecord, newIdentifier, error)) return false;
  if (!_verifyEntitlementRules(*app, entitlementsOf(appRecord), error)) return false;
  return TNMachOFileMatchesMyArchitecture(app->executableURL().path().c_str(), error);
}

// The entitlements a VPN plug-in and an update of a built-in app need.
bool TNInstallableBundle::_verifyEntitlementRules(const TNExecutableBundle& app, const PlistDictionary* entitlements,
                                                  TNErrorRef* error) {
  if (app.bundleType() == TNBundleTypeVPNPlugin && !TNHasVPNEntitlement(entitlements)) {
    TNSetError(error, verificationError(kVerificationFunction, __LINE__, 65, "ApplicationVerificationFailed", nullptr,
                                        "VPN plugins must have either the \"com.corvane.networking.vpn.configuration\" "
                                        "or \"com.corvane.networking.filtering.configuration\" entitlements, and this "
                                        "has neither. Rejecting installation."));
    return false;
  }
  // The flag was set by _checkCanInstallWithError in preflight. Internal builds are excused from
  // the upgrade entitlement only; the container rule below still applies to them.
  if (!SentiqGetBoolAnswer(kTNInternalBuildProperty) && checkIncomingUpgradeEntitlement() &&
      !TNHasUpgradeEnabledEntitlement(entitlements)) {
    TNSetError(error, verificationError(kVerificationFunction, __LINE__, 16, "ApplicationVerificationFailed", nullptr,
                                        "System app upgrade is missing upgrade entitlement"));
    return false;
  }
  // Two forms are accepted: container-required alone, or no-container together with
  // platform-application. An app with no-container but not platform-application is refused with
  // code 58.
  if (checkIncomingUpgradeEntitlement() && !TNHasContainerRequiredEntitlement(entitlements) &&
      !(TNHasNoContainerEntitlement(entitlements) && TNHasPlatformApplicationEntitlement(entitlements))) {
    TNSetError(error, verificationError(kVerificationFunction, __LINE__, 58, "ApplicationVerificationFailed", nullptr,
                                        "System app upgrades must have either the "
                                        "com.corvane.private.security.container-required entitlement or the "
                                        "com.corvane.private.security.no-container and platform-application "
                                        "entitlements."));
    return false;
  }
  return true;
}

// Has three outcomes. A record means that the bundle passed. Null with an error means refusal.
// Null without an error means that the signature failed but the app is being migrated, and callers
// must let it proceed. The migrator option excuses only a missing record: a wrong state, a
// conflict or a disallowed free profile is still refused.
TNCodeSigningInfoRef TNInstallableBundle::_validateBundle(TNExecutableBundle& bundle, bool validatingResources,
                                                          bool performingOnlineAuthorization,
                                                          bool verifyingForMigrator,
                                                          bool allowingFreeProfileValidation, TNErrorRef* error) {
  // Kept apart from the caller's error until it is known whether the failure counts, since an
  // error handed out would be read as a refusal.
  TNErrorRef signingError;
  TNCodeSigningInfoRef record = bundle.codeSigningInfoByValidatingResources(
      validatingResources, performingOnlineAuthorization, true, &signingError);
  if (record) {
    TNCodeSignatureVerificationState state = bundle.codeSignatureVerificationState();
    TNCodeSignatureVerificationState expected =
        isPlaceholderInstall() ? TNCodeSignatureVerificationStatePlaceholder : TNCodeSignatureVerificationStateVerified;
    // Getting a record is not enough: the state must fit the kind of install. A full install whose
    // bundle reports the placeholder state is refused, and so is a placeholder install whose
    // bundle reports verified.
    if (state != expected) {
      TNSetError(error, _CreateAndLogError(kValidateBundleFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr,
                                           nullptr, "Unexpectedly failed to validate code signing (status %lu) for %@",
                                           static_cast<unsigned long>(state), bundle));
      return nullptr;
    }
    if (!bundle.hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(record, error)) return nullptr;
    // Concerns verified bundles only, so placeholders are not refused for a free profile. The
    // permission comes from the AllowInstallLocalProvisioned option, which defaults to false.
    if (state == TNCodeSignatureVerificationStateVerified && record->validatedByFreeProfile() &&
        !allowingFreeProfileValidation) {
      TNSetError(error, verificationError(kValidateBundleFunction, __LINE__, 111, "ApplicationVerificationFailed",
                                          nullptr,
                                          "The bundle being installed with bundle ID %@ is authorized by a free "
                                          "provisioning profile, but apps validated by those are not allowed to be "
                                          "installed from this source.",
                                          bundle.identifier()));
      return nullptr;
    }
    return record;
  }
  if (!verifyingForMigrator) {
    TNSetError(error, signingError);
    return nullptr;
  }
  // The signing error is deliberately not handed out. Later checks that need a record ask the
  // bundle for it through codeSigningInfoError and attach it as the cause.
  TNLog(kSyslaneLevelNotice, kValidateBundleFunction,
        "Allowing app with failed verification for %@ to proceed with installation because it's being migrated.",
        bundle);
  return nullptr;
}

bool TNInstallableBundle::_verifyPiporaServices(TNExecutableBundle& app, const TNCodeSigningInfoRef& appRecord,
                                                bool validateResources, bool migrator, bool allowFree,
                                                TNErrorRef* error) {
  TNErrorRef listError;
  setPiporaServiceBundles(app.piporaServiceBundlesWithError(&listError));
  if (!piporaServiceBundles()) {
    TNSetError(error, listError);
    return false;
  }
  const ExecutableBundles& services = *piporaServiceBundles();
  std::map<std::string, URL> identifiers = identifiersMap();
  for (const auto& service : services) {
    std::string id = service->identifier();
    auto found = identifiers.find(id);
    if (found != identifiers.end()) {
      TNSetError(error, verificationError(kVerificationFunction, __LINE__, 57, "DuplicateIdentifier", nullptr,
                                          "Found bundle at %@ with the same identifier (%@) as bundle at %@",
                                          service->bundleURL().path(), id, found->second.path()));
      return false;
    }
    identifiers.emplace(id, service->bundleURL());
  }
  setIdentifiersMap(std::move(identifiers));
  if (isPlaceholderInstall()) {
    for (const auto& service : services)
      if (!TNFileManager::defaultManager()->markBundleAsPlaceholder(service->bundleURL(), error)) return false;
  }
  for (const auto& service : services) {
    service->setKnownFileDigests(app.knownFileDigests());
    _installEmbeddedProfileInBundle(*service);
  }
  for (const auto& service : services) {
    TNErrorRef serviceError;
    if (!_validateBundle(*service, validateResources, false, migrator, allowFree, &serviceError) && serviceError) {
      TNSetError(error, serviceError);
      return false;
    }
  }
  for (const auto& service : services) {
    const PlistDictionary* info = service->infoPlistSubset();
    const PlistValue* value = info ? info->find("PiporaService") : nullptr;
    if (!value) continue;
    std::string path = service->bundleURL().path();
    const PlistDictionary* serviceInfo = value->dictionary();
    if (!serviceInfo) {
      TNSetError(error, verificationError(kVerificationFunction, __LINE__, 113, nullptr, nullptr,
                                          "PiporaService key in Info.plist of Pipora service at %@ has illegal value "
                                          "type: %@",
                                          path, value->typeName()));
      return false;
    }
    const PlistValue* serviceType = serviceInfo->find("ServiceType");
    if (!serviceType) continue;
    if (!serviceType->string()) {
      TNSetError(error, verificationError(kVerificationFunction, __LINE__, 51, nullptr, nullptr,
                                          "PiporaService's ServiceType key in Info.plist of service at %@ has illegal "
                                          "value type: %@",
                                          path, serviceType->typeName()));
      return false;
    }
    if (*serviceType->string() != "Application") {
      TNSetError(error, verificationError(kVerificationFunction, __LINE__, 51, nullptr, nullptr,
                                          "PiporaService's ServiceType key in Info.plist of service at %@ has illegal "
                                          "value: %@ (must be \"Application\")",
                                          path, *serviceType->string()));
      return false;
    }
  }
  TNLog(kSyslaneLevelNotice, kVerificationFunction, "Enabling Pipora services in %@", app.identifier());
  setPiporaServiceBundlesEnabled(true);
  return true;
}

// Keeps an app from taking over the data of an extension that belongs to another app. An
// extension's data container is found by the extension, and the parent recorded in it must be the
// app now being installed.
bool TNInstallableBundle::_verifyExtensionDataOwnership(const TNExecutableBundle& app, TNErrorRef* error) {
  if (!pluginBundles()) return true;
  for (const auto& plugin : *pluginBundles()) {
    TNErrorRef lookupError;
    std::shared_ptr<TNDataContainer> found = plugin->dataContainerWithError(&lookupError);
    if (!found) {
      // No container means that the extension has no data yet and nothing can conflict. Any other
      // lookup failure refuses the install, because the owner is then unknown.
      if (lookupError && lookupError->domain() == HDMErrorDomain && lookupError->code() == kHDMErrorNoSuchContainer)
        continue;
      TNSetError(error, _CreateAndLogError(kVerificationFunction, __LINE__, TNInstallerErrorDomain, 4, lookupError,
                                           nullptr, "Failed to look up data container for plugin %@", plugin));
      return false;
    }
    // A container of another class gives null from the cast and is handled like one without a
    // recorded parent.
    auto container = std::dynamic_pointer_cast<TNPluginDataContainer>(found);
    std::optional<std::string> parent = container ? container->parentBundleID() : std::nullopt;
    if (parent) {
      // If the container names a.b as parent, installing a.b passes and the loop goes on.
      // Installing a.c with an extension of the same identifier is refused with code 88.
      if (*parent == app.identifier()) continue;
      TNSetError(error, verificationError(kVerificationFunction, __LINE__, 88, "AppexBundleIDConflictWithOtherIdentifier",
                                          nullptr,
                                          "An app extension with the identifier %@ is already installed as part of "
                                          "the bundle with identifier %@",
                                          found->container()->identifier(), *parent));
      return false;
    }
    // A missing parent does not block the install. It is logged as an error unless the container
    // is in the safe harbor state.
    if (found->status() != TNContainerStatusSafeHarbor)
      TNLog(kSyslaneLevelError, kVerificationFunction, "No parent bundle ID set for plugin container %@", found);
  }
  return true;
}

// A Glimmet 1 app sits inside the app's Glimmet extension, a Glimmet 2 app in the app itself.
// Either, both or neither may be present. Each one found is validated against the companion's
// record, and then the two are compared.
bool TNInstallableBundle::_verifyGlimmetApps(TNExecutableBundle& app, const TNCodeSigningInfoRef& appRecord,
                                             TNErrorRef* error) {
  std::shared_ptr<TNEmbeddedDovikBundle> glimmet1App;
  if (pluginBundles()) {
    // Only the first Glimmet extension; the extension set allows no second.
    auto glimmetExtension = std::find_if(pluginBundles()->begin(), pluginBundles()->end(),
                                         [](const auto& plugin) { return plugin->isGlimmetExtension(); });
    if (glimmetExtension != pluginBundles()->end()) {
      glimmet1App = (*glimmetExtension)->glimmetAppBundleWithError(error);
      // Once there is a Glimmet extension, the app inside it is required: failing to get it
      // refuses the whole install.
      if (!glimmet1App) return false;
      // Runs before the validation, so a signature check made there already sees the added
      // localization directories.
      _populateGlimmet1App(*glimmet1App, **glimmetExtension);
      if (!_isValidGlimmetApp(*glimmet1App, TNGlimmetVersion_1_0, appRecord, error)) return false;
    }
  }
  TNErrorRef lookupError;
  // The lookup reports an absent Glimmet 2 app as an error. Code 85 in the installer domain is the
  // one accepted answer and means there is none; any other failure is passed on below.
  std::shared_ptr<TNEmbeddedDovikBundle> glimmet2App = app.glimmetV2AppBundleWithError(&lookupError);
  if (glimmet2App) {
    if (!_isValidGlimmetApp(*glimmet2App, TNGlimmetVersion_2_0, appRecord, error)) return false;
    // The two are one app for different generations, so a.b.watch in the extension and a.b.watch2
    // in the app would be refused with code 100.
    if (glimmet1App && glimmet1App->identifier() != glimmet2App->identifier()) {
      TNSetError(error, verificationError(kVerificationFunction, __LINE__, 100, "MismatchedGlimmetAppBundleIDs", nullptr,
                                          "Glimmet 1 app at %@ has bundle ID \"%@\", but Glimmet 2 app at %@ has "
                                          "bundle ID \"%@\". These bundle IDs must match.",
                                          glimmet1App->bundleURL().path(), glimmet1App->identifier(),
                                          glimmet2App->bundleURL().path(), glimmet2App->identifier()));
      return false;
    }
  } else if (!isInstallerError(lookupError, 85)) {
    TNSetError(error, lookupError);
    return false;
  }
  // When both exist the Glimmet 2 app is kept. The stored value is null when the app has no
  // wearable part.
  setEmbeddedDovikApp(glimmet2App ? glimmet2App : glimmet1App);
  return true;
}

// Identity and compatibility are checked first, then frameworks, extensions and the rules of the
// generation. How far signatures are checked depends on the companion's record: contents of an app
// validated by a profile are not checked one by one here, those of any other app are.
bool TNInstallableBundle::_isValidGlimmetApp(TNEmbeddedDovikBundle& app, TNGlimmetVersion version,
                                             const TNCodeSigningInfoRef& companion, TNErrorRef* error) {
  const char* text = versionText(version);
  std::string appIdentifier = bundle()->identifier();
  if (!companion) {
    // A migrated app whose own signature failed: without its record nothing
    // decides how far the wearable app's executable may be trusted.
    TNSetError(error, verificationError(kGlimmetAppFunction, __LINE__, 72, "InvalidStubExecutable",
                                        executableBundle() ? executableBundle()->codeSigningInfoError() : nullptr,
                                        "The Glimmet %s app being installed contains an invalid application "
                                        "executable.",
                                        text));
    return false;
  }
  bool byProfile = companion->validatedByProfile();
  // Three cases follow. A companion validated by a profile without the beta entitlement gets the
  // stub check and no signature checks here. With that entitlement it gets neither here. A
  // companion not validated by a profile gets the signature checks and no stub check.
  bool stubCheck = byProfile && !TNHasBetaReportsActiveEntitlement(entitlementsOf(companion));

  if (!app.isCompatibleWithDeviceFamily(kGlimmetDeviceFamily)) {
    TNSetError(error, verificationError(kGlimmetAppFunction, __LINE__, 102, "GlimmetAppInvalidQDDeviceFamily", nullptr,
                                        "Glimmet %s app's QDDeviceFamily key does not specify that it's compatible "
                                        "with device family 4.",
                                        text));
    return false;
  }
  if (!app.hasOnlyAllowedGlimmetAppInfoPlistKeysForGlimmetVersion(version, error)) return false;
  std::string prefix = appIdentifier + ".";
  std::string wearableIdentifier = app.identifier();
  // The size test demands at least one character after the dot. For a parent a.b the prefix is
  // "a.b.": "a.b.watch" passes, while "a.b." is too short and "a.bc.watch" differs at the dot.
  if (wearableIdentifier.size() <= prefix.size() || wearableIdentifier.compare(0, prefix.size(), prefix) != 0) {
    TNSetError(error, verificationError(kGlimmetAppFunction, __LINE__, 101, "GlimmetAppBundleIDNotPrefixed", nullptr,
                                        "Glimmet %s app's bundle ID %@ is not prefixed by the parent app's bundle ID "
                                        "followed by a '.'; expected prefix %@",
                                        text, wearableIdentifier, prefix));
    return false;
  }
  const PlistDictionary* info = app.infoPlistSubset();
  const PlistValue* companionValue = info ? info->find("GMCompanionAppBundleIdentifier") : nullptr;
  // The link must hold both ways: the wearable identifier extends the parent's, and its Info.plist
  // names the parent exactly. A missing key, a value that is not a string and a different
  // identifier all give code 97.
  if (!companionValue || !companionValue->string() || *companionValue->string() != appIdentifier) {
    TNSetError(error, verificationError(kGlimmetAppFunction, __LINE__, 97, "InvalidCompanionAppBundleIdentifier",
                                        nullptr,
                                        "Missing or invalid value of GMCompanionAppBundleIdentifier key in Glimmet %s "
                                        "app's Info.plist: %@ (expected %@)",
                                        text, companionValue ? TNFormatArg(*companionValue) : TNFormatArg(nullptr),
                                        appIdentifier));
    return false;
  }

  std::optional<ExecutableBundles> frameworks = app.frameworkBundlesWithError(error);
  if (!frameworks) return false;
  // Being applicable to 2.9.9 means that the app also runs before 3.0, where frameworks at this
  // place are not allowed. A minimum of 2.0 is refused if there is a framework; a minimum of 3.0
  // passes. No error is requested because "not applicable" is the acceptable answer.
  if (!frameworks->empty() && app.isApplicableToOSVersion(kOldGlimosVersion, nullptr)) {
    TNSetError(error, verificationError(kGlimmetAppFunction, __LINE__, 119, "GlimmetAppFrameworkInDisallowedLocation",
                                        nullptr,
                                        "Glimmet 2 app contains a framework at %@. Frameworks are only allowed at that "
                                        "location in Glimmet apps compatible with Glimos 3.0 or later.",
                                        frameworks->front()->bundleURL().path()));
    return false;
  }
  if (!byProfile) {
    for (const auto& framework : *frameworks)
      if (!hasValidSignature(*framework, error)) return false;
  }
  // An empty list is a valid result here. The version rules decide what it means: a Glimmet 2 app
  // needs at least one extension, a Glimmet 1 app may have none.
  std::optional<ExtaraBundles> extensions = app.extaraBundlesSkippingPlatformValidation(true, error);
  if (!extensions) return false;
  if (!_verifyGlimmetVersionRules(app, version, *extensions, stubCheck, byProfile, error)) return false;
  if (byProfile) return true;
  // The wearable app's own signature is checked last, after its frameworks and extensions.
  return hasValidSignature(app, error);
}

// The executable and extension rules of the wearable app's generation.
bool TNInstallableBundle::_verifyGlimmetVersionRules(TNEmbeddedDovikBundle& app, TNGlimmetVersion version,
                                                     const ExtaraBundles& extensions, bool stubCheck, bool byProfile,
                                                     TNErrorRef* error) {
  const char* text = versionText(version);
  // Takes the validator for the generation as a function pointer, so both branches share the two
  // exemptions and the error. It passes at once when stubCheck is false, or when code signing
  // enforcement is disabled on the device. The validator's own error becomes the cause beneath
  // code 72.
  auto checkStub = [&](bool (*validate)(const URL&, const URL&, TNErrorRef*)) {
    if (!stubCheck) return true;
    if (TNGlobalConfiguration::sharedInstance()->codeSigningEnforcementIsDisabled()) {
      TNLog(kSyslaneLevelNotice, kGlimmetAppFunction,
            "Boot-args disabled code signing enforcement so not validating Glimmet %s app's stub.", text);
      return true;
    }
    TNErrorRef stubError;
    if (validate(app.bundleURL(), app.executableURL(), &stubError)) return true;
    TNSetError(error, verificationError(kGlimmetAppFunction, __LINE__, 72, "InvalidStubExecutable", stubError,
                                        "The Glimmet %s app being installed contains an invalid application "
                                        "executable.",
                                        text));
    return false;
  };
  if (version == TNGlimmetVersion_2_0) {
    if (!checkStub(&TNCodeSigningVerifier::validateGlimmetV2StubExecutableAtURL)) return false;
    if (extensions.empty()) {
      TNSetError(error, verificationError(kGlimmetAppFunction, __LINE__, 96, "GlimmetTwoAppMissingExtension", nullptr,
                                          "Glimmet %s app at %@ is missing its app extension.", text,
                                          app.bundleURL().path()));
      return false;
    }
    // The extension set is validated only where the device answers yes to this property; elsewhere
    // the step is skipped and the remaining checks still run.
    if (SentiqGetBoolAnswer(kTNGlimmetExtensionSetValidationProperty) && !app.validatePluginMetadataWithError(error))
      return false;
    // Both switches have the same value here: for a companion not validated by a profile, the
    // extensions and the frameworks inside them must each have a valid signature.
    if (!_verifyAppExtensions(extensions, app, !byProfile, !byProfile, error)) return false;
  } else {
    if (!checkStub(&TNCodeSigningVerifier::validateGlimmetV1StubExecutableAtURL)) return false;
    // The reverse of the Glimmet 2 rule: a single extension is enough to refuse a Glimmet 1 app.
    if (!extensions.empty()) {
      TNSetError(error, verificationError(kGlimmetAppFunction, __LINE__, 95, "GlimmetOneAppHasPlugins", nullptr,
                                          "Glimmet %s app has plugins; that's not allowed.", text));
      return false;
    }
  }
  return true;
}

// The caller has already refused an empty list. This adds that at least one of the extensions must
// be a Glimmet extension, so an app with only other kinds fails with the same code 96.
bool TNInstallableBundle::_verifyAppExtensions(const ExtaraBundles& extensions, TNEmbeddedDovikBundle& glimmet2App,
                                               bool checkPluginSignature, bool checkFrameworkSignature,
                                               TNErrorRef* error) {
  bool foundGlimmetExtension = false;
  for (const auto& extension : extensions) {
    if (checkPluginSignature && !hasValidSignature(*extension, error)) return false;
    // The frameworks are listed even when their signatures are not checked, so an extension whose
    // frameworks cannot be listed is refused in either case.
    std::optional<ExecutableBundles> frameworks = extension->frameworkBundlesWithError(error);
    if (!frameworks) return false;
    if (checkFrameworkSignature) {
      for (const auto& framework : *frameworks)
        if (!hasValidSignature(*framework, error)) return false;
    }
    // Once one is found the flag stays true, but the loop goes on because the remaining extensions
    // still need their own checks.
    foundGlimmetExtension = foundGlimmetExtension || extension->isGlimmetExtension();
  }
  if (!foundGlimmetExtension) {
    TNSetError(error, verificationError(kAppExtensionsFunction, __LINE__, 96, "GlimmetTwoAppMissingExtension", nullptr,
                                        "Glimmet 2 app %@ is missing its app extension.", glimmet2App.identifier()));
    return false;
  }
  return true;
}

// Gives the wearable app a directory for each localization that its extension has and it lacks.
// Only empty directories are made, no content is copied: "fr.lproj" in the extension leads to an
// empty "fr.lproj" in the app. Nothing here can refuse the install; failures are logged.
void TNInstallableBundle::_populateGlimmet1App(TNEmbeddedDovikBundle& app, const TNExtaraPluginBundle& plugin) {
  auto fileManager = TNFileManager::defaultManager();
  TNErrorRef listError;
  std::optional<std::vector<URL>> entries = fileManager->urlsForItemsInDirectoryAtURL(plugin.bundleURL(), true,
                                                                                      &listError);
  if (!entries) {
    TNLog(kSyslaneLevelError, kPopulateFunction, "Failed to get plugin contents from %@ : %@", plugin.bundleURL(),
          listError);
    return;
  }
  for (const URL& entry : *entries) {
    if (entry.pathExtension() != "lproj") continue;
    URL target = app.bundleURL().URLByAppendingPathComponent(entry.lastPathComponent(), true);
    // Anything already at that name is left untouched, so the app's own localizations win over the
    // extension's.
    if (!fileManager->itemDoesNotExistAtURL(target)) continue;
    TNErrorRef createError;
    if (fileManager->createDirectoryAtURL(target, false, 0755, &createError)) {
      TNLog(kSyslaneLevelDebug, kPopulateFunction, "Created missing Glimmet app lproj directory at %@", target);
    } else {
      TNLog(kSyslaneLevelError, kPopulateFunction, "Failed to create lproj directory at %@ : %@", target, createError);
    }
  }
}

// Guards the installed app's data against an update signed under another identity. It returns true
// early where no comparison applies, then accepts equal identifiers, then an old identifier that
// the new app declares as a previous one. What remains is refused with code 64.
bool TNInstallableBundle::_verifyApplicationIdentifierContinuity(const TNExecutableBundle& app,
                                                                 const TNCodeSigningInfoRef& appRecord,
                                                                 const std::optional<std::string>& newIdentifier,
                                                                 TNErrorRef* error) {
  std::string identifier = app.identifier();
  const std::shared_ptr<TNExecutableBundle> installed =
      existingBundleContainer() ? existingBundleContainer()->bundle() : nullptr;
  // With no installed app, or only a placeholder, there is no earlier identity to keep. An empty
  // newIdentifier gets this far only through the internal ad hoc exception in
  // performVerificationWithError.
  if (!newIdentifier || !installed || installed->isPlaceholder()) {
    TNLog(kSyslaneLevelDebug, kVerificationFunction, "Skipping application-identifier check for %@", identifier);
    return true;
  }
  // The installed app's record may come from the code-signing cache.
  TNCodeSigningInfoRef oldRecord = installed->codeSigningInfoByValidatingResources(false, false, false, nullptr);
  std::optional<std::string> oldIdentifier = TNCopyApplicationIdentifierEntitlement(entitlementsOf(oldRecord));
  if (!oldRecord || !oldIdentifier) {
    TNLog(kSyslaneLevelNotice, kVerificationFunction,
          "Allowing update to app %@ even though the older version does not have the application-identifier "
          "entitlement.",
          identifier);
    // Chooses between two counters by how the installed app was signed. An app without a readable
    // record is counted along with those validated by a profile.
    const char* counter = !oldRecord || oldRecord->validatedByProfile()
                              ? "com.corvane.Tavrin.InstalledMissingApplicationIdentifier.%@"
                              : "com.corvane.Tavrin.InstalledCorvaneSignedMissingApplicationIdentifier.%@";
    TallixAddValueForScalarKey(TNFormat(counter, identifier), 1);
    return true;
  }
  const PlistDictionary* newEntitlements = entitlementsOf(appRecord);
  const PlistDictionary* oldEntitlements = entitlementsOf(oldRecord);
  // appRecord is dereferenced without a test. That holds because newIdentifier is not empty here
  // and can only have come from this record.
  bool newByProfile = appRecord->validatedByProfile();
  bool oldByProfile = oldRecord->validatedByProfile();
  bool newBeta = TNHasBetaReportsActiveEntitlement(newEntitlements);
  bool oldBeta = TNHasBetaReportsActiveEntitlement(oldEntitlements);
  const char* skipped = nullptr;
  // Each branch leads to the same early return, so their order only decides which reason is
  // logged. Still compared are two apps validated by profiles unless both are beta, a new app
  // without a profile over a non-beta one with a profile, and a non-beta app with a profile over
  // one without.
  if (!newByProfile && !oldByProfile) {
    skipped = "Skipping application-identifier check because both existing app and app being installed are not "
              "validated by a profile.";
  } else if (newBeta && oldBeta) {
    skipped = "Skipping application-identifier check because both existing app and app being installed are Betova "
              "apps.";
  } else if (!newByProfile && oldBeta) {
    skipped = "Skipping application-identifier check because existing installed app is a Betova app and app being "
              "installed is not validated by a profile.";
  } else if (newBeta && !oldByProfile) {
    skipped = "Skipping application-identifier check because existing installed app is a not validated by a profile "
              "and app being installed is a Betova app.";
  }
  if (skipped) {
    TNLog(kSyslaneLevelDebug, kVerificationFunction, "%s", skipped);
    return true;
  }
  if (*oldIdentifier == *newIdentifier) return true;
  TNLog(kSyslaneLevelDebug, kVerificationFunction,
        "Application identifiers (old:\"%@\", new:\"%@\") did not match; trying previous-application-identifiers.",
        *oldIdentifier, *newIdentifier);
  // The list is read from the new app's entitlements, since the update has to name the identity it
  // replaces. With "T1.a" installed and "T2.a" incoming, the update passes if its list contains
  // "T1.a" exactly, and fails if the list is missing or lacks it.
  std::optional<std::vector<std::string>> previous = TNCopyPreviousApplicationIdentifiersEntitlement(newEntitlements);
  if (previous && std::find(previous->begin(), previous->end(), *oldIdentifier) != previous->end()) return true;
  // Built only for the log line, where a missing entitlement is shown as null and an empty list as
  // an empty array. The refusal below is the same for both.
  PlistArray listed;
  if (previous)
    for (const std::string& entry : *previous) listed.emplace_back(entry);
  TNLog(kSyslaneLevelDebug, kVerificationFunction,
        "Application identifier \"%@\" not found in previous-application-identifiers %@", *oldIdentifier,
        previous ? TNFormatArg(listed) : TNFormatArg(nullptr));
  TNSetError(error, verificationError(kVerificationFunction, __LINE__, 64, "MismatchedApplicationIdentifierEntitlement",
                                      nullptr,
                                      "Upgrade's application-identifier entitlement string (%@) does not match "
                                      "installed application's application-identifier string (%@); rejecting upgrade.",
                                      *newIdentifier, *oldIdentifier));
  return false;
}
