// The executable bundle's companion-wearable operations: its generation, the
// lookups of the Glimmet 1.0 and 2.0 apps it carries, the allowed Info.plist
// keys of a wearable app and its interface resources.
#include <cerrno>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNUtilities.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "platform/bundle/ZCBundle.h"
#include "platform/log/Syslane.h"

namespace {

// Finds the wearable apps an app carries and checks what such an app may declare. This code marks
// plain absence, as opposed to an app that is present but broken, and the fallback from the 2.0 to
// the 1.0 app depends on that difference. Both lookups keep their bundle or failure in the object,
// so a later change on disk is not noticed by it. The key and resource checks stand apart and read
// the bundle they are called on.
constexpr int64_t kNoGlimmetApp = 85;

// The keys every wearable app may have; a 2.0 app may have three more.
const char* const kGlimmetV1Keys[] = {
    "ZCBundleDevelopmentRegion",
    "ZCBundleExecutable",
    "ZCBundleIcons",
    "ZCBundlePrimaryIcon",
    "ZCBundleIconFiles",
    "QDPrerenderedIcon",
    "ZCBundleIdentifier",
    "ZCBundleInfoDictionaryVersion",
    "ZCBundleName",
    "ZCBundleDisplayName",
    "ZCBundlePackageType",
    "ZCBundleShortVersionString",
    "ZCBundleSignature",
    "ZCBundleVersion",
    "ZKLRApplicationColors",
    "ZKLRApplicationPrimaryColor",
    "PrincipalClass",
    "QDApplicationDelegateClass",
    "QDSupportedInterfaceOrientations",
    "KEUserActivityTypes",
    "QDAppFonts",
    "QDLaunchImages",
    "QDLaunchImageSize",
    "QDLaunchImageMinimumOSVersion",
    "QDLaunchImageName",
    "GMCompanionAppBundleIdentifier",
    "GMGlimmetApp",
    "BuildMachineOSBuild",
    "ZCBundleInfoPlistURL",
    "ZCBundleResourceSpecification",
    "ZCBundleNumericVersion",
    "ZCBundleSupportedPlatforms",
    "RDCompiler",
    "RDPlatformBuild",
    "RDPlatformName",
    "RDPlatformVersion",
    "RDSDKBuild",
    "RDSDKName",
    "RDForgel",
    "RDForgelBuild",
    "MinimumOSVersion",
    "QDDeviceFamily",
};
const char* const kGlimmetV2ExtraKeys[] = {"ZCBundleLocalizations", "QDBackgroundModes",
                                           "QDRequiredDeviceCapabilities"};

// The domain is compared as well, since the same number in another domain means something else. A
// null error is not absence.
bool isNoAppError(const TNErrorRef& error) {
  return error && error->domain() == TNInstallerErrorDomain && error->code() == kNoGlimmetApp;
}

}  // namespace

bool TNExecutableBundle::isGlimmetApp() const {
  const PlistDictionary* subset = infoPlistSubset();
  // Without a loaded subset the value is null and the default, false, is the answer.
  return TNBooleanValue(subset ? subset->find("GMGlimmetApp") : nullptr, false);
}

// Called on the wearable app itself, not on the app that carries it: a Glimmet extension inside it
// is what marks the later generation.
TNGlimmetVersion TNExecutableBundle::glimmetVersion() {
  if (!isGlimmetApp()) {
    TNLog(kSyslaneLevelError, "-[TNExecutableBundle glimmetVersion]",
          "Trying to fetch glimmet version for non-glimmet app %@", identifier());
    return TNGlimmetVersionNone;
  }
  // The error is dropped: when the extensions cannot be listed, the answer is the same as for an
  // app without a Glimmet extension.
  std::optional<ExtaraBundles> extensions = extaraBundlesWithError(nullptr);
  if (extensions) {
    for (const auto& extension : *extensions)
      if (extension->isGlimmetExtension()) return TNGlimmetVersion_2_0;
  }
  return TNGlimmetVersion_1_0;
}

std::shared_ptr<TNEmbeddedDovikBundle> TNExecutableBundle::glimmetAppBundleForGMVersionOrEarler(
    TNGlimmetVersion version, TNErrorRef* error) {
  if (version == TNGlimmetVersion_2_0) {
    TNErrorRef v2Error;
    if (auto app = glimmetV2AppBundleWithError(&v2Error)) return app;
    // Absence alone leads to the 1.0 app. If the "Dovik" directory holds two usable apps, code 91
    // is returned below and the 1.0 app is not tried, so a faulty package is not hidden by an
    // older app.
    if (isNoAppError(v2Error)) return glimmetV1AppBundleWithError(error);
    TNSetError(error, v2Error);
    return nullptr;
  }
  if (version == TNGlimmetVersion_1_0) return glimmetV1AppBundleWithError(error);
  TNSetError(error, _CreateAndLogError("-[TNExecutableBundle glimmetAppBundleForGMVersionOrEarler:error:]", __LINE__,
                                       TNInstallerErrorDomain, 4, nullptr, nullptr,
                                       "Unknown Glimmet version enum value %hhu", version));
  return nullptr;
}

std::shared_ptr<TNEmbeddedDovikBundle> TNExecutableBundle::glimmetV1AppBundleWithError(TNErrorRef* error) {
  if (gm1AppBundle_) return gm1AppBundle_;
  // A kept failure is handed out again without a new search.
  if (gm1AppBundleError_) {
    TNSetError(error, gm1AppBundleError_);
    return nullptr;
  }
  TNErrorRef failure;
  std::optional<ExtaraBundles> extensions = extaraBundlesWithError(&failure);
  if (extensions) {
    std::shared_ptr<TNExtaraPluginBundle> glimmetExtension;
    for (const auto& extension : *extensions) {
      // The first Glimmet extension in the list decides; later ones are not looked at.
      if (extension->isGlimmetExtension()) {
        glimmetExtension = extension;
        break;
      }
    }
    if (glimmetExtension) {
      // The extension keeps its own result too, so both objects share one app bundle. Its failure,
      // such as code 90 for two apps, passes through unchanged.
      gm1AppBundle_ = glimmetExtension->glimmetAppBundleWithError(&failure);
    } else {
      failure = _CreateError("-[TNExecutableBundle glimmetV1AppBundleWithError:]", __LINE__, TNInstallerErrorDomain,
                             kNoGlimmetApp, nullptr, nullptr, "No Glimmet 1.0 app bundle found for app %@",
                             identifier());
    }
  }
  if (gm1AppBundle_) return gm1AppBundle_;
  // Copied before the next line moves it away; the other order would keep an empty error.
  gm1AppBundleError_ = failure;
  TNSetError(error, std::move(failure));
  return nullptr;
}

std::shared_ptr<TNEmbeddedDovikBundle> TNExecutableBundle::glimmetV2AppBundleWithError(TNErrorRef* error) {
  static const char* kFunction = "-[TNExecutableBundle glimmetV2AppBundleWithError:]";
  if (gm2AppBundle_) return gm2AppBundle_;
  if (gm2AppBundleError_) {
    TNSetError(error, gm2AppBundleError_);
    return nullptr;
  }
  // The failing exits after this point go through here, so that the error given to the caller is
  // also the one kept for the next call.
  auto fail = [&](TNErrorRef failure) {
    gm2AppBundleError_ = failure;
    TNSetError(error, std::move(failure));
    return nullptr;
  };
  // Shared by two cases that must look alike to the fallback: no directory at all, and a directory
  // without a usable app.
  auto noApp = [&] {
    return _CreateError(kFunction, __LINE__, TNInstallerErrorDomain, kNoGlimmetApp, nullptr, nullptr,
                        "No Glimmet 2.0 app bundle found for app %@", identifier());
  };
  PlistDictionary invalid = TNLegacyInfo("InvalidGlimmetApp");
  URL directory = bundleURL().URLByAppendingPathComponent("Dovik", true);
  TNErrorRef listError;
  auto entries = TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(directory, true, &listError);
  if (!entries) {
    // ENOENT means there is no "Dovik" entry and ENOTDIR that a path component is not a directory;
    // both count as no app, code 85. Another failure, such as EACCES, says nothing about whether
    // an app is there, so it becomes code 92 and stops the fallback.
    if (listError && listError->domain() == kPOSIXErrorDomain &&
        (listError->code() == ENOENT || listError->code() == ENOTDIR))
      return fail(noApp());
    return fail(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 92, listError, &invalid,
                                   "Could not get contents of directory at %@", directory.path()));
  }
  std::shared_ptr<TNEmbeddedDovikBundle> taken;
  for (const URL& entry : *entries) {
    if (entry.pathExtension() != "app") continue;
    std::string name = entry.lastPathComponent();
    // One app may be taken at most; a further ".app" entry after it fails the whole lookup instead
    // of leaving the choice to listing order.
    if (taken) {
      PlistDictionary extra = TNLegacyInfo("MultipleGlimmetTwoApps");
      return fail(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 91, nullptr, &extra,
                                     "Found Glimmet 2.0 app named %@ when we already found %@", name,
                                     taken->bundleName()));
    }
    TNErrorRef bundleError;
    auto app = TNEmbeddedDovikBundle::initWithParentBundle(*this, std::string("Dovik"), name, &bundleError);
    // An entry that cannot be opened as a bundle is not skipped: it fails the lookup, unlike an
    // incompatible one below.
    if (!app) {
      return fail(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 92, bundleError, &invalid,
                                     "Could not create bundle for glimmet app at %@", entry.path()));
    }
    if (!app->isApplicableToKnownGlimosVersion()) {
      // Not taken: a later entry may still be the app.
      TNLog(kSyslaneLevelNotice, kFunction,
            "Ignoring Dovik app at %@ because it's not compatible with a known Glimos version", app->bundleURL().path());
      continue;
    }
    taken = std::move(app);
  }
  // Reached also when incompatible apps were all there was, so such a package can still fall back
  // to its 1.0 app.
  if (!taken) return fail(noApp());
  // Code 92, not 85: an app is there but lacks its mark, which must not lead to the fallback.
  if (!taken->isGlimmetApp()) {
    return fail(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 92, nullptr, &invalid,
                                   "Found Glimmet 2.0 app at %@ but it does not have a GMGlimmetApp key set to true in "
                                   "its Info.plist",
                                   taken->bundleURL().path()));
  }
  // Kept at the very end, so this lookup does not store an app that failed a check.
  gm2AppBundle_ = taken;
  return gm2AppBundle_;
}

// The sets are built on the first call and live as long as the process, so the returned reference
// stays valid. The order of the statics matters, since the second set starts as a copy of the
// first.
const std::set<std::string>& TNExecutableBundle::_allowedGlimmetAppInfoPlistKeys(TNGlimmetVersion version) {
  static const std::set<std::string> v1(std::begin(kGlimmetV1Keys), std::end(kGlimmetV1Keys));
  static const std::set<std::string> v2 = [] {
    std::set<std::string> keys = v1;
    keys.insert(std::begin(kGlimmetV2ExtraKeys), std::end(kGlimmetV2ExtraKeys));
    return keys;
  }();
  static const std::set<std::string> none;
  if (version == TNGlimmetVersion_1_0) return v1;
  if (version == TNGlimmetVersion_2_0) return v2;
  return none;
}

bool TNExecutableBundle::hasOnlyAllowedGlimmetAppInfoPlistKeysForGlimmetVersion(TNGlimmetVersion version,
                                                                                 TNErrorRef* error) {
  static const char* kFunction = "-[TNExecutableBundle hasOnlyAllowedGlimmetAppInfoPlistKeysForGlimmetVersion:error:]";
  if (version != TNGlimmetVersion_1_0 && version != TNGlimmetVersion_2_0) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Unknown Glimmet version enum value %hhu", version));
    return false;
  }
  // An Info.plist that cannot be loaded holds no key to object to: the check
  // passes, and what cannot be read is refused where the bundle's own keys
  // are read.
  std::optional<PlistDictionary> info = TNLoadInfoPlist(bundleURL(), nullptr);
  if (!info) return true;
  // Keys of a decoded property list are always strings (one with another
  // key fails to decode, above), so only the allow-list is left to check.
  const std::set<std::string>& allowed = _allowedGlimmetAppInfoPlistKeys(version);
  for (const auto& [key, value] : *info) {
    if (allowed.count(key)) continue;
    PlistDictionary extra = TNLegacyInfo("GlimmetAppIllegalInfoPlistKey");
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 99, nullptr, &extra,
                                         "Glimmet v%d app has disallowed Info.plist key: %@", int(version), key));
    return false;
  }
  return true;
}

bool TNExecutableBundle::_hasResource(const std::string& name, const std::string& extension) {
  // The handle belongs to the URL it was made from, so it has to be dropped when the bundle moves.
  if (!zcBundleInstance_) zcBundleInstance_ = ZCBundle::createUncached(bundleURL());
  if (!zcBundleInstance_) return false;  // made again on the next call
  // An empty URL is how a missing resource shows.
  return !zcBundleInstance_->URLForResource(name, extension).empty();
}

bool TNExecutableBundle::hasDovikGlance() { return _hasResource("Interface-glance", "plist"); }

bool TNExecutableBundle::hasDovikCustomNotification() { return _hasResource("Interface-notification", "plist"); }
