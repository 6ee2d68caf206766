// The in-memory view of one bundle directory: where it lies, the part of its
// Info.plist the library reads, its bundle type and its child bundles
// (frameworks, service bundles, app extensions). A bundle object reads the
// disk lazily, keeps what it read for its own lifetime and never writes the
// bundle directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// What kind of bundle this is; it decides container kinds and validation rules.
using TNBundleType = uint8_t;
enum : TNBundleType {
  TNBundleTypeUnknown = 0,
  TNBundleTypeSystemApp = 1,
  TNBundleTypeInternalApp = 2,
  TNBundleTypeDiskImageApp = 3,
  TNBundleTypeUserApp = 4,
  TNBundleTypeFundryApp = 5,
  TNBundleTypeVPNPlugin = 6,
  TNBundleTypeAppExtension = 7,
  TNBundleTypeFramework = 8,
  TNBundleTypePiporaService = 9,
  TNBundleTypeEmbeddedDovikApp = 10,
};
// The app types (1, 2, 3, 4, 5 and 10) as a bit mask over the type number.
inline constexpr uint32_t kTNAppBundleTypesMask = 0x43E;
inline bool TNBundleTypeIsApp(TNBundleType type) { return type < 32 && ((kTNAppBundleTypesMask >> type) & 1u); }
// The text bundleTypeDescription gives for a type.
const char* TNBundleTypeDescription(TNBundleType type);

class TNExecutableBundle;
class TNExtaraPluginBundle;

class TNBundle : public std::enable_shared_from_this<TNBundle> {
 public:
  // Where a bundle lies: the directory that holds it, an optional path
  // between that directory and the bundle, and the bundle directory's name.
  struct Location {
    URL parentDirectoryURL;
    std::optional<std::string> parentSubdirectory;
    std::string bundleName;
    std::optional<std::string> parentBundleID;
  };
  // Takes an entry URL of a listing; answers whether to take it.
  using Predicate = std::function<bool(const URL& entry)>;
  using ExecutableBundles = std::vector<std::shared_ptr<TNExecutableBundle>>;
  using ExtaraBundles = std::vector<std::shared_ptr<TNExtaraPluginBundle>>;

  // Not validated: the initialisers below validate.
  explicit TNBundle(Location location);
  virtual ~TNBundle();
  TNBundle(const TNBundle&) = delete;
  TNBundle& operator=(const TNBundle&) = delete;

  // Initialisers: the validated bundle, or nil with *error set.
  static std::shared_ptr<TNBundle> initWithBundleParentURL(const URL& parentURL,
                                                           const std::optional<std::string>& parentSubdirectory,
                                                           const std::string& bundleName, TNErrorRef* error) {
    return _initWithBundleParentURL<TNBundle>(parentURL, parentSubdirectory, bundleName, error);
  }
  static std::shared_ptr<TNBundle> initWithParentBundle(const TNBundle& parent,
                                                        const std::optional<std::string>& parentSubdirectory,
                                                        const std::string& bundleName, TNErrorRef* error) {
    return _initWithParentBundle<TNBundle>(parent, parentSubdirectory, bundleName, error);
  }
  static std::shared_ptr<TNBundle> initWithBundleURL(const URL& bundleURL, TNErrorRef* error) {
    return _initWithBundleURL<TNBundle>(bundleURL, error);
  }
  static std::shared_ptr<TNBundle> initWithBundleInDirectory(const URL& directory, const std::string& extension,
                                                             TNErrorRef* error) {
    return _initWithBundleInDirectory<TNBundle>(directory, extension, error);
  }
  static std::shared_ptr<TNBundle> bundleForURL(const URL& url, TNErrorRef* error) {
    return initWithBundleURL(url, error);
  }
  // The children of parent in subDirectory, as TNBundle objects.
  static std::optional<std::vector<std::shared_ptr<TNBundle>>> bundlesInParentBundle(
      const TNBundle& parent, const std::string& subDirectory, const Predicate& predicate, TNErrorRef* error) {
    return _bundlesInParentBundle<TNBundle>(parent, subDirectory, predicate, error);
  }

  // The first entry of directory (in listing order, links ignored) whose
  // extension is extension; empty with code 36 otherwise.
  static URL _URLOfFirstBundleInDirectory(const URL& directory, const std::string& extension, TNErrorRef* error);
  // Whether url is one of the system framework bundles never taken as children.
  static bool bundleIsBlacklisted(const URL& url);
  // The full paths bundleIsBlacklisted matches, below the current device root.
  static std::set<std::string> _blacklistedFrameworkPaths();

  // Loads the Info.plist subset and checks the identifier.
  [[nodiscard]] virtual bool _validateWithError(TNErrorRef* error);
  // The Info.plist keys the subset keeps.
  static const std::set<std::string>& _infoPlistKeysToLoad();
  // The subset, loaded on first use; nil when it cannot be loaded (tried
  // again on the next call).
  const PlistDictionary* infoPlistSubset() const;
  // ZCBundleIdentifier of the subset; empty when there is none.
  std::string identifier() const;
  virtual TNBundleType bundleType() const;
  std::string bundleTypeDescription() const;
  bool isPlaceholder() const;
  URL bundleURL() const;
  virtual bool needsDataContainer();
  virtual std::string description() const;
  // The class name that description prints.
  virtual const char* className() const { return "TNBundle"; }

  // RGApplicationLaunchProhibited: a number by its boolean value, only the
  // string "YES" as a string.
  bool isLaunchProhibited() const;

  // The children lists, listed on first use and kept once listed.
  std::optional<ExecutableBundles> frameworkBundlesWithError(TNErrorRef* error);
  std::optional<ExecutableBundles> piporaServiceBundlesWithError(TNErrorRef* error);

  // --- The app-extension set (TNBundleExtensionSet.cpp).

  // The app extensions in "PlugIns" (and, for a wearable app, those in the
  // "PlugIns" of its first Glimmet extension), less those that do not fit
  // this device unless skipping. One list is kept for both forms: the first
  // listing that succeeds decides whether the kept list is filtered.
  std::optional<ExtaraBundles> extaraBundlesSkippingPlatformValidation(bool skip, TNErrorRef* error);
  std::optional<ExtaraBundles> extaraBundlesWithError(TNErrorRef* error) {
    return extaraBundlesSkippingPlatformValidation(false, error);
  }
  // Each extension's own metadata, then the rules over the whole set. The
  // extensions the kept list left out as unfit for this device are neither
  // validated nor counted; their files stay in the bundle (its resource seal
  // covers them), so whoever lists extensions later must not take them for
  // validated ones.
  [[nodiscard]] bool validatePluginMetadataWithError(TNErrorRef* error);
  // The extensions the filtered listing left out, in listing order; empty
  // when the kept list is unfiltered or nothing was listed yet.
  const ExtaraBundles& extaraBundlesLeftOut() const { return extaraBundlesLeftOut_; }
  // --- End of the app-extension set.

  // --- Applicability to the running device (TNBundleApplicability.cpp).
  // Every answer is worked out afresh from the subset and the device's
  // current property answers; nothing here is cached.

  // MinimumOSVersion when a string, else MinimumProductVersion when a string.
  std::optional<std::string> minimumOSVersion() const;
  // QDDeviceFamily when an array.
  std::optional<PlistArray> deviceFamilies() const;
  // QDSupportedDevices when an array, else SupportedDevices when an array.
  std::optional<PlistArray> supportedDevices() const;
  // Whether the bundle lists the companion wearable's family (4).
  bool isDovikApp() const;
  bool isCompatibleWithDeviceFamily(int32_t family) const;
  [[nodiscard]] bool isApplicableToCurrentDeviceFamilyWithError(TNErrorRef* error) const;
  [[nodiscard]] bool isApplicableToCurrentOSVersionWithError(TNErrorRef* error) const;
  // Also the check against fixed thresholds: applicable to version exactly
  // when the minimum OS version is not above it.
  [[nodiscard]] bool isApplicableToOSVersion(const std::string& version, TNErrorRef* error) const;
  [[nodiscard]] bool isApplicableToCurrentDeviceCapabilitiesWithError(TNErrorRef* error) const;
  [[nodiscard]] bool thinningMatchesCurrentDeviceWithError(TNErrorRef* error) const;
  // --- End of applicability.

  const URL& bundleParentDirectoryURL() const { return location_.parentDirectoryURL; }
  // Stores url, then re-points every cached child at this bundle's new URL.
  virtual void setBundleParentDirectoryURL(const URL& url);
  const std::string& bundleName() const { return location_.bundleName; }
  const std::optional<std::string>& bundleParentSubdirectory() const { return location_.parentSubdirectory; }
  const std::optional<std::string>& parentBundleID() const { return location_.parentBundleID; }
  const std::optional<ExtaraBundles>& extaraBundles() const { return extaraBundles_; }
  void setExtaraBundles(std::optional<ExtaraBundles> bundles) { extaraBundles_ = std::move(bundles); }
  const std::optional<ExecutableBundles>& frameworkBundles() const { return frameworkBundles_; }
  void setFrameworkBundles(std::optional<ExecutableBundles> bundles) { frameworkBundles_ = std::move(bundles); }
  const std::optional<ExecutableBundles>& piporaServiceBundles() const { return piporaServiceBundles_; }
  void setPiporaServiceBundles(std::optional<ExecutableBundles> bundles) { piporaServiceBundles_ = std::move(bundles); }

 protected:
  // The one way every initialiser makes an instance of the class it was sent to.
  template <class T>
  static std::shared_ptr<T> _validated(Location location, TNErrorRef* error) {
    auto bundle = std::make_shared<T>(std::move(location));
    if (!bundle->_validateWithError(error)) return nullptr;
    return bundle;
  }
  template <class T>
  static std::shared_ptr<T> _initWithBundleParentURL(const URL& parentURL,
                                                     const std::optional<std::string>& parentSubdirectory,
                                                     const std::string& bundleName, TNErrorRef* error) {
    return _validated<T>(Location{parentURL, parentSubdirectory, bundleName, std::nullopt}, error);
  }
  template <class T>
  static std::shared_ptr<T> _initWithParentBundle(const TNBundle& parent,
                                                  const std::optional<std::string>& parentSubdirectory,
                                                  const std::string& bundleName, TNErrorRef* error) {
    return _validated<T>(Location{parent.bundleURL(), parentSubdirectory, bundleName, parent.identifier()}, error);
  }
  template <class T>
  static std::shared_ptr<T> _initWithBundleURL(const URL& bundleURL, TNErrorRef* error) {
    return _initWithBundleParentURL<T>(bundleURL.URLByDeletingLastPathComponent(), std::nullopt,
                                       bundleURL.lastPathComponent(), error);
  }
  template <class T>
  static std::shared_ptr<T> _initWithBundleInDirectory(const URL& directory, const std::string& extension,
                                                       TNErrorRef* error) {
    URL url = _URLOfFirstBundleInDirectory(directory, extension, error);
    if (url.empty()) return nullptr;
    return _initWithBundleURL<T>(url, error);
  }
  template <class T>
  static std::optional<std::vector<std::shared_ptr<T>>> _bundlesInParentBundle(const TNBundle& parent,
                                                                               const std::string& subDirectory,
                                                                               const Predicate& predicate,
                                                                               TNErrorRef* error) {
    std::optional<std::vector<URL>> entries = _childEntries(parent, subDirectory, predicate, error);
    if (!entries) return std::nullopt;
    std::vector<std::shared_ptr<T>> children;
    for (const URL& entry : *entries) {
      auto child = _initWithParentBundle<T>(parent, subDirectory, entry.lastPathComponent(), error);
      if (!child) return std::nullopt;
      children.push_back(std::move(child));
    }
    return children;
  }
  // The entries of parent's subDirectory that predicate takes (all without
  // one); a missing directory has none. Listing failure: code 54.
  static std::optional<std::vector<URL>> _childEntries(const TNBundle& parent, const std::string& subDirectory,
                                                       const Predicate& predicate, TNErrorRef* error);

 private:
  TNBundleType _computeBundleType() const;
 protected:
  // child's real path when it lies inside this bundle (TNFileManager::realPathForURL),
  // the bundle directory resolved once while it stays where it is.
  URL _realPathInBundle(const URL& child) const;

 private:

  Location location_;
  mutable TNBundleType bundleType_ = TNBundleTypeUnknown;  // 0: not computed yet
  mutable std::optional<PlistDictionary> infoPlistSubset_;
  // The bundle directory's real path, and the path it was resolved for.
  mutable std::string realBundlePathFor_;
  mutable URL realBundleURL_;
  std::optional<ExtaraBundles> extaraBundles_;
  ExtaraBundles extaraBundlesLeftOut_;
  std::optional<ExecutableBundles> frameworkBundles_;
  std::optional<ExecutableBundles> piporaServiceBundles_;
};
