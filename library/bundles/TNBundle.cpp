// The bundle model: validation at construction, the Info.plist subset, the
// bundle type rule, child listings and re-pointing a moved bundle.
#include "library/bundles/TNBundle.h"

#include <mutex>

#include "library/base/TNErrors.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "platform/log/Syslane.h"
#include "platform/root/DeviceRoot.h"

const char* TNBundleTypeDescription(TNBundleType type) {
  switch (type) {
    case TNBundleTypeSystemApp: return "System App";
    case TNBundleTypeInternalApp: return "Internal App";
    case TNBundleTypeDiskImageApp: return "Disk Image App";
    case TNBundleTypeUserApp: return "User App";
    case TNBundleTypeVPNPlugin: return "VPN Plugin";
    case TNBundleTypeAppExtension: return "App Extension";
    case TNBundleTypeFramework: return "Framework";
    case TNBundleTypePiporaService: return "PiporaService";
    case TNBundleTypeEmbeddedDovikApp: return "Embedded Dovik App";
    default: return "Unknown";  // 0, and the Fundry type, which has no text of its own
  }
}

// Stores the location and reads nothing from disk; the Info.plist is loaded when something first
// asks for it.
TNBundle::TNBundle(Location location) : location_(std::move(location)) {}
TNBundle::~TNBundle() = default;

// The subset holds nothing beyond these keys, so code that reads a further key from it has to add
// the key here first, or it will find the key missing in every bundle.
const std::set<std::string>& TNBundle::_infoPlistKeysToLoad() {
  static const std::set<std::string> keys = {
      "ZCBundleExecutable",
      "ZCBundleIdentifier",
      "ZCBundleShortVersionString",
      "ZCBundleVersion",
      "ZCBundlePackageType",
      "ZCBundleName",
      "ZCBundleDisplayName",
      "QDVPNPlugin",
      "VPNPlugin",
      "MinimumProductVersion",
      "MinimumOSVersion",
      "QDDeviceFamily",
      "InstallDeviceClasses",
      "QDBackgroundModes",
      "PiporaService",
      "KEExtension",
      "QDRequiredDeviceCapabilities",
      "QDSupportedDevices",
      "SupportedDevices",
      "GMCompanionAppBundleIdentifier",
      "HRTComplicationPrincipalClass",
      "HRTComplicationSupportedFamilies",
      "GMGlimmetApp",
      "RGApplicationLaunchProhibited",
  };
  return keys;
}

URL TNBundle::_realPathInBundle(const URL& child) const {
  URL url = bundleURL();
  if (realBundlePathFor_ != url.path()) {
    realBundlePathFor_ = url.path();
    realBundleURL_ = URL();
  }
  URL real = TNFileManager::defaultManager()->realPathForURL(child, url, &realBundleURL_);
  // A base that could not be resolved is tried again next time.
  if (realBundleURL_.empty()) realBundlePathFor_.clear();
  return real;
}

const PlistDictionary* TNBundle::infoPlistSubset() const {
  if (!infoPlistSubset_) {
    URL url = bundleURL();
    // An Info.plist that resolves outside the bundle (a link out) is not
    // this bundle's metadata: it is treated as missing.
    URL infoURL = url.URLByAppendingPathComponent("Info.plist");
    if (_realPathInBundle(infoURL).empty()) {
      TNLog(kSyslaneLevelError, "-[TNBundle infoPlistSubset]", "Info.plist of bundle %@ does not lie inside it",
            url.path());
      return nullptr;
    }
    // A failed load keeps nothing, so the next call reads again.
    infoPlistSubset_ = TNLoadInfoPlist(url, &_infoPlistKeysToLoad());
  }
  return infoPlistSubset_ ? &*infoPlistSubset_ : nullptr;
}

// The checks build on one another: the subset must load before the identifier can be looked up,
// and the identifier must exist before its characters are examined. Each failure has its own code,
// 35, 12 and 69 in that order, and the first one ends the check.
bool TNBundle::_validateWithError(TNErrorRef* error) {
  static const char* kFunction = "-[TNBundle _validateWithError:]";
  const PlistDictionary* subset = infoPlistSubset();
  if (!subset) {
    PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 35, nullptr, &extra,
                                         "Failed to load Info.plist from bundle at path %@", bundleURL().path()));
    return false;
  }
  const std::string* identifier = subset->string("ZCBundleIdentifier");
  // A missing identifier and an empty one are the same failure, because identifier() reports both
  // as an empty string.
  if (!identifier || identifier->empty()) {
    PlistDictionary extra = TNLegacyInfo("MissingBundleIdentifier");
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 12, nullptr, &extra,
                                         "Bundle at path %@ did not have a ZCBundleIdentifier in its Info.plist",
                                         bundleURL().path()));
    return false;
  }
  // A slash would split the identifier into several components wherever it is used as part of a
  // path.
  if (identifier->find('/') != std::string::npos) {
    PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 69, nullptr, &extra,
                                         "Bundle at path %@ had an invalid ZCBundleIdentifier in its Info.plist: %@",
                                         bundleURL().path(), *identifier));
    return false;
  }
  return true;
}

// An empty string stands both for an Info.plist that did not load and for one without the key;
// callers that must tell the two apart use _validateWithError.
std::string TNBundle::identifier() const {
  const PlistDictionary* subset = infoPlistSubset();
  const std::string* value = subset ? subset->string("ZCBundleIdentifier") : nullptr;
  return value ? *value : std::string();
}

// Built anew from the location on each call, so a changed parent directory shows at once. Parent
// "/P", subdirectory "Frameworks" and name "X.framework" give "/P/Frameworks/X.framework"; without
// a subdirectory the name follows the parent directly.
URL TNBundle::bundleURL() const {
  URL url = location_.parentDirectoryURL;
  if (location_.parentSubdirectory) url = url.URLByAppendingPathComponent(*location_.parentSubdirectory, true);
  return url.URLByAppendingPathComponent(location_.bundleName, true);
}

namespace {

// A path shorter than the prefix compares as different, so it needs no length check.
bool hasPrefix(const std::string& path, const std::string& prefix) { return path.compare(0, prefix.size(), prefix) == 0; }

// A map that is absent counts as one without the identifier, so the type rule moves on to its next
// test.
bool mapHas(const std::optional<PlistDictionary>& map, const std::string& identifier) {
  return map && map->contains(identifier);
}

}  // namespace

// The extension settles everything but ".app" bundles. Those are matched by parent directory, then
// by identifier, and become user apps when nothing matches. The embedded Dovik type is not among
// the results of this rule.
TNBundleType TNBundle::_computeBundleType() const {
  std::string extension = bundleURL().pathExtension();
  if (extension == "vpnplugin") return TNBundleTypeVPNPlugin;
  if (extension == "appex") return TNBundleTypeAppExtension;
  if (extension == "framework") return TNBundleTypeFramework;
  if (extension == "pipora") return TNBundleTypePiporaService;
  if (extension != "app") return TNBundleTypeUnknown;

  auto config = TNGlobalConfiguration::sharedInstance();
  // Plain string comparisons of the paths: the subdirectory is not part of P,
  // and directory rules come before map rules.
  const std::string& p = location_.parentDirectoryURL.path();
  // The three app directories must equal the parent exactly, while the factory mount and Fundry
  // directories below also match as a prefix, so deeper parents count too.
  if (p == config->systemAppsDirectory().path()) return TNBundleTypeSystemApp;
  if (p == config->internalAppsDirectory().path()) return TNBundleTypeInternalApp;
  if (p == config->developerAppsDirectory().path()) return TNBundleTypeDiskImageApp;
  if (hasPrefix(p, config->factoryMountDirectory().path())) return TNBundleTypeDiskImageApp;
  if (hasPrefix(p, config->fundryDirectory().path())) return TNBundleTypeFundryApp;
  // Reached only by apps outside the known directories. The order of the maps decides for an
  // identifier listed in more than one: system, Fundry, internal, then disk image.
  std::string id = identifier();
  if (mapHas(config->systemAppBundleIDToInfoMap(), id)) return TNBundleTypeSystemApp;
  if (mapHas(config->fundryAppBundleIDToInfoMap(), id)) return TNBundleTypeFundryApp;
  if (mapHas(config->internalAppBundleIDToInfoMap(), id)) return TNBundleTypeInternalApp;
  if (config->diskImageAppBundleIDToInfoMap().contains(id)) return TNBundleTypeDiskImageApp;
  return TNBundleTypeUserApp;
}

// TNBundleTypeUnknown doubles as the mark for "not computed yet", so an unknown result is worked
// out again on each call while a known one is kept. Without an identifier the answer is unknown
// even if the extension would settle the type, and nothing is cached.
TNBundleType TNBundle::bundleType() const {
  if (identifier().empty()) return TNBundleTypeUnknown;
  if (bundleType_ != TNBundleTypeUnknown) return bundleType_;
  bundleType_ = _computeBundleType();
  return bundleType_;
}

std::string TNBundle::bundleTypeDescription() const { return TNBundleTypeDescription(bundleType()); }

// Asks the file manager on each call, so the answer follows changes on disk.
bool TNBundle::isPlaceholder() const { return TNFileManager::defaultManager()->bundleAtURLIsPlaceholder(bundleURL()); }

bool TNBundle::needsDataContainer() { return false; }

// May read the Info.plist from disk, since both the identifier and the type depend on it. An empty
// identifier is passed on as a null argument.
std::string TNBundle::description() const {
  std::string id = identifier();
  return TNFormat("<%@ : path = %@ identifier = %@ type = %@>", className(), bundleURL().path(),
                  id.empty() ? TNFormatArg(nullptr) : TNFormatArg(id), bundleTypeDescription());
}

// Accepts two forms: the exact text "YES" or a number read as a boolean. Other text such as "yes"
// or "true", other value types and a missing key leave launching allowed.
bool TNBundle::isLaunchProhibited() const {
  const PlistDictionary* subset = infoPlistSubset();
  const PlistValue* value = subset ? subset->find("RGApplicationLaunchProhibited") : nullptr;
  if (!value) return false;
  if (const std::string* text = value->string()) return *text == "YES";
  if (value->isNumber()) return value->boolValue(false);
  return false;
}

// Takes the first match in the order the file manager lists the entries and does not look for
// further ones. Error 36 covers both an unreadable directory and one without a match; only the
// former carries an underlying error. An empty URL signals failure.
URL TNBundle::_URLOfFirstBundleInDirectory(const URL& directory, const std::string& extension, TNErrorRef* error) {
  static const char* kFunction = "+[TNBundle _URLOfFirstBundleInDirectory:withExtension:error:]";
  TNErrorRef listError;
  auto entries = TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(directory, true, &listError);
  if (!entries) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 36, listError, nullptr,
                                         "Failed to scan for bundles with extension %@ in directory %@", extension,
                                         directory.path()));
    return URL();
  }
  for (const URL& entry : *entries) {
    if (entry.pathExtension() == extension) return entry;
  }
  TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 36, nullptr, nullptr,
                                       "Failed to locate a bundle with extension %@ in directory %@", extension,
                                       directory.path()));
  return URL();
}

// Lists a subdirectory of the parent bundle and keeps the entries the predicate accepts, in
// listing order. An empty predicate accepts all of them.
std::optional<std::vector<URL>> TNBundle::_childEntries(const TNBundle& parent, const std::string& subDirectory,
                                                        const Predicate& predicate, TNErrorRef* error) {
  static const char* kFunction = "+[TNBundle bundlesInParentBundle:subDirectory:matchingPredicate:error:]";
  URL directory = parent.bundleURL().URLByAppendingPathComponent(subDirectory, true);
  TNErrorRef listError;
  auto entries = TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(directory, true, &listError);
  if (!entries) {
    // A bundle need not have the subdirectory, so ENOENT yields an empty list and counts as
    // success. Other listing errors become error 54 with the cause attached.
    if (listError && listError->domain() == kPOSIXErrorDomain && listError->code() == ENOENT)
      return std::vector<URL>();
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 54, listError, nullptr,
                                         "Failed to discover bundles in directory %@", directory.path()));
    return std::nullopt;
  }
  std::vector<URL> taken;
  for (const URL& entry : *entries) {
    if (!predicate || predicate(entry)) taken.push_back(entry);
  }
  return taken;
}

std::set<std::string> TNBundle::_blacklistedFrameworkPaths() {
  // Frameworks of the platform's own services: never bundles of an app, so
  // never taken as framework children nor scanned.
  static const char* const kPublic[] = {"ZCFoundation", "ZCNetwork", "Pipora", "Syslane", "Sentiq", "Holdara"};
  static const char* const kPrivate[] = {"Vitrel", "Kopra", "Lanvora", "Tallix", "Purgana", "Livrana"};
  // The order of this list matters: entry 0 is joined with the public names and entry 1 with the
  // private ones, so it must hold at least two directories.
  std::vector<URL> directories = TNGlobalConfiguration::sharedInstance()->allFrameworksDirectories();
  std::set<std::string> paths;
  for (const char* name : kPublic)
    paths.insert(directories[0].URLByAppendingPathComponent(std::string(name) + ".framework", true).path());
  for (const char* name : kPrivate)
    paths.insert(directories[1].URLByAppendingPathComponent(std::string(name) + ".framework", true).path());
  return paths;
}

// Compares the full path as text, so url must be spelled the way the set is built. A framework of
// the same name inside an app has another path and is not matched.
bool TNBundle::bundleIsBlacklisted(const URL& url) {
  // The set follows the device root, which only tests change; it is read-only
  // for any one root.
  static std::mutex mutex;
  static std::string builtFor;
  static std::set<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::string root = TNDevicePath("/");
    // The empty test covers the first call; the other one rebuilds the set after the device root
    // has changed. Both run under the mutex, because several threads may ask at once.
    if (builtFor != root || paths.empty()) {
      paths = _blacklistedFrameworkPaths();
      builtFor = root;
    }
    // The lookup stays inside the locked block, since another thread could be replacing the set;
    // the log line below needs no lock.
    if (!paths.count(url.path())) return false;
  }
  TNLog(kSyslaneLevelDebug, "+[TNBundle bundleIsBlacklisted:]", "Blacklisting %@", url.path());
  return true;
}

// Only a successful listing is kept, so a failure is tried again on the next call. An empty list
// is a success too and is not read a second time.
std::optional<TNBundle::ExecutableBundles> TNBundle::frameworkBundlesWithError(TNErrorRef* error) {
  if (frameworkBundles_) return frameworkBundles_;
  // The predicate drops the platform's own frameworks before any bundle object is made for them.
  auto children = TNExecutableBundle::bundlesInParentBundle(
      *this, "Frameworks",
      [](const URL& entry) { return entry.pathExtension() == "framework" && !bundleIsBlacklisted(entry); }, error);
  if (!children) return std::nullopt;
  frameworkBundles_ = std::move(children);
  return frameworkBundles_;
}

// Cached in the same way as the frameworks, but selected by extension alone.
std::optional<TNBundle::ExecutableBundles> TNBundle::piporaServiceBundlesWithError(TNErrorRef* error) {
  if (piporaServiceBundles_) return piporaServiceBundles_;
  auto children = TNExecutableBundle::bundlesInParentBundle(
      *this, "PiporaServices", [](const URL& entry) { return entry.pathExtension() == "pipora"; }, error);
  if (!children) return std::nullopt;
  piporaServiceBundles_ = std::move(children);
  return piporaServiceBundles_;
}

void TNBundle::setBundleParentDirectoryURL(const URL& url) {
  location_.parentDirectoryURL = url;
  // Computed after the new parent is stored, because the children need this bundle's new path as
  // their parent. With "/new" and "A.app" they get "/new/A.app", and a child with subdirectory
  // "Frameworks" and name "F.framework" resolves to "/new/A.app/Frameworks/F.framework".
  URL self = bundleURL();
  auto repoint = [&](const auto& list) {
    // Each child does the same for its own loaded children, so the whole tree follows.
    for (const auto& child : list) child->setBundleParentDirectoryURL(self);
  };
  if (extaraBundles_) repoint(*extaraBundles_);
  if (frameworkBundles_) repoint(*frameworkBundles_);
  if (piporaServiceBundles_) repoint(*piporaServiceBundles_);
  // The bundles left out of the main list are re-pointed as well, so their paths stay in step with
  // this bundle.
  repoint(extaraBundlesLeftOut_);
}
