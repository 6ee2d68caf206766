// The installable bundle's preflight: whether the bundle may be installed at
// all (store metadata option, version against the built-in copy, identifiers
// unique within the bundle, device applicability, the extension set), then
// the install-time attributes on the staged bundle, the code-resources
// fix-up and the embedded provisioning profiles.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/install/TNInstallableBundle.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "library/codesign/TNCodeSigningVerifier.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"

namespace {

// These literals name the reporting method in errors and log lines. They are not derived from the
// C++ names, so renaming a method does not change what is logged for it.
constexpr const char* kPreflightFunction = "-[TNInstallableBundle performPreflightWithError:]";
constexpr const char* kCheckCanInstallFunction = "-[TNInstallableBundle _checkCanInstallWithError:]";
constexpr const char* kSorvelMetadataFunction = "-[TNInstallableBundle _validateSorvelMetadataOptionWithError:]";
constexpr const char* kBundleMetadataFunction = "-[TNInstallableBundle _verifyBundleMetadataWithError:]";
constexpr const char* kFixupFunction = "-[TNInstallableBundle _fixupCodeResources]";
constexpr const char* kProfileFunction = "-[TNInstallableBundle _installEmbeddedProfileInBundle:]";

constexpr const char* kSorvelMetadataOption = "SorvelMetadata";
constexpr const char* kRGInstallTypeOption = "RGInstallType";
constexpr const char* kSkipDovikAppInstallOption = "SkipDovikAppInstall";

// A string value trimmed of leading and trailing white space and line breaks;
// nothing for a missing value or one that is not a string.
std::optional<std::string> trimmedString(const PlistValue* value) {
  const std::string* text = value ? value->string() : nullptr;
  // A value of another type counts as absent. A version stored as a number therefore gives
  // nothing, and the comparison in _validateSorvelMetadataOptionWithError is skipped for it, not
  // failed.
  if (!text) return std::nullopt;
  static const char* kWhiteSpace = " \t\n\r\v\f";
  size_t first = text->find_first_not_of(kWhiteSpace);
  // Text made only of white space gives an empty string, not nothing, so it still takes part in a
  // comparison: "  " against "1.0" is a mismatch.
  if (first == std::string::npos) return std::string();
  size_t last = text->find_last_not_of(kWhiteSpace);
  // For "  1.2\n" first is 2 and last is 4, so three characters are kept, "1.2". White space
  // inside the text stays.
  return text->substr(first, last - first + 1);
}

// lstat does not follow a symbolic link, so a link gives false even when it leads to a regular
// file. _fixupCodeResources relies on this to leave a top-level CodeResources alone once it is a
// link. A path that cannot be examined also gives false.
bool isRegularFileAt(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Runs in a fixed order: the inherited preflight, the refusals that need only the bundle's
// metadata, the listing of sub-bundles, the attributes, then the device checks. Attributes are
// written before _verifyBundleMetadataWithError runs, so a failed preflight can leave a staged
// bundle that is already marked. The lists and the identifier map stored here are what
// performVerificationWithError works from later.
bool TNInstallableBundle::performPreflightWithError(TNErrorRef* error) {
  _reportProgress("PreflightingApplication", 30);
  // This has to come first: for a delta package the inherited preflight is where the staged bundle
  // is rebuilt, and all that follows reads or marks the complete bundle.
  if (!TNInstallable::performPreflightWithError(error)) return false;
  std::shared_ptr<TNExecutableBundle> app = executableBundle();
  if (!app) {
    TNSetError(error, _CreateAndLogError(kPreflightFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "No executable bundle to install for %@", bundle()));
    return false;
  }
  TNBundleType type = app->bundleType();
  // The store metadata option is looked at for app types only. For another bundle type it is
  // ignored, even when its data would not decode.
  if (TNBundleTypeIsApp(type) && !_validateSorvelMetadataOptionWithError(error)) return false;
  if (!_checkCanInstallWithError(error)) return false;

  // Fills the framework and extension lists. The loops below dereference both without a test,
  // which is sound only because a failed listing has already returned here.
  if (!_setChildBundlesOfBundle(*app, error)) return false;

  // Frameworks, then app extensions, in their listing order.
  std::map<std::string, URL> identifiers;
  // Records each sub-bundle under its identifier and keeps the URL so that a later duplicate can
  // name both places. The match is exact, so identifiers that differ only in case count as
  // different. Code 57 is used for a clash of sub-bundles and for a clash with the parent.
  auto addChild = [&](const TNExecutableBundle& child) {
    std::string id = child.identifier();
    auto found = identifiers.find(id);
    if (found != identifiers.end()) {
      PlistDictionary extra = TNLegacyInfo("DuplicateIdentifier");
      TNSetError(error, _CreateAndLogError(kPreflightFunction, __LINE__, TNInstallerErrorDomain, 57, nullptr, &extra,
                                           "Found bundle at %@ with the same identifier (%@) as bundle at %@",
                                           child.bundleURL().path(), id, found->second.path()));
      return false;
    }
    identifiers.emplace(id, child.bundleURL());
    return true;
  };
  for (const auto& framework : *frameworkBundles())
    if (!addChild(*framework)) return false;
  for (const auto& plugin : *pluginBundles())
    if (!addChild(*plugin)) return false;
  // The app is looked up but not inserted, so the map that is kept holds sub-bundles only. A
  // reader of identifiersMap that also cares about the app's own identifier must compare it
  // separately.
  auto parent = identifiers.find(app->identifier());
  if (parent != identifiers.end()) {
    PlistDictionary extra = TNLegacyInfo("DuplicateIdentifier");
    TNSetError(error, _CreateAndLogError(kPreflightFunction, __LINE__, TNInstallerErrorDomain, 57, nullptr, &extra,
                                         "The parent bundle has the same identifier (%@) as sub-bundle at %@",
                                         app->identifier(), parent->second.path()));
    return false;
  }
  // The map is moved away, so neither it nor the iterator into it may be used below this point.
  // _verifyPiporaServices later copies the stored map and adds the service bundles to it.
  setIdentifiersMap(std::move(identifiers));

  // Marks the app and the sub-bundles listed so far. Pipora service bundles are not listed until
  // verification, so _verifyPiporaServices marks those itself.
  if (isPlaceholderInstall()) {
    auto fileManager = TNFileManager::defaultManager();
    if (!fileManager->markBundleAsPlaceholder(app->bundleURL(), error)) return false;
    for (const auto& framework : *frameworkBundles())
      if (!fileManager->markBundleAsPlaceholder(framework->bundleURL(), error)) return false;
    for (const auto& plugin : *pluginBundles())
      if (!fileManager->markBundleAsPlaceholder(plugin->bundleURL(), error)) return false;
  }

  const PlistValue* installType = userOptions().find(kRGInstallTypeOption);
  // A numeric option takes precedence over the installed app's value. An option of another type is
  // treated like a missing one and falls through to the value of the existing container. With
  // neither, no install type is written.
  if (installType && installType->isNumber()) {
    if (!app->setRGInstallType(installType->uint64Value(), error)) return false;
  } else if (existingBundleContainer()) {
    const std::shared_ptr<TNExecutableBundle>& existing = existingBundleContainer()->bundle();
    TNErrorRef readError;
    // Failing to read the old value is only logged and the install goes on without it, while
    // failing to write a value that was found ends the preflight. A container with no bundle
    // object ends in the log branch too.
    std::optional<uint64_t> existingType = existing ? existing->rgInstallTypeWithError(&readError) : std::nullopt;
    if (existingType) {
      if (!app->setRGInstallType(*existingType, error)) return false;
    } else {
      TNLog(kSyslaneLevelError, kPreflightFunction, "Failed to get installType from existing placeholder bundle %@ : %@",
            existing, readError);
    }
  }

  if (TNBundleTypeIsApp(type) && !app->setUniqueInstallIDWithError(error)) return false;

  // A missing option counts as false. Once the flag is requested, failing to set it refuses the
  // install, so an app is not installed with the request silently dropped.
  if (TNBooleanValue(userOptions().find(kSkipDovikAppInstallOption), false)) {
    TNLog(kSyslaneLevelNotice, kPreflightFunction, "Setting skip dovik app install flag");
    if (!_SetSkipDovikAppInstallEA(app->bundleURL())) {
      TNSetError(error, _CreateAndLogError(kPreflightFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                           "Failed to set skip dovik app install EA on %@", app->bundleURL().path()));
      return false;
    }
  }

  if (!_verifyBundleMetadataWithError(error)) return false;
  // The extension set with the device filter: extensions that do not fit
  // this device were left out of pluginBundles above and are not validated.
  if (!app->validatePluginMetadataWithError(error)) return false;

  // Both steps change things without being able to refuse the install: they return nothing and log
  // their failures. They belong before verification, which then examines the bundle as they left
  // it, with its embedded profiles already offered for installation.
  _fixupCodeResources();
  _installEmbeddedProfiles();
  return true;
}

bool TNInstallableBundle::_setChildBundlesOfBundle(TNExecutableBundle& app, TNErrorRef* error) {
  TNErrorRef childError;
  setFrameworkBundles(app.frameworkBundlesWithError(&childError));
  if (!frameworkBundles()) {
    TNSetError(error, childError);
    return false;
  }
  setPluginBundles(app.extaraBundlesWithError(&childError));
  if (!pluginBundles()) {
    TNSetError(error, childError);
    return false;
  }
  // The bundles inside were unpacked with the app: their files' digests too.
  for (const auto& framework : *frameworkBundles()) framework->setKnownFileDigests(app.knownFileDigests());
  for (const auto& plugin : *pluginBundles()) plugin->setKnownFileDigests(app.knownFileDigests());
  return true;
}

bool TNInstallableBundle::_validateSorvelMetadataOptionWithError(TNErrorRef* error) {
  const PlistValue* option = userOptions().find(kSorvelMetadataOption);
  const PlistData* data = option ? option->data() : nullptr;
  // Without the option, or with a value that is not raw data, there is nothing to compare and the
  // install goes on.
  if (!data) return true;
  PlistDictionary legacy = TNLegacyInfo("InvalidSorvelMetadataPlist");
  TNErrorRef parseError;
  std::optional<PlistValue> metadata = PlistDecode(data->data(), data->size(), nullptr, &parseError);
  // The metadata is a dictionary of store values; any other property list
  // cannot be compared with the bundle, nor stored as the bundle's metadata.
  if (!metadata || !metadata->dictionary()) {
    TNSetError(error, _CreateAndLogError(kSorvelMetadataFunction, __LINE__, TNInstallerErrorDomain, 78, parseError,
                                         &legacy, "Unable to deserialize SorvelMetadata.plist data"));
    return false;
  }
  const PlistDictionary& values = *metadata->dictionary();
  // Without an Info.plist view every bundleValue gives nothing, so neither comparison below can
  // fail.
  const PlistDictionary* info = bundle()->infoPlistSubset();
  auto bundleValue = [&](const char* key) { return trimmedString(info ? info->find(key) : nullptr); };

  PlistDictionary mismatch = TNLegacyInfo("BundleSorvelMetadataVersionMismatch");
  std::optional<std::string> bundleVersion = bundleValue("ZCBundleVersion");
  std::optional<std::string> metadataVersion = trimmedString(values.find("bundleVersion"));
  // Both sides must be present for a mismatch. The trimmed texts are compared as strings, not as
  // versions: "1.2\n" matches "1.2", but "1.0" does not match "1.00".
  if (bundleVersion && metadataVersion && *bundleVersion != *metadataVersion) {
    TNSetError(error, _CreateAndLogError(kSorvelMetadataFunction, __LINE__, TNInstallerErrorDomain, 79, nullptr,
                                         &mismatch,
                                         "SorvelMetadata.plist content supplied to install command specified "
                                         "bundleVersion (%@) that did not match app's ZCBundleVersion (%@).",
                                         *metadataVersion, *bundleVersion));
    return false;
  }
  // Checked independently of the bundle version, so metadata that carries only the short version
  // is still compared.
  std::optional<std::string> bundleShortVersion = bundleValue("ZCBundleShortVersionString");
  std::optional<std::string> metadataShortVersion = trimmedString(values.find("bundleShortVersionString"));
  if (bundleShortVersion && metadataShortVersion && *bundleShortVersion != *metadataShortVersion) {
    TNSetError(error, _CreateAndLogError(kSorvelMetadataFunction, __LINE__, TNInstallerErrorDomain, 79, nullptr,
                                         &mismatch,
                                         "SorvelMetadata.plist content supplied to install command specified "
                                         "bundleShortVersionString (%@) that did not match app's "
                                         "ZCBundleShortVersionString (%@).",
                                         *metadataShortVersion, *bundleShortVersion));
    return false;
  }
  return true;
}

// Decides whether a built-in app may be replaced. Besides its result it leaves a flag,
// checkIncomingUpgradeEntitlement, which _verifyEntitlementRules reads during verification to
// demand the upgrade and container entitlements.
bool TNInstallableBundle::_checkCanInstallWithError(TNErrorRef* error) {
  std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
  std::string identifier = bundle()->identifier();
  // This applies to every bundle type because it comes before the switch, whose default case
  // returns early.
  if (config->builtInFrameworkBundleIDs().count(identifier)) {
    PlistDictionary extra = TNLegacyInfo("ApplicationAlreadyInstalled");
    TNSetError(error, _CreateAndLogError(kCheckCanInstallFunction, __LINE__, TNInstallerErrorDomain, 57, nullptr,
                                         &extra,
                                         "A system framework has the bundle ID %@ so an app with the same identifier "
                                         "cannot be installed.",
                                         identifier));
    return false;
  }

  std::optional<PlistDictionary> map;
  const char* missingMap = nullptr;
  // The type of the incoming bundle picks the map of built-in apps to compare with. Types not
  // listed return true and leave the flag untouched, so they get no version comparison here.
  switch (bundle()->bundleType()) {
    case TNBundleTypeSystemApp:
      map = config->systemAppBundleIDToInfoMap();
      missingMap = "Failed to get system app map";
      break;
    case TNBundleTypeInternalApp:
      map = config->internalAppBundleIDToInfoMap();
      missingMap = "Failed to get internal app map";
      break;
    case TNBundleTypeDiskImageApp:
      // Built afresh from the mounted disk images; never missing.
      map = config->diskImageAppBundleIDToInfoMap();
      missingMap = "Failed to get developer app map";
      break;
    case TNBundleTypeFundryApp:
      map = config->fundryAppBundleIDToInfoMap();
      missingMap = "Failed to get Fundry app map";
      break;
    default:
      return true;
  }
  // A map that could not be had is an error with code 4. It must not be confused with a map that
  // lacks this identifier, which means that there is no built-in copy.
  if (!map) {
    TNSetError(error, _CreateAndLogError(kCheckCanInstallFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr,
                                         nullptr, "%s", missingMap));
    return false;
  }
  const PlistDictionary* entry = map->dictionary(identifier);
  // With no built-in copy there is no version to compare, but the flag is still set: an app of
  // these types has to carry the entitlements even on its first install.
  if (!entry) {
    setCheckIncomingUpgradeEntitlement(true);
    return true;
  }
  const std::string* builtInVersion = entry->string("ZCBundleVersion");
  if (!builtInVersion) {
    TNSetError(error, _CreateAndLogError(kCheckCanInstallFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr,
                                         nullptr,
                                         "Failed to get ZCBundleVersion from Info.plist of installed OS app with "
                                         "bundle ID %@",
                                         identifier));
    return false;
  }
  const PlistDictionary* info = bundle()->infoPlistSubset();
  const std::string* incomingVersion = info ? info->string("ZCBundleVersion") : nullptr;
  // A missing Info.plist view and a missing or non-string version end here alike. The code is 33
  // because the incoming bundle is at fault; the same gap in the built-in copy above gives 4.
  if (!incomingVersion) {
    TNSetError(error, _CreateAndLogError(kCheckCanInstallFunction, __LINE__, TNInstallerErrorDomain, 33, nullptr,
                                         nullptr,
                                         "Failed to get ZCBundleVersion from Info.plist for incoming OS app upgrade "
                                         "for bundle ID %@",
                                         identifier));
    return false;
  }
  // Positive means that the incoming version is newer. With 1.9 built in, 2.0 passes and 1.8 is
  // refused; 1.9 passes for a placeholder install, or below when the device answers yes to the
  // internal behaviour property.
  int order = TNCompareVersionStrings(*incomingVersion, *builtInVersion);
  if (order > 0 || (order == 0 && isPlaceholderInstall())) {
    setCheckIncomingUpgradeEntitlement(true);
    return true;
  }
  if (order == 0 && SentiqGetBoolAnswer(kTNInternalBehaviorProperty)) {
    TNLog(kSyslaneLevelNotice, kCheckCanInstallFunction,
          "INTERNAL-ONLY: Allowing version numbers to be equal when upgrading %@.", identifier);
    setCheckIncomingUpgradeEntitlement(true);
    return true;
  }
  // An equal version also ends here when neither exception applied, although the message speaks of
  // a downgrade.
  PlistDictionary extra = TNLegacyInfo("ApplicationAlreadyInstalled");
  TNSetError(error, _CreateAndLogError(kCheckCanInstallFunction, __LINE__, TNInstallerErrorDomain, 34, nullptr, &extra,
                                       "Rejecting downgrade of system/internal app %@: installed version is %@, "
                                       "proposed version is %@",
                                       identifier, *builtInVersion, *incomingVersion));
  return false;
}

// A placeholder is held only to the OS version; the device family check before it and the thinning
// check after it are left out. Full installs must pass all three.
bool TNInstallableBundle::_verifyBundleMetadataWithError(TNErrorRef* error) {
  const TNBundle& app = *bundle();
  if (!isPlaceholderInstall() && !app.isApplicableToCurrentDeviceFamilyWithError(error)) return false;
  TNErrorRef versionError;
  if (!app.isApplicableToCurrentOSVersionWithError(&versionError)) {
    TNLog(kSyslaneLevelError, kBundleMetadataFunction, "%@", versionError);
    TNSetError(error, versionError);
    return false;
  }
  if (isPlaceholderInstall()) return true;
  return app.thinningMatchesCurrentDeviceWithError(error);
}

void TNInstallableBundle::_fixupCodeResources() {
  std::string bundlePath = bundle()->bundleURL().path();
  std::string topLevel = bundlePath + "/CodeResources";
  // Both files must exist as regular files. If the one in _CodeSignature is missing, the top-level
  // copy is left as it is, since a link would lead nowhere.
  if (!isRegularFileAt(topLevel) || !isRegularFileAt(bundlePath + "/_CodeSignature/CodeResources")) return;
  // symlink does not replace an existing name, so the file is unlinked first. That removes only
  // the staged name, so an installed app sharing the inode keeps its file. The link target is
  // relative and still resolves after the bundle is moved out of staging.
  if (unlink(topLevel.c_str()) != 0 || symlink("_CodeSignature/CodeResources", topLevel.c_str()) != 0)
    TNLog(kSyslaneLevelError, kFixupFunction, "Could not fix corrupted Sorvel .vpk: %@", topLevel);
}

// Needs the lists from _setChildBundlesOfBundle. Service bundles are not covered here;
// _verifyPiporaServices calls the per-bundle method for them once it has listed them.
void TNInstallableBundle::_installEmbeddedProfiles() {
  _installEmbeddedProfileInBundle(*bundle());
  if (pluginBundles())
    for (const auto& plugin : *pluginBundles()) _installEmbeddedProfileInBundle(*plugin);
  if (frameworkBundles())
    for (const auto& framework : *frameworkBundles()) _installEmbeddedProfileInBundle(*framework);
}

// The profile comes from the package, before its signature was checked: the
// library installs only a profile whose own signature and signer it trusts,
// and an installed profile grants nothing by itself, only to code signed by a
// certificate it names.
void TNInstallableBundle::_installEmbeddedProfileInBundle(const TNBundle& bundle) {
  std::string path = bundle.bundleURL().URLByAppendingPathComponent(kTNEmbeddedProfileName).path();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // errno is copied at once because the calls that follow may change it. A bundle without a
    // profile is normal and returns silently; other failures are logged.
    int err = errno;
    if (err != ENOENT) TNLog(kSyslaneLevelError, kProfileFunction, "Could not stat %s: %s", path.c_str(), strerror(err));
    return;
  }
  _reportProgress("InstallingEmbeddedProfile", 0);
  // The ownership walk has refused pipes and devices in the bundle and kept
  // its links inside it, so this reads a file of the package.
  std::shared_ptr<KSVProfile> profile = TNCodeSigningVerifier::createProfileWithFile(path);
  if (!profile) {
    TNLog(kSyslaneLevelError, kProfileFunction, "Could not load profile at path %@", path);
    return;
  }
  // Zero is success. A failure is only logged, so one bundle's profile does not stop the remaining
  // bundles from having theirs installed.
  uint32_t result = TNCodeSigningVerifier::installProvisioningProfile(profile);
  if (result != 0)
    TNLog(kSyslaneLevelError, kProfileFunction, "Could not install embedded profile: 0x%08x (%@)", result,
          TNCodeSigningVerifier::errorStringForKSVError(result));
}
