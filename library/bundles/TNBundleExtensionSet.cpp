// A bundle's app extensions as a set: the listing (with the extensions nested
// in a wearable app's Glimmet extension, and without those that do not fit
// this device), the rules over the whole set, and leaving the unfit ones out
// of the bundle once the set is valid.
#include <set>
#include <string>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNUtilities.h"
#include "library/bundles/TNBundle.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "platform/log/Syslane.h"

namespace {

// Builds the list of a bundle's app extensions and checks the rules that hold over the list as a
// whole. The listing reads PlugIns, adds the extensions nested in a wearable app's Glimmet
// extension, sorts out those that do not fit the device through isApplicableToCurrentDevice, and
// caches both the kept and the left-out lists in the bundle. Validation gets its list through
// extaraBundlesWithError and walks it once, stopping at the first broken rule. Each failure is
// reported as an installer error with its own code and legacy name.
constexpr const char* kPlugInsDirectory = "PlugIns";
constexpr const char* kFileProviderExtensionPoint = "com.corvane.fileprovider-nonui";
constexpr const char* kGlimmetAppBundleIdentifierKey = "GMAppBundleIdentifier";
// Extensions older than this may carry a malformed capability requirement.
constexpr const char* kMalformedCapabilitiesAllowedBefore = "8.2";
// Wearable apps whose minimum OS is not above this run on a wearable OS
// before 3.0.
constexpr const char* kOldGlimosVersion = "2.9.9";

// The filter handed to the directory lookups. The comparison is case-sensitive.
bool isAppex(const URL& entry) { return entry.pathExtension() == "appex"; }

// A code means something only within its domain, so both must match. A null error matches nothing,
// which lets callers pass a lookup's error without testing it first.
bool isInstallerError(const TNErrorRef& error, int64_t code) {
  return error && error->domain() == TNInstallerErrorDomain && error->code() == code;
}

// The intents an extension's own attributes claim. Anything but an array of
// strings claims none.
std::vector<std::string> claimedIntents(const std::optional<PlistDictionary>& attributes) {
  std::vector<std::string> intents;
  const PlistValue* supported = attributes ? attributes->find("IntentsSupported") : nullptr;
  // The whole array is type-checked before an element is read, because the loop below dereferences
  // string() without a test. One entry of another type therefore drops all the claims, not just
  // its own.
  if (!supported || !supported->isArray() || !TNArrayContainsOnlyClass(supported, PlistValue::Type::String))
    return intents;
  for (const PlistValue& intent : *supported->array()) intents.push_back(*intent.string());
  return intents;
}

// The line is a parameter so that __LINE__ is taken at the rule that failed rather than here. The
// function name is fixed, so this helper suits validatePluginMetadataWithError alone.
template <typename... Args>
TNErrorRef setError(int32_t line, int64_t code, const char* legacy, const char* format, Args&&... args) {
  PlistDictionary extra = TNLegacyInfo(legacy);
  return _CreateAndLogError("-[TNBundle validatePluginMetadataWithError:]", line, TNInstallerErrorDomain, code,
                            nullptr, &extra, format, std::forward<Args>(args)...);
}

}  // namespace

// Lists first, filters second and stores both results at the end, so a failed lookup caches
// nothing and the next call tries again. The cache is tested before skip is: after a first call
// with skip set, later calls also get the extensions that do not fit the device, and the left-out
// list is empty.
std::optional<TNBundle::ExtaraBundles> TNBundle::extaraBundlesSkippingPlatformValidation(bool skip,
                                                                                        TNErrorRef* error) {
  static const char* kFunction = "-[TNBundle extaraBundlesSkippingPlatformValidation:withError:]";
  // One list for both forms, whichever asked first.
  if (extaraBundles_) return extaraBundles_;
  auto children = TNExtaraPluginBundle::bundlesInParentBundle(*this, kPlugInsDirectory, &isAppex, error);
  if (!children) return std::nullopt;
  if (isDovikApp()) {
    // Only the first Glimmet extension is expanded.
    for (const auto& child : *children) {
      if (!child->isGlimmetExtension()) continue;
      // For a Glimmet extension with the bundle name W.appex this gives PlugIns/W.appex/PlugIns,
      // relative to this app, which stays the parent passed to the lookup.
      std::string nestedDirectory =
          std::string(kPlugInsDirectory) + "/" + child->bundleName() + "/" + kPlugInsDirectory;
      auto nested =
          TNExtaraPluginBundle::bundlesInParentBundle(*this, child->identifier(), nestedDirectory, &isAppex, error);
      if (!nested) return std::nullopt;
      children->insert(children->end(), nested->begin(), nested->end());
      // The insert may invalidate the loop's iterators and child, so the loop has to end here.
      break;
    }
  }
  ExtaraBundles kept;
  ExtaraBundles leftOut;
  for (const auto& extension : *children) {
    // The flag is tested first, so with skip set no device check runs, nothing is logged and each
    // extension is kept.
    if (skip || extension->isApplicableToCurrentDevice(kFunction)) {
      kept.push_back(extension);
      continue;
    }
    leftOut.push_back(extension);
  }
  // An empty list is cached too: the optional then holds a value, so a bundle without extensions
  // is not searched again.
  extaraBundles_ = std::move(kept);
  extaraBundlesLeftOut_ = std::move(leftOut);
  return extaraBundles_;
}

// Tests the OS version first and the device capabilities second. The causes of a false result go
// to the log and not to the caller, which only learns that the extension is to be left out.
bool TNExtaraPluginBundle::isApplicableToCurrentDevice(const char* logFunction) const {
  if (!isApplicableToCurrentOSVersionWithError(nullptr)) {
    TNLog(kSyslaneLevelNotice, logFunction, "Ignoring plugin at %@ because it doesn't work on this OS version",
          bundleURL().path());
    return false;
  }
  TNErrorRef capabilitiesError;
  if (isApplicableToCurrentDeviceCapabilitiesWithError(&capabilitiesError)) return true;
  std::optional<std::string> minimum = minimumOSVersion();
  // Only error 66, a requirement that is malformed rather than unmet, is forgiven, and only below
  // 8.2: with a minimum of 8.1 the extension is kept, with 8.2 it is dropped. An extension without
  // a minimum OS version gets no such allowance.
  if (minimum && TNCompareVersionStrings(*minimum, kMalformedCapabilitiesAllowedBefore) < 0 &&
      isInstallerError(capabilitiesError, 66))
    return true;
  TNLog(kSyslaneLevelDebug, logFunction, "Ignoring plugin %@ because it is not applicable to this device's "
        "capabilities: %@", identifier(), capabilitiesError);
  return false;
}

// The first failure ends the walk, so error describes one problem even when there are several. The
// variables declared before the loop carry what earlier extensions have used up: an identifier for
// each kind allowed once, and the intents already claimed. Each extension's own metadata is
// validated before the set rules read its fields.
bool TNBundle::validatePluginMetadataWithError(TNErrorRef* error) {
  bool stub = isLaunchProhibited();
  std::optional<ExtaraBundles> extensions = extaraBundlesWithError(error);
  if (!extensions) return false;
  // A wearable app with a minimum of 2.0 applies to 2.9.9 and counts as old; one with a minimum of
  // 3.0 does not.
  bool oldWearable = isDovikApp() && isApplicableToOSVersion(kOldGlimosVersion, nullptr);
  bool placeholder = isPlaceholder();
  // A placeholder is excused only from having no extension at all. The rule inside the loop on
  // which kinds a stub may hold still applies to it.
  if (stub && !placeholder && extensions->empty()) {
    TNSetError(error, setError(__LINE__, 122, "ParlovaStubAppMissingAppExtension",
                               "The parlova stub app %@ must have at least one app extension, but none were found.",
                               identifier()));
    return false;
  }
  std::optional<std::string> fileProvider;
  std::optional<std::string> messagePayloadProvider;
  std::optional<std::string> glimmetExtension;
  std::set<std::string> intents;
  std::set<std::string> intentsUI;
  for (const auto& extension : *extensions) {
    if (!extension->validateBundleMetadataWithError(error)) return false;
    std::string id = extension->identifier();
    if (extension->extensionPointIdentifier() == kFileProviderExtensionPoint) {
      if (fileProvider) {
        TNSetError(error, setError(__LINE__, 62, "MultipleFileProviderAppexBundles",
                                   "Multiple file provider app extensions found in app but only one is allowed (found "
                                   "%@ ; already found %@)",
                                   id, *fileProvider));
        return false;
      }
      fileProvider = id;
    }
    // Together with the single-provider rule below, this limits a stub app to one extension in
    // total.
    if (stub && !extension->isMessagePayloadProviderExtension()) {
      // The extension point may be absent, so the message formats a null in its place instead of
      // dereferencing the optional.
      std::optional<std::string> point = extension->extensionPointIdentifier();
      TNSetError(error, setError(__LINE__, 123, "NonAllowedAppexTypeFoundInParlovaStubApp",
                                 "Parlova stub apps may only have a single message payload provider app extension, but "
                                 "this stub app has an extension %@ of type %@",
                                 id, point ? TNFormatArg(*point) : TNFormatArg(nullptr)));
      return false;
    }
    if (extension->isMessagePayloadProviderExtension()) {
      if (messagePayloadProvider) {
        TNSetError(error, setError(__LINE__, 121, "MultipleMessagePayloadProviderExtensionsFound",
                                   "Multiple message payload provider extensions found in app but only one is allowed "
                                   "(found %@ ; already found %@)",
                                   id, *messagePayloadProvider));
        return false;
      }
      messagePayloadProvider = id;
    }
    if (extension->isGlimmetExtension()) {
      if (glimmetExtension) {
        TNSetError(error, setError(__LINE__, 82, "MultipleGlimmetAppexBundles",
                                   "Multiple Glimmet app extensions found in app but only one is allowed (found %@ ; "
                                   "already found %@)",
                                   id, *glimmetExtension));
        return false;
      }
      glimmetExtension = id;
      // The limit of one Glimmet extension has already been applied to a placeholder; the lookup
      // of the embedded app and the identifier rules below are skipped for it.
      if (placeholder) continue;
      TNErrorRef lookupError;
      std::shared_ptr<TNEmbeddedDovikBundle> app = extension->glimmetAppBundleWithError(&lookupError);
      // Error 85 means that no app lies inside the extension, which is the normal case for a 2.0
      // app. After any other error the generation is unknown, so the rules below cannot be chosen
      // and the error is passed on.
      if (!app && !isInstallerError(lookupError, 85)) {
        TNSetError(error, lookupError);
        return false;
      }
      // A 1.0 app inside must be named by the extension; without one (a 2.0
      // app), the extension names this app.
      const char* generation = app ? "1" : "2";
      std::string expected = app ? app->identifier() : identifier();
      const char* legacy = "GlimmetAppExtensionAttributesInvalidAppBundleID";
      std::optional<PlistDictionary> attributes = extension->extensionAttributes();
      if (!attributes) {
        TNSetError(error, setError(__LINE__, 93, legacy,
                                   "Glimmet %s app extension's KEExtension.KEExtensionAttributes dictionary is not "
                                   "present. It must contain a GMAppBundleIdentifier key set to the Glimmet app's "
                                   "bundle ID.",
                                   generation));
        return false;
      }
      const std::string* named = attributes->string(kGlimmetAppBundleIdentifierKey);
      if (!named) {
        TNSetError(error, setError(__LINE__, 93, legacy,
                                   "Glimmet %s app extension's KEExtension.KEExtensionAttributes.GMAppBundleIdentifier "
                                   "value is missing (should be Glimmet app's bundle ID).",
                                   generation));
        return false;
      }
      if (*named != expected) {
        TNSetError(error, setError(__LINE__, 93, legacy,
                                   "Glimmet %s app extension's KEExtension.KEExtensionAttributes.GMAppBundleIdentifier "
                                   "value does not match Glimmet app's bundle ID (found \"%@\"; expected \"%@\").",
                                   generation, *named, expected));
        return false;
      }
      // A Glimmet extension is done here, so the placement and intents rules below do not apply to
      // it.
      continue;
    }
    // An extension directly in the app has PlugIns as its parent subdirectory. One nested in the
    // Glimmet extension was looked up under the longer path and passes.
    if (oldWearable && extension->bundleParentSubdirectory() == kPlugInsDirectory) {
      TNSetError(error, setError(__LINE__, 118, "GlimmetAppExtensionInDisallowedLocation",
                                 "Glimmet 2 app contains a non-Glimmet extension at %@. Glimmet apps specifying a "
                                 "MinimumOSVersion earlier than 3.0 must have non-Glimmet extensions embedded within "
                                 "the Glimmet extension.",
                                 extension->bundleURL().path()));
      return false;
    }
    bool intentsExtension = extension->isOvessaIntentsExtension();
    if (!intentsExtension && !extension->isOvessaIntentsUIExtension()) continue;
    // The two kinds are tracked apart, so an Intents extension and an Intents UI extension may
    // claim the same intent without conflict.
    std::set<std::string>& claimed = intentsExtension ? intents : intentsUI;
    std::vector<std::string> own = claimedIntents(extension->extensionAttributes());
    for (const std::string& intent : own) {
      if (!claimed.count(intent)) continue;
      TNSetError(error, intentsExtension
                            ? setError(__LINE__, 117, "IntentsAppexIntentsSupportedDuplicated",
                                       "More than one Ovessa Intents app extension in the app %@ declares the value %@ "
                                       "in the IntentsSupported array in the ExtensionAttributes dictionary in the "
                                       "KEExtensionDictionary in its Info.plist.",
                                       identifier(), intent)
                            : setError(__LINE__, 117, "IntentsAppexIntentsSupportedDuplicated",
                                       "More than one Ovessa Intents UI app extension in the app %@ declares the value "
                                       "%@ in the IntentsSupported array in the ExtensionAttributes dictionary in the "
                                       "KEExtensionDictionary in its Info.plist.",
                                       identifier(), intent));
      return false;
    }
    // The extension's claims are added only after all of them were compared with earlier ones, so
    // an intent listed twice by one extension is no conflict. If one extension claims X and Y and
    // a later one of the same kind claims Y, the walk stops at the later one.
    claimed.insert(own.begin(), own.end());
  }
  return true;
}
