// The registration record of one bundle: the built-in fix-up, the signing
// facts, the container checks and every conditional key, in the order their
// side effects must happen.
#include "daemon/registry/TNInstalledInfoGatherer.h"

#include <cerrno>
#include <cstring>

#include "daemon/registry/TNCompatibilityLinkBatch.h"
#include "library/base/TNEntitlements.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "platform/holdara/Holdara.h"
#include "platform/log/Syslane.h"

namespace {

// Turns one bundle and its optional containers into a registration record, with side effects on
// the way: signing facts pushed, an install ID made, a symlink requested. The factory methods fill
// the fields. Those for apps and bundle containers then run the built-in fix-up, which may replace
// the bundle, so later code must read the fields and not the factory's arguments.
// lanvoraDictionaryWithError refuses a bundle that lacks a required container, then lets the
// helpers add their keys. Trouble with an optional key is logged and costs only that key.
constexpr const char* kRecordFunction = "-[TNInstalledInfoGatherer lanvoraDictionaryWithError:]";
constexpr const char* kFixUpFunction = "-[TNInstalledInfoGatherer _fixUpForBuiltInAppParallelPlaceholder]";
constexpr const char* kGroupsFunction = "-[TNInstalledInfoGatherer _groupContainersDictionary]";
constexpr const char* kEnvironmentFunction = "-[TNInstalledInfoGatherer _sandboxEnvironment]";
constexpr const char* kDiskUsageFunction = "-[TNInstalledInfoGatherer _staticDiskUsage]";

// A null error matches nothing, so callers can pass an error slot that was never filled.
bool isError(const TNErrorRef& error, const char* domain, int64_t code) {
  return error && error->domain() == domain && error->code() == code;
}

// The line comes in as a parameter so that the error names the check that refused the bundle;
// __LINE__ in here would be the same for each caller.
TNErrorRef recordError(int32_t line, const char* format, const URL& bundleURL) {
  return _CreateAndLogError(kRecordFunction, line, TNInstallerErrorDomain, 4, nullptr, nullptr, format, bundleURL);
}

// The strings of an array value, or nothing when the value is anything but an
// array of strings only.
std::optional<std::vector<std::string>> stringsOf(const PlistValue* value) {
  // The class check has to come before the loop, which dereferences item.string() without testing
  // it. One number among the strings rejects the whole array, so callers never get a partial list.
  if (!value || !value->isArray() || !TNArrayContainsOnlyClass(value, PlistValue::Type::String)) return std::nullopt;
  std::vector<std::string> out;
  for (const PlistValue& item : *value->array()) out.push_back(*item.string());
  return out;
}

// Keeps the order of first appearance and drops repeats: A, B merged with B, C gives A, B, C. The
// array is created at the first item, so an empty list leaves merged unset and the record without
// the key. Comparing through have.string() relies on merged being filled only here, with strings.
void appendNew(std::optional<PlistArray>& merged, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (!merged) merged.emplace();
    bool present = false;
    for (const PlistValue& have : *merged) present = present || *have.string() == item;
    if (!present) merged->emplace_back(item);
  }
}

}  // namespace

// No bundle container is set, so for a built-in app that is not a placeholder the fix-up goes on
// to look for an upgrade container.
std::shared_ptr<TNInstalledInfoGatherer> TNInstalledInfoGatherer::initWithBundle(
    std::shared_ptr<TNExecutableBundle> bundle, std::shared_ptr<TNDataContainer> dataContainer) {
  std::shared_ptr<TNInstalledInfoGatherer> self(new TNInstalledInfoGatherer());
  self->bundle_ = std::move(bundle);
  self->dataContainer_ = std::move(dataContainer);
  self->_fixUpForBuiltInAppParallelPlaceholder();
  return self;
}

std::shared_ptr<TNInstalledInfoGatherer> TNInstalledInfoGatherer::initWithBundleContainer(
    std::shared_ptr<TNBundleContainer> bundleContainer) {
  return initWithBundleContainer(std::move(bundleContainer), nullptr);
}

std::shared_ptr<TNInstalledInfoGatherer> TNInstalledInfoGatherer::initWithBundleContainer(
    std::shared_ptr<TNBundleContainer> bundleContainer, std::shared_ptr<TNDataContainer> dataContainer) {
  std::shared_ptr<TNInstalledInfoGatherer> self(new TNInstalledInfoGatherer());
  // The bundle has to be read before the next line moves the container out of the parameter. A
  // null container leaves bundle_ null as well; the fix-up then returns at once and asking for the
  // record fails with code 4.
  self->bundle_ = bundleContainer ? bundleContainer->bundle() : nullptr;
  self->bundleContainer_ = std::move(bundleContainer);
  self->dataContainer_ = std::move(dataContainer);
  self->_fixUpForBuiltInAppParallelPlaceholder();
  return self;
}

// The fix-up is not run, since it concerns only system, internal and Fundry apps. Setting the
// owner, whatever its text, makes the record carry PluginOwnerBundleID and skip the
// Settings.bundle check.
std::shared_ptr<TNInstalledInfoGatherer> TNInstalledInfoGatherer::initWithPluginBundle(
    std::shared_ptr<TNExtaraPluginBundle> plugin, const std::string& owningBundleIdentifier,
    std::shared_ptr<TNDataContainer> dataContainer) {
  std::shared_ptr<TNInstalledInfoGatherer> self(new TNInstalledInfoGatherer());
  self->bundle_ = std::move(plugin);
  self->dataContainer_ = std::move(dataContainer);
  self->owningBundleIdentifier_ = owningBundleIdentifier;
  return self;
}

// Without a companion both owner fields stay unset, and the record then has neither of the two
// companion keys. No container of either kind is set here, so the container keys are left out too.
std::shared_ptr<TNInstalledInfoGatherer> TNInstalledInfoGatherer::initWithGlimmetAppBundle(
    std::shared_ptr<TNEmbeddedDovikBundle> glimmetApp, const std::shared_ptr<TNExecutableBundle>& companion) {
  std::shared_ptr<TNInstalledInfoGatherer> self(new TNInstalledInfoGatherer());
  self->bundle_ = std::move(glimmetApp);
  if (companion) {
    self->owningBundleIdentifier_ = companion->identifier();
    self->parentBundleURL_ = companion->bundleURL();
  }
  return self;
}

// Handles two situations. When the bundle is a placeholder for a built-in app, the built-in bundle
// takes its place and the placeholder is remembered. When it is the built-in bundle itself, the
// app's upgrade container is searched for a placeholder to remember. Either way the result is
// builtInAppParallelPlaceholderBundle_, from which the record can take ParallelPlaceholderPath.
void TNInstalledInfoGatherer::_fixUpForBuiltInAppParallelPlaceholder() {
  if (!bundle_) return;
  TNBundleType type = bundle_->bundleType();
  if (type != TNBundleTypeSystemApp && type != TNBundleTypeInternalApp && type != TNBundleTypeFundryApp) return;
  auto config = TNGlobalConfiguration::sharedInstance();
  const std::string identifier = bundle_->identifier();

  if (bundle_->isPlaceholder()) {
    std::optional<PlistDictionary> map;
    const char* missing = nullptr;
    if (type == TNBundleTypeSystemApp) {
      map = config->systemAppBundleIDToInfoMap();
      missing = "App with id %@ is not in the system app map even though it's type system";
    } else if (type == TNBundleTypeInternalApp) {
      map = config->internalAppBundleIDToInfoMap();
      missing = "App with id %@ is not in the internal app map even though it's type internal";
    } else {
      map = config->fundryAppBundleIDToInfoMap();
      missing = "App with id %@ is not in the fundry app map even though it's type fundry";
    }
    // A map that could not be had and a map without this identifier end the same way: the
    // placeholder stays the bundle being described.
    const PlistDictionary* entry = map ? map->dictionary(identifier) : nullptr;
    if (!entry) {
      TNLog(kSyslaneLevelError, kFixUpFunction, missing, identifier);
      return;
    }
    URL builtInURL = TNBundleURLFromInfo(*entry);
    if (builtInURL.empty()) {
      TNLog(kSyslaneLevelError, kFixUpFunction, "Failed to get bundle URL for %@ from built in app map", bundle_);
      return;
    }
    TNErrorRef openError;
    std::shared_ptr<TNExecutableBundle> builtIn = TNExecutableBundle::bundleForURL(builtInURL, &openError);
    if (!builtIn) {
      TNLog(kSyslaneLevelError, kFixUpFunction, "Failed to fetch alternative bundle at %@ : %@", builtInURL.path(),
            openError);
      return;
    }
    TNErrorRef lookupError;
    dataContainer_ = builtIn->dataContainerWithError(&lookupError);
    // A built-in app may have no data container, so "no such container" is a normal answer and the
    // swap goes ahead with none. Any other lookup error ends the fix-up before the swap.
    if (dataContainer_ || isError(lookupError, HDMErrorDomain, kHDMErrorNoSuchContainer)) {
      // The placeholder must be saved before bundle_ is overwritten. The bundle container held the
      // placeholder and not the built-in app, so it is dropped; if it stayed, the record would
      // list it as BundleContainer and would not reach the branch that writes the remembered
      // placeholder's path.
      builtInAppParallelPlaceholderBundle_ = bundle_;
      bundle_ = builtIn;
      bundleContainer_.reset();
      return;
    }
    TNLog(kSyslaneLevelError, kFixUpFunction, "Failed to get data container for bundle %@ : %@", builtIn,
          lookupError);
    return;
  }

  if (bundleContainer_) return;  // an installed update of a built-in app
  TNErrorRef lookupError;
  std::shared_ptr<TNBundleContainer> upgrade =
      TNBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, &lookupError);
  if (upgrade) {
    // Only a placeholder is remembered. An upgrade container with a complete bundle changes
    // nothing in this record.
    if (upgrade->bundle() && upgrade->bundle()->isPlaceholder())
      builtInAppParallelPlaceholderBundle_ = upgrade->bundle();
    return;
  }
  // A built-in app without an upgrade gets "no such container" here, which is why that answer is
  // not logged.
  if (!isError(lookupError, HDMErrorDomain, kHDMErrorNoSuchContainer))
    TNLog(kSyslaneLevelError, kFixUpFunction, "Failed to check for upgrade container for identifier %@ : %@",
          identifier, lookupError);
}

// Disk-image apps share "System" with the system apps, and the caller tells them apart with a
// separate key. The container checks in lanvoraDictionaryWithError compare these very strings, so
// a changed spelling here would silently switch a check off. A type without a case yields nothing,
// which fails the record.
std::optional<std::string> TNInstalledInfoGatherer::_determineApplicationType(TNBundleType type) {
  switch (type) {
    case TNBundleTypeSystemApp:
    case TNBundleTypeDiskImageApp:
      return "System";
    case TNBundleTypeInternalApp:
      return "Internal";
    case TNBundleTypeUserApp:
      return "User";
    case TNBundleTypeFundryApp:
      return "Fundry";
    case TNBundleTypeVPNPlugin:
      return "VPNPlugin";
    case TNBundleTypeAppExtension:
      return "ExtaraPlugin";
    case TNBundleTypeFramework:
      return "Framework";
    case TNBundleTypeEmbeddedDovikApp:
      return "EmbeddedDovikApp";
    default:
      return std::nullopt;
  }
}

std::optional<TNRegistryRecord> TNInstalledInfoGatherer::lanvoraDictionaryWithError(TNErrorRef* error) {
  TNRegistryRecord record;
  if (!bundle_) {
    TNSetError(error, _CreateAndLogError(kRecordFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Unable to determine application type for %@", nullptr));
    return std::nullopt;
  }
  const bool isPlaceholder = bundle_->isPlaceholder();
  const TNBundleType type = bundle_->bundleType();
  const std::string identifier = bundle_->identifier();
  const URL bundleURL = bundle_->bundleURL();

  // The signing facts. A placeholder's synthesised identity (state 1) is
  // obtained and pushed, and decides whether the placeholder needs a data
  // container, but never becomes the record's signer keys.
  TNCodeSigningInfoRef obtained;
  TNCodeSigningInfoRef kept;
  if (type != TNBundleTypeEmbeddedDovikApp) {
    TNErrorRef signingError;
    obtained = bundle_->codeSigningInfoByValidatingResources(false, false, false, &signingError);
    if (!obtained) {
      if (!(isError(signingError, TNInstallerErrorDomain, 71) && type == TNBundleTypeFramework))
        TNLog(kSyslaneLevelWarning, kRecordFunction, "Failed to validate binary at %@: %@. This binary may not work "
              "properly.", bundleURL.path(), signingError);
    } else {
      const PlistDictionary* entitlements = obtained->entitlements() ? &*obtained->entitlements() : nullptr;
      record.set("IsContainerized", bundle_->needsDataContainerForCodeSigningInfo(obtained));
      record.set("HasAppGroupContainers", TNHasAnyApplicationGroupEntitlements(entitlements));
      record.set("HasSystemContainer", TNHasSystemContainerEntitlement(entitlements));
      record.set("HasSystemGroupContainers", TNHasAnySystemGroupEntitlements(entitlements));
      TNCodeSignatureVerificationState state = bundle_->codeSignatureVerificationState();
      if (state == TNCodeSignatureVerificationStatePlaceholder || state == TNCodeSignatureVerificationStateVerified) {
        TNErrorRef pushError;
        if (!bundle_->updateHDMWithCodeSigningInfoWithError(&pushError))
          TNLog(kSyslaneLevelError, kRecordFunction, "Failed to update Holdara with code signing info for %@ : %@",
                identifier, pushError);
      }
      if (state != TNCodeSignatureVerificationStatePlaceholder) kept = obtained;
    }
  }

  std::optional<std::string> applicationType = _determineApplicationType(type);
  if (!applicationType) {
    TNSetError(error, recordError(__LINE__, "Unable to determine application type for %@", bundleURL));
    return std::nullopt;
  }
  if (type == TNBundleTypeDiskImageApp) record.set(kTNRecordIsOnMountedDiskImageKey, true);

  // The unique install ID is made (when missing) before the containers are
  // checked, like the code-signing push: both outlast a record that fails
  // there. Its key takes its place among the others below.
  std::optional<std::string> installID;
  if (TNBundleTypeIsApp(type)) {
    TNErrorRef idError;
    installID = bundle_->uniqueInstallIDSettingIfNotSetWithError(&idError);
    if (!installID)
      TNLog(kSyslaneLevelError, kRecordFunction, "Failed to get unique install ID for %@ : %@", identifier, idError);
  }

  const PlistDictionary* obtainedEntitlements =
      obtained && obtained->entitlements() ? &*obtained->entitlements() : nullptr;
  if (*applicationType == "User") {
    if (!dataContainer_ && !TNHasNoContainerEntitlement(obtainedEntitlements)) {
      TNSetError(error, recordError(__LINE__, "Discovered user app without data container %@", bundleURL));
      return std::nullopt;
    }
    if (!bundleContainer_) {
      TNSetError(error, recordError(__LINE__, "Discovered user app without bundle container %@", bundleURL));
      return std::nullopt;
    }
  } else if (*applicationType == "VPNPlugin") {
    if (!dataContainer_) {
      TNSetError(error, recordError(__LINE__, "Discovered VPN plugin without data container %@", bundleURL));
      return std::nullopt;
    }
    if (!bundleContainer_) {
      TNSetError(error, recordError(__LINE__, "Discovered VPN plugin without bundle container %@", bundleURL));
      return std::nullopt;
    }
  } else if (*applicationType == "ExtaraPlugin" && !dataContainer_ &&
             !TNHasNoContainerEntitlement(obtainedEntitlements)) {
    // An app extension whose entitlements ask for no container is installed
    // without one, as an app is.
    TNSetError(error, recordError(__LINE__, "Discovered Extara plugin without data container %@", bundleURL));
    return std::nullopt;
  }

  record.set(kTNRecordBundleIdentifierKey, identifier);
  record.set(kTNRecordPathKey, bundleURL.path());
  record.set(kTNRecordApplicationTypeKey, *applicationType);
  if (kept) {
    if (kept->entitlements()) record.set("Entitlements", *kept->entitlements());
    if (kept->signerIdentity()) {
      record.set("SignerIdentity", *kept->signerIdentity());
      if (kept->validatedByProfile()) record.set("ProfileValidated", true);
      if (kept->validatedByUPP()) record.set("UPPValidated", true);
      if (kept->signerOrganization()) record.set("SignerOrganization", *kept->signerOrganization());
    }
    if (kept->isAdHocSigned()) record.set("IsAdHocSigned", true);
    if (kept->codeInfoIdentifier()) record.set("CodeInfoIdentifier", *kept->codeInfoIdentifier());
  } else {
    TNCodeSignatureVerificationState state = bundle_->codeSignatureVerificationState();
    if (state == TNCodeSignatureVerificationStateIdentifierMismatch) {
      record.set("IsNoLongerCompatible", true);
    } else if (state != TNCodeSignatureVerificationStatePlaceholder) {
      record.set("CodeInfoIdentifier", identifier);
    }
  }

  if (installID) record.set("UniqueInstallID", *installID);

  if (type == TNBundleTypeEmbeddedDovikApp && !parentBundleURL_.empty())
    record.set("CompanionAppURL", parentBundleURL_.path());
  if (owningBundleIdentifier_) {
    record.set(type == TNBundleTypeEmbeddedDovikApp ? "CompanionAppBundleID" : "PluginOwnerBundleID",
               *owningBundleIdentifier_);
  } else {
    URL settings = bundleURL.URLByAppendingPathComponent("Settings.bundle", true);
    TNErrorRef statError;
    if (TNFileManager::defaultManager()->itemExistsAtURL(settings, &statError)) {
      record.set("HasSettingsBundle", true);
    } else if (statError && !(statError->domain() == kPOSIXErrorDomain && statError->code() == ENOENT)) {
      TNLog(kSyslaneLevelError, kRecordFunction, "Could not stat %@ : %s", settings,
            strerror(static_cast<int>(statError->code())));
    }
  }

  if (type == TNBundleTypeEmbeddedDovikApp) _addGlimmetAppKeys(record);

  if (bundleContainer_) {
    _addBundleContainerKeys(record, type, isPlaceholder);
  } else if (builtInAppParallelPlaceholderBundle_) {
    record.set("ParallelPlaceholderPath", builtInAppParallelPlaceholderBundle_->bundleURL().path());
  }

  if (dataContainer_) {
    record.set("Container", dataContainer_->containerURL().path());
    if (std::optional<PlistDictionary> environment = _sandboxEnvironment())
      record.set("EnvironmentVariables", std::move(*environment));
    if (std::optional<PlistDictionary> groups = _groupContainersDictionary())
      record.set("GroupContainers", std::move(*groups));
  }

  if (bundleContainer_ && dataContainer_ && *applicationType == "User" && !isPlaceholder) {
    // The helper decides on the link as the mobile user, who may not write
    // the bundle container: the SDK version it reads is cached there now, by
    // its owner.
    (void)bundleContainer_->bundleMaxLinkedSDKVersion();
    if (linkBatch_) {
      linkBatch_->add(identifier);
      return record;
    }
    TNErrorRef linkError;
    // The helper locks the container store itself, perhaps exclusively.
    HDMStoreLockScope::Released storeLockReleased;
    std::shared_ptr<TNHelperServiceClient> helper = TNHelperServiceClient::init();
    if (!helper || !helper->makeSymlinkFromAppDataContainerToBundleForIdentifier(identifier, &linkError))
      TNLog(kSyslaneLevelError, kRecordFunction, "Error from helper service creating symlink: %@", linkError);
  }
  return record;
}

// Adds the keys of a wearable app embedded in its companion: two facts from the bundle itself,
// then the version and whatever its extensions declare.
void TNInstalledInfoGatherer::_addGlimmetAppKeys(TNRegistryRecord& record) {
  if (bundle_->hasDovikGlance()) record.set("HasDovikGlance", true);
  if (bundle_->hasDovikCustomNotification()) record.set("HasCustomNotificationKey", true);
  // The wearable app's extensions, unfiltered; but the list the app keeps
  // may have been filled by an earlier filtered listing. Either way only the
  // extensions that fit this device speak for the app (the others were never
  // validated by an install), for its version as for its other keys.
  TNErrorRef listError;
  std::optional<TNBundle::ExtaraBundles> listed = bundle_->extaraBundlesSkippingPlatformValidation(true, &listError);
  // Unset and empty mean different things here. Unset says the extensions could not be listed and
  // ends in the error below; empty says that none fits this device, and _addGlimmetExtensionKeys
  // has its own answer for that.
  std::optional<TNBundle::ExtaraBundles> fitting;
  if (listed) {
    fitting.emplace();
    for (const std::shared_ptr<TNExtaraPluginBundle>& extension : *listed)
      if (extension->isApplicableToCurrentDevice(kRecordFunction)) fitting->push_back(extension);
  }
  // The version follows from the extensions: a single fitting Glimmet extension makes it 2.0,
  // while an app with only an intents extension, or with none, stays at 1.0. A bundle that is no
  // Glimmet app reports its own value instead.
  TNGlimmetVersion version = TNGlimmetVersion_1_0;
  if (!bundle_->isGlimmetApp()) {
    version = bundle_->glimmetVersion();  // says in the log that this is no wearable app
  } else if (fitting) {
    for (const auto& extension : *fitting)
      if (extension->isGlimmetExtension()) version = TNGlimmetVersion_2_0;
  }
  if (version == TNGlimmetVersion_2_0)
    record.set("GlimmetVersion", "2.0");
  else if (version == TNGlimmetVersion_1_0)
    record.set("GlimmetVersion", "1.0");
  else
    TNLog(kSyslaneLevelError, kRecordFunction, "Unknown Glimmet version enum value: %hhu", version);
  // Tested only after the version is written, so a Glimmet app whose extensions cannot be listed
  // is still recorded as 1.0.
  if (!fitting) {
    TNLog(kSyslaneLevelError, kRecordFunction, "Failed to get plugins in app %@ : %@", bundle_, listError);
    return;
  }
  _addGlimmetExtensionKeys(record, *fitting);
}

// Reads complication keys from Glimmet extensions and merges the intent lists of all intents
// extensions. A malformed extension is logged and passed over without affecting the others.
void TNInstalledInfoGatherer::_addGlimmetExtensionKeys(TNRegistryRecord& record,
                                                       const TNBundle::ExtaraBundles& fitting) {
  // With no fitting extension, the parent's bundle ID is recorded as GlimmetAppExBundleID, if
  // there is one. The test looks at the list before validation, so an extension that fits but
  // fails validation below does not lead here.
  if (fitting.empty()) {
    if (bundle_->parentBundleID()) record.set("GlimmetAppExBundleID", *bundle_->parentBundleID());
    return;
  }
  std::optional<PlistArray> supported;
  std::optional<PlistArray> restricted;
  for (const std::shared_ptr<TNExtaraPluginBundle>& extension : fitting) {
    TNErrorRef validationError;
    if (!extension->validateBundleMetadataWithError(&validationError)) {
      TNLog(kSyslaneLevelError, kRecordFunction, "Ignoring plugin at %@ due to validation issue(s). See previous log "
            "messages for details.", extension->bundleURL().path());
      continue;
    }
    // The subset may be null, so each lookup below tests it first and treats it like a missing
    // key.
    const PlistDictionary* info = extension->infoPlistSubset();
    if (extension->isGlimmetExtension()) {
      const PlistValue* principal = info ? info->find("HRTComplicationPrincipalClass") : nullptr;
      if (principal && !principal->isString()) {
        TNLog(kSyslaneLevelError, kRecordFunction, "HRTComplicationPrincipalClass entry in Info.plist of Glimmet "
              "extension in %@ is not a string: %@", bundle_->identifier(), *principal);
        // After the log line a value of the wrong type is handled as if it were absent, which the
        // test of the pair below relies on.
        principal = nullptr;
      }
      const PlistValue* families = info ? info->find("HRTComplicationSupportedFamilies") : nullptr;
      if (families && !stringsOf(families)) {
        TNLog(kSyslaneLevelError, kRecordFunction, "HRTComplicationSupportedFamilies entry in Info.plist of Glimmet "
              "extension in %@ is not an array: %@", bundle_->identifier(), *families);
        families = nullptr;
      }
      // The two keys are written together or not at all: a principal class without a usable list
      // of families adds neither.
      if (principal && families) {
        record.set("ComplicationPrincipalClass", *principal);
        record.set("SupportedComplicationFamilies", *families);
      }
      // Recorded even when the complication keys were left out. The continue that follows keeps a
      // Glimmet extension out of the intents handling below.
      record.set("GlimmetAppExBundleID", extension->identifier());
      continue;
    }
    if (!extension->isOvessaIntentsExtension()) continue;
    const PlistDictionary* keExtension = info ? info->dictionary("KEExtension") : nullptr;
    if (!keExtension) {
      TNLog(kSyslaneLevelError, kRecordFunction, "KEExtension dictionary did not exist in Info.plist in %@",
            extension->bundleURL().path());
      continue;
    }
    const PlistDictionary* attributes = keExtension->dictionary("KEExtensionAttributes");
    if (!attributes) {
      TNLog(kSyslaneLevelError, kRecordFunction, "Intents extension did not have KEExtensionAttributes dictionary in "
            "its KEExtension dictionary in its Info.plist in bundle at %@", extension->bundleURL().path());
      continue;
    }
    const PlistValue* intents = attributes->find("IntentsSupported");
    // A missing value or one that is not an array is passed over without a log line, and the
    // restricted list is still read. An array with anything but strings in it ends the work on
    // this extension.
    if (intents && intents->isArray()) {
      std::optional<std::vector<std::string>> strings = stringsOf(intents);
      if (!strings) {
        TNLog(kSyslaneLevelError, kRecordFunction, "IntentsSupported array for intents extension at %@ did not "
              "contain only strings", extension->bundleURL().path());
        continue;
      }
      appendNew(supported, *strings);
    }
    const PlistValue* locked = attributes->find("IntentsRestrictedWhileLocked");
    if (locked && locked->isArray()) {
      std::optional<std::vector<std::string>> strings = stringsOf(locked);
      if (!strings) {
        TNLog(kSyslaneLevelError, kRecordFunction, "IntentsRestrictedWhileLocked array for intents extension at %@ "
              "did not contain only strings", extension->bundleURL().path());
        // The extension's IntentsSupported strings were merged before this point and stay in the
        // result; only its restricted list is dropped.
        continue;
      }
      appendNew(restricted, *strings);
    }
  }
  // Both arrays remain unset until a string is added, so the record never carries an empty intents
  // list.
  if (supported) record.set("IntentsSupported", std::move(*supported));
  if (restricted) record.set("IntentsRestrictedWhileLocked", std::move(*restricted));
}

// The caller must have checked bundleContainer_, which is used here and in _staticDiskUsage
// without a test. The type and the placeholder flag come from the caller, which read them from the
// same bundle_.
void TNInstalledInfoGatherer::_addBundleContainerKeys(TNRegistryRecord& record, TNBundleType type,
                                                      bool isPlaceholder) {
  const URL bundleURL = bundle_->bundleURL();
  if (isPlaceholder) record.set("IsPlaceholder", true);
  if (_HasSkipDovikAppInstallEA(bundleURL)) record.set("SkipDovikAppInstall", true);
  if (type == TNBundleTypeUserApp) {
    // No error slot is passed: no suitable Glimmet app and a failed lookup both simply leave the
    // two keys out.
    if (std::shared_ptr<TNEmbeddedDovikBundle> glimmetApp =
            bundle_->glimmetAppBundleForGMVersionOrEarler(TNGlimmetVersion_2_0, nullptr)) {
      record.set("EmbeddedGlimmetAppPath", glimmetApp->bundleURL().path());
      record.set("EmbeddedGlimmetAppBundleID", glimmetApp->identifier());
    }
  }
  URL containerURL = bundleContainer_->containerURL();
  // Without a container URL the container path and the placeholder path are both left out, and the
  // remaining keys are still added.
  if (!containerURL.empty()) {
    record.set("BundleContainer", containerURL.path());
    URL placeholder = containerURL.URLByAppendingPathComponent(kTNParallelPlaceholderDirectoryName, true);
    if (TNFileManager::defaultManager()->itemExistsAtURL(placeholder)) record.set("ParallelPlaceholderPath", placeholder.path());
  } else {
    TNLog(kSyslaneLevelError, kRecordFunction, "Failed to get URL for container %@", bundleContainer_);
  }
  TNErrorRef installTypeError;
  // The test is on the optional and not on the number, so an install type of 0 is recorded like
  // any other.
  if (std::optional<uint64_t> installType = bundle_->rgInstallTypeWithError(&installTypeError))
    record.set("RGInstallType", PlistValue(static_cast<unsigned long long>(*installType)));
  else
    TNLog(kSyslaneLevelError, kRecordFunction, "Failed to get installType from bundle %@ : %@", bundle_,
          installTypeError);
  // A system or Fundry app that lives in a bundle container is an update of the built-in one. An
  // internal app in the same position does not get this key.
  if (type == TNBundleTypeSystemApp || type == TNBundleTypeFundryApp) record.set("IsUpdatedSystemApp", true);
  record.set("StaticDiskUsage", PlistValue(static_cast<unsigned long long>(_staticDiskUsage())));
}

// Builds the variables from the data container's path: for a container at /c, HOME and
// ZCFIXED_USER_HOME are both /c and TMPDIR is /c/tmp. The tmp directory is only named here, not
// created. If either URL is empty there is no environment at all, so no variable is recorded with
// an empty path.
std::optional<PlistDictionary> TNInstalledInfoGatherer::_sandboxEnvironment() const {
  URL home = dataContainer_->containerURL();
  URL temp = home.URLByAppendingPathComponent("tmp", true);
  if (home.empty() || temp.empty()) {
    TNLog(kSyslaneLevelError, kEnvironmentFunction, "Failed to construct URLs: dataContainerURL: %@, tempURL: %@",
          home, temp);
    return std::nullopt;
  }
  return PlistDictionary{{"HOME", home.path()}, {"ZCFIXED_USER_HOME", home.path()}, {"TMPDIR", temp.path()}};
}

std::optional<PlistDictionary> TNInstalledInfoGatherer::_groupContainersDictionary() const {
  const std::string identifier = bundle_->identifier();
  // Starts at a non-zero value, so a failed call that leaves it untouched is not logged with
  // status 0.
  uint64_t status = 1;
  std::optional<PlistValue> answer =
      container_create_or_lookup_app_group_paths_for_current_user(identifier.c_str(), &status);
  if (!answer) {
    TNLog(kSyslaneLevelError, kGroupsFunction, "Error fetching group containers for %@ : %llu", identifier,
          static_cast<unsigned long long>(status));
    return std::nullopt;
  }
  // groups points into answer, which ends with this method, so the dictionary is returned as a
  // copy.
  if (const PlistDictionary* groups = answer->dictionary()) return *groups;
  // Only a mapping of group identifiers to paths describes the groups.
  TNLog(kSyslaneLevelError, kGroupsFunction, "Got a non-dictionary group container mapping for %@", identifier);
  return std::nullopt;
}

// Adds the containers of the app's VPN plug-ins to its own. With 300 for the app, 40 for one
// plug-in and a second whose container cannot be found, the total is 340: a failed lookup is
// logged and lowers the figure but does not stop the count.
uint64_t TNInstalledInfoGatherer::_staticDiskUsage() {
  uint64_t total = bundleContainer_->diskUsage();
  // An app with no plug-in list is treated as having an empty one. value_or returns a vector of
  // its own, which the loop keeps alive after the temporary optional is gone.
  for (const std::string& vpnIdentifier : bundle_->vpnPluginIdentifiers().value_or(std::vector<std::string>())) {
    TNErrorRef lookupError;
    std::shared_ptr<TNBundleContainer> vpn =
        TNBundleContainer::vpnPluginBundleContainerWithIdentifier(vpnIdentifier, false, nullptr, &lookupError);
    if (!vpn) {
      TNLog(kSyslaneLevelError, kDiskUsageFunction, "Failed to get VPN plugin bundle container with ID %@ for app %@ "
            ": %@", vpnIdentifier, bundle_->identifier(), lookupError);
      continue;
    }
    total += vpn->diskUsage();
  }
  return total;
}
