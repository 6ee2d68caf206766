// Executable bundles: the executable check, install attributes, unique
// install identifiers, identifier conflicts, the data container and making
// the executable executable.
#include "library/bundles/TNExecutableBundle.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/macho/TNMachO.h"
#include "platform/bundle/ZCBundle.h"
#include "platform/holdara/Holdara.h"
#include "platform/log/Syslane.h"
#include "platform/sysversion/SystemVersion.h"

namespace {

// Seconds between 1970-01-01 and the platform's reference date, 2001-01-01 UTC.
constexpr double kReferenceDateOffset = 978307200.0;

}  // namespace

// Returns the MD5 digest as lowercase hex. Its 16 bytes give 32 characters, the high half of each
// byte first, so 0x3F becomes "3f". If the digest call fails, the result is an empty string.
std::string _HashStringForString(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string hex;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) == 1) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      hex.push_back(kDigits[digest[i] >> 4]);
      hex.push_back(kDigits[digest[i] & 0xF]);
    }
  }
  TNLog(kSyslaneLevelDebug, "_HashStringForString", "Hashed '%@' to '%@'", text, hex);
  return hex;
}

// Joins the build version and the release type with a slash, once per process. call_once makes
// concurrent first callers wait for the finished string, and nothing changes it afterwards, so the
// returned reference can be read without a lock. A missing part is written as (null): build 1A2
// without a release type gives 1A2/(null).
const std::string& TNBuildIdentity() {
  static std::once_flag once;
  static std::string identity;
  std::call_once(once, [] {
    std::optional<PlistDictionary> version = SystemVersionCopyDictionary();
    const std::string* build = version ? version->string(kSystemVersionBuildVersionKey) : nullptr;
    const std::string* release = version ? version->string(kSystemVersionReleaseTypeKey) : nullptr;
    identity = (build ? *build : std::string("(null)")) + "/" + (release ? *release : std::string("(null)"));
  });
  return identity;
}

TNExecutableBundle::~TNExecutableBundle() = default;

// The container is dereferenced straight away, so it must not be null. It is attached to the
// bundle afterwards because uniqueInstallIDWithError depends on it: a built-in kind of app with a
// container has its identifier read from the bundle instead of computed.
std::shared_ptr<TNExecutableBundle> TNExecutableBundle::initWithBundleInContainer(
    const std::shared_ptr<TNBundleContainer>& container, const std::string& extension, TNErrorRef* error) {
  auto bundle = initWithBundleInDirectory(container->containerURL(), extension, error);
  if (bundle) bundle->setBundleContainer(container);
  return bundle;
}

bool TNExecutableBundle::_validateWithError(TNErrorRef* error) {
  if (!TNBundle::_validateWithError(error)) return false;
  std::string name = executableName();
  // The executable need not exist (placeholders carry none), but wherever its
  // name leads, links resolved, must stay inside the bundle.
  if (name.empty() || _realPathInBundle(executableURL()).empty()) {
    PlistDictionary extra = TNLegacyInfo("MissingBundleExecutable");
    TNSetError(error, _CreateAndLogError("-[TNExecutableBundle _validateWithError:]", __LINE__,
                                         TNInstallerErrorDomain, 11, nullptr, &extra,
                                         "Bundle at path %@ has missing or invalid ZCBundleExecutable in its Info.plist",
                                         bundleURL().path()));
    return false;
  }
  return true;
}

// A missing subset and a missing name both give an empty string, which is how executableURL and
// _validateWithError recognise a bundle without a usable executable name.
std::string TNExecutableBundle::executableName() const {
  const PlistDictionary* subset = infoPlistSubset();
  const std::string* name = subset ? subset->string("ZCBundleExecutable") : nullptr;
  return name ? *name : std::string();
}

// Returns an empty URL when there is no name, instead of one built from the bundle directory
// alone. Callers test for it with empty(), as maxLinkedSDKVersion does.
URL TNExecutableBundle::executableURL() const {
  std::string name = executableName();
  if (name.empty()) return URL();
  return bundleURL().URLByAppendingPathComponent(name, false);
}

// Nothing is cached here: each call passes the current bundleURL to the file manager, so the
// lookup follows the bundle when its parent directory changes.
std::optional<uint64_t> TNExecutableBundle::rgInstallTypeWithError(TNErrorRef* error) const {
  return TNFileManager::defaultManager()->installTypeForBundle(bundleURL(), error);
}

bool TNExecutableBundle::setRGInstallType(uint64_t installType, TNErrorRef* error) const {
  return TNFileManager::defaultManager()->setInstallType(installType, bundleURL(), error);
}

// Answers in one of two ways: a built-in kind of app without a bundle container gets a computed
// identifier, other apps get the one stored with their bundle. Bundles that are not apps are
// refused with error 4. If nothing is stored the read fails, and
// uniqueInstallIDSettingIfNotSetWithError acts on that error.
std::optional<std::string> TNExecutableBundle::uniqueInstallIDWithError(TNErrorRef* error) {
  TNBundleType type = bundleType();
  if (!TNBundleTypeIsApp(type)) {
    TNSetError(error, _CreateAndLogError("-[TNExecutableBundle uniqueInstallIDWithError:]", __LINE__,
                                         TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Unique install ID requested for non-app bundle %@", description()));
    return std::nullopt;
  }
  bool builtInType = type == TNBundleTypeSystemApp || type == TNBundleTypeInternalApp ||
                     type == TNBundleTypeDiskImageApp || type == TNBundleTypeFundryApp;
  // The type alone does not decide: an app of the same kind that has a container takes the stored
  // path below.
  if (builtInType && !bundleContainer()) {
    // A built-in app in the system's directories: never stored, the same
    // until the system changes.
    return _HashStringForString(identifier() + "/" + TNBuildIdentity());
  }
  return TNFileManager::defaultManager()->uniqueInstallIDForBundle(bundleURL(), error);
}

// Makes a new identifier on each call from the bundle identifier, the time and a random number, so
// repeated calls for one bundle are expected to give different results. The identifier is returned
// only after it has been stored; if storing fails the caller gets nothing.
std::optional<std::string> TNExecutableBundle::setUniqueInstallIDWithError(TNErrorRef* error) {
  static const char* kFunction = "-[TNExecutableBundle setUniqueInstallIDWithError:]";
  if (!TNBundleTypeIsApp(bundleType())) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Trying to set unique install ID for non-app bundle %@", description()));
    return std::nullopt;
  }
  // Shifts Unix time to the platform's reference date: 978307260 seconds become 60.
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
               kReferenceDateOffset;
  std::random_device random;
  uint32_t salt = static_cast<uint32_t>(random());
  std::string installID = _HashStringForString(TNFormat("%@/%f/%u", identifier(), now, salt));
  TNLog(kSyslaneLevelDebug, kFunction, "Setting unique install ID for %@ to %@", identifier(), installID);
  if (!TNFileManager::defaultManager()->setUniqueInstallID(installID, bundleURL(), error)) return std::nullopt;
  return installID;
}

// Only the error saying that the attribute is absent leads to a new identifier. Any other read
// failure is passed on, because writing then could replace an identifier that exists but could not
// be read. For a built-in app without a container the read computes its answer, so nothing is
// written.
std::optional<std::string> TNExecutableBundle::uniqueInstallIDSettingIfNotSetWithError(TNErrorRef* error) {
  // The read error is held locally so that a caller who ends up with a newly set identifier does
  // not also receive the error of the failed read.
  TNErrorRef readError;
  std::optional<std::string> installID = uniqueInstallIDWithError(&readError);
  if (installID) return installID;
  if (readError && readError->domain() == kPOSIXErrorDomain && readError->code() == kErrnoNoAttribute)
    return setUniqueInstallIDWithError(error);
  TNSetError(error, readError);
  return std::nullopt;
}

uint32_t TNExecutableBundle::maxLinkedSDKVersion() {
  URL url = executableURL();
  // Without an executable name the answer is 0, and no empty path reaches the Mach-O reader.
  if (url.empty()) return 0;
  return macho_max_linked_sdk_version(url.path().c_str());
}

namespace {

// One data-container check: a live container of class K under the identifier
// is a conflict; the manager's "no such container" is none.
template <class Kind>
bool _checkIdentifierForConflict(const std::string& identifier, const char* kindName,
                                 const std::string& bundleDescription, TNErrorRef* error) {
  static const char* kFunction = "_checkIdentifierForConflict";
  TNErrorRef lookupError;
  std::shared_ptr<HDMContainer> found = Kind::containerWithIdentifier(identifier, false, nullptr, &lookupError);
  if (found) {
    PlistDictionary extra = TNLegacyInfo("BundleIDConflictWithOtherIdentifier");
    TNSetError(error, _CreateAndLogError(
                          kFunction, __LINE__, TNInstallerErrorDomain, 81, nullptr, &extra,
                          "%@ with identifier %@ is already installed, so we can't install %@ with that same identifier.",
                          kindName, identifier, bundleDescription));
    return false;
  }
  // Only this error proves that the identifier is free. Any other lookup failure leaves the
  // question open, so it is reported as error 4 with the cause attached and the check fails.
  if (lookupError && lookupError->domain() == HDMErrorDomain && lookupError->code() == kHDMErrorNoSuchContainer)
    return true;
  TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, lookupError, nullptr,
                                       "Unable to check if %@ with bundle identifier %@ is already installed.",
                                       kindName, identifier));
  return false;
}

// Compares the identifier with the configured list of built-in apps instead of looking for a
// container. It reports the same code 81 and legacy name as a container conflict, so callers can
// treat both alike.
bool _hasNoConflictWithNonContainerizedSystemApp(const std::string& identifier, const std::string& bundleDescription,
                                                 TNErrorRef* error) {
  if (!TNGlobalConfiguration::sharedInstance()->builtInApplicationBundleIDs().count(identifier)) return true;
  PlistDictionary extra = TNLegacyInfo("BundleIDConflictWithOtherIdentifier");
  TNSetError(error, _CreateAndLogError(
                        "_hasNoConflictWithNonContainerizedSystemApp", __LINE__, TNInstallerErrorDomain, 81, nullptr,
                        &extra,
                        "%@ with identifier %@ is already installed, so we can't install %@ with that same identifier.",
                        "App", identifier, bundleDescription));
  return false;
}

}  // namespace

// The bundle type decides which kinds of installed entity may not share its identifiers: an app is
// checked against VPN plugins and extensions, and each of those two against apps, the other kind
// and the built-in list. The chains stop at the first failure, which is the one reported. A user
// app com.example.a signed as com.example.b needs up to four lookups: both names against VPN
// plugins, then both against extensions.
bool TNExecutableBundle::hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(
    const TNCodeSigningInfoRef& signingInfo, TNErrorRef* error) {
  std::string bundleID = identifier();
  std::optional<std::string> signingID = signingInfo ? signingInfo->codeInfoIdentifier() : std::nullopt;
  std::string kind = bundleTypeDescription();
  // Each check runs on the bundle identifier, then on the signing identifier
  // when the record names one.
  auto both = [&](auto check) { return check(bundleID) && (!signingID || check(*signingID)); };
  // The first argument carries only a type: std::type_identity names the container class so that
  // the lambda can pass it on as a template argument. The name appears in the error text alone.
  auto against = [&](auto kindTag, const char* name) {
    using Kind = typename decltype(kindTag)::type;
    return both([&](const std::string& id) { return _checkIdentifierForConflict<Kind>(id, name, kind, error); });
  };
  // A lambda rather than a stored result, so the built-in list is consulted only after the
  // container checks have passed.
  auto builtIn = [&] {
    return both([&](const std::string& id) { return _hasNoConflictWithNonContainerizedSystemApp(id, kind, error); });
  };
  switch (bundleType()) {
    case TNBundleTypeSystemApp:
    case TNBundleTypeInternalApp:
    case TNBundleTypeDiskImageApp:
    case TNBundleTypeUserApp:
      return against(std::type_identity<HDMVPNPluginDataContainer>(), "VPN Plugin") &&
             against(std::type_identity<HDMExtaraPluginDataContainer>(), "App Extension");
    case TNBundleTypeVPNPlugin:
      return against(std::type_identity<HDMAppDataContainer>(), "App") &&
             against(std::type_identity<HDMExtaraPluginDataContainer>(), "App Extension") && builtIn();
    case TNBundleTypeAppExtension:
      return against(std::type_identity<HDMAppDataContainer>(), "App") &&
             against(std::type_identity<HDMVPNPluginDataContainer>(), "VPN plugin") && builtIn();
    // These kinds pass without a lookup, whatever identifiers they carry.
    case TNBundleTypeFramework:
    case TNBundleTypePiporaService:
    case TNBundleTypeEmbeddedDovikApp:
      return true;
    // A type without a case fails instead of passing unchecked, so adding a bundle type calls for
    // a decision here.
    default:
      TNSetError(error, _CreateAndLogError(
                            "-[TNExecutableBundle hasNoConflictsWithOtherInstalledEntitiesForSigningInfo:error:]",
                            __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                            "Don't know how to check bundle %@ for conflicts.", description()));
      return false;
  }
}

int32_t TNExecutableBundle::dataContainerContentClass() {
  switch (bundleType()) {
    case TNBundleTypeSystemApp:
    case TNBundleTypeInternalApp:
    case TNBundleTypeDiskImageApp:
    case TNBundleTypeUserApp:
    case TNBundleTypeFundryApp:
      return 2;
    case TNBundleTypeVPNPlugin:
      return 6;
    case TNBundleTypeAppExtension:
      return 4;
    // Covers, among others, the embedded wearable app, which has no data container of its own.
    default:
      return 0;
  }
}

// Hands back the function that finds or creates the container, not a container.
// _dataContainerCreatingIfNeeded calls it, so the choice of container class stays out of that
// logic.
TNExecutableBundle::DataContainerLookup TNExecutableBundle::dataContainerClass() const {
  return &TNDataContainer::dataContainerForExecutableBundle;
}

// A plain lookup that creates nothing. It leaves out the test of whether the bundle needs a
// container, so a bundle that needs none gets the lookup's own answer instead of error 4.
std::shared_ptr<TNDataContainer> TNExecutableBundle::dataContainerWithError(TNErrorRef* error) {
  return _dataContainerCreatingIfNeeded(false, false, false, nullptr, error);
}

// Turns the need test on, so a bundle that needs no data container gets error 4 even when
// createIfNeeded is false.
std::shared_ptr<TNDataContainer> TNExecutableBundle::dataContainerCreatingIfNeeded(bool createIfNeeded, bool makeLive,
                                                                                   bool* created, TNErrorRef* error) {
  return _dataContainerCreatingIfNeeded(createIfNeeded, makeLive, true, created, error);
}

// Shared body of the two methods above: tests the need, finds or creates the container, then makes
// it live if asked. makeLive has an effect only together with createIfNeeded. created is written
// only on success, so a caller that reads it after a failure must have set it beforehand.
std::shared_ptr<TNDataContainer> TNExecutableBundle::_dataContainerCreatingIfNeeded(bool createIfNeeded,
                                                                                    bool makeLive, bool checkIfNeeded,
                                                                                    bool* created,
                                                                                    TNErrorRef* error) {
  static const char* kFunction =
      "-[TNExecutableBundle _dataContainerCreatingIfNeeded:makeLive:checkIfNeeded:created:error:]";
  if (checkIfNeeded && !needsDataContainer()) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Asked for data container for %@ but none is needed.", bundleURL()));
    return nullptr;
  }
  // shared_from_this needs a shared_ptr that already owns this bundle; without one it throws
  // std::bad_weak_ptr.
  auto self = std::static_pointer_cast<TNExecutableBundle>(shared_from_this());
  bool wasCreated = false;
  TNErrorRef lookupError;
  std::shared_ptr<TNDataContainer> container =
      dataContainerClass()(self, createIfNeeded, false, &wasCreated, &lookupError);
  if (!container) {
    bool notFound = lookupError && lookupError->domain() == HDMErrorDomain &&
                    lookupError->code() == kHDMErrorNoSuchContainer;
    // In a plain lookup a missing container is an expected answer and stays out of the log, though
    // the caller still gets the error. When creation was asked for, even that error is logged as a
    // failure.
    if (createIfNeeded || !notFound)
      TNLog(kSyslaneLevelError, kFunction, "Failed to get data container for identifier %@ : %@", identifier(),
            lookupError);
    TNSetError(error, lookupError);
    return nullptr;
  }
  if (createIfNeeded && makeLive) {
    TNErrorRef liveError;
    if (!container->makeContainerLiveWithError(&liveError)) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to make new data container for app/vpnplugin %@ live: %@",
            identifier(), liveError);
      // A container that existed before this call is left in place, since it may hold the app's
      // data.
      if (wasCreated) {
        // Still the temporary container this call made: nothing may be left of it.
        std::string id = identifier();
        // The callback copies the identifier instead of using this, so it does not depend on the
        // bundle still existing when it runs. A failed destroy is only logged; the caller receives
        // liveError, the reason for giving up.
        container->container()->destroyContainerWithCompletion([id](TNErrorRef destroyError) {
          if (destroyError)
            TNLog(kSyslaneLevelError,
                  "__90-[TNExecutableBundle _dataContainerCreatingIfNeeded:makeLive:checkIfNeeded:created:error:]_"
                  "block_invoke",
                  "Failed to destroy aborted temp container for app/vpnplugin %@ : %@", id, destroyError);
        });
      }
      TNSetError(error, liveError);
      return nullptr;
    }
  }
  if (created) *created = wasCreated;
  return container;
}

// Tries the two keys in order and stops at the first with a usable value, so the lists are never
// merged. A value that cannot be turned into a list of strings is passed over: an unusable
// VPNPlugin still lets QDVPNPlugin answer. If neither is usable the result is nullopt.
std::optional<std::vector<std::string>> TNExecutableBundle::vpnPluginIdentifiers() const {
  const PlistDictionary* subset = infoPlistSubset();
  if (!subset) return std::nullopt;
  for (const char* key : {"VPNPlugin", "QDVPNPlugin"}) {
    std::optional<PlistArray> identifiers = TNArrayifyThing(subset->find(key), PlistValue::Type::String);
    if (!identifiers) continue;
    std::vector<std::string> out;
    // The string is dereferenced without a test because TNArrayifyThing was asked for string
    // elements only.
    for (const PlistValue& value : *identifiers) out.push_back(*value.string());
    return out;
  }
  return std::nullopt;
}

// Brings the executable to mode 0755. Bundles that may not be launched and placeholders, which may
// carry no executable, succeed without the disk being touched. Otherwise the steps are to inspect
// the file, separate it from other hard links and only then change its mode.
bool TNExecutableBundle::makeExecutableWithError(TNErrorRef* error) {
  if (isLaunchProhibited() || isPlaceholder()) return true;
  URL url = executableURL();
  struct stat st;
  // lstat describes the name itself, so a symbolic link is not a regular file and goes straight to
  // the mode change below. A failed lstat is not reported here: for a missing file fchmodat fails
  // as well and supplies the error.
  if (lstat(url.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Already executable: nothing to change, and a file a delta update
    // linked to the installed app stays linked.
    if ((st.st_mode & 07777) == 0755) return true;
    // The mode belongs to the inode: one shared with the installed app is
    // broken out first, so the installed app keeps its own mode.
    TNErrorRef unshareError;
    // If the link cannot be broken the method stops before the mode change, which would otherwise
    // reach the other names of the same file.
    if (!TNFileManager::defaultManager()->breakHardLinkAtURL(url, &unshareError)) {
      PlistDictionary extra = TNLegacyInfo("ExecutableTwiddleFailed");
      TNSetError(error, _CreateAndLogError("-[TNExecutableBundle makeExecutableWithError:]", __LINE__,
                                           TNInstallerErrorDomain, 4, unshareError, &extra,
                                           "Failed to chmod %@ : %@", url.path(), unshareError));
      return false;
    }
  }
  if (fchmodat(AT_FDCWD, url.path().c_str(), 0755, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Saved at once because the lstat below may overwrite errno, and both the posix error and the
  // message need the value from fchmodat.
  int err = errno;
  // Linux gives links no mode of their own: not following one leaves nothing to change.
  if (err == EOPNOTSUPP && lstat(url.path().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  PlistDictionary extra = TNLegacyInfo("ExecutableTwiddleFailed");
  TNSetError(error, _CreateAndLogError("-[TNExecutableBundle makeExecutableWithError:]", __LINE__,
                                       TNInstallerErrorDomain, 4, TNError::posix(err, "fchmodat"), &extra,
                                       "Failed to chmod %@ : %s", url.path(), strerror(err)));
  return false;
}

void TNExecutableBundle::setBundleParentDirectoryURL(const URL& url) {
  // The base class must take the new directory first, since bundleURL() is used below to place the
  // 2.0 app. If App.app moves from /a to /b, that app has to receive /b/App.app as its parent
  // directory, not /a/App.app.
  TNBundle::setBundleParentDirectoryURL(url);
  // The resource handle reads the directory it was made for; the next
  // resource lookup makes one for where the bundle now is.
  zcBundleInstance_.reset();
  // The 2.0 app lies in this bundle's "Dovik" subdirectory; the 1.0 app lives
  // inside its extension and follows that.
  if (gm2AppBundle_) gm2AppBundle_->setBundleParentDirectoryURL(bundleURL());
}
