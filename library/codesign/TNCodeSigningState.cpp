// The code-signing state machine of an executable bundle, its cache reads
// and pushes, internal validation and the data-container decision.
#include "library/codesign/TNCodeSigningState.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "library/codesign/TNCodeSigningVerifier.h"
#include "library/base/TNEntitlements.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/holdara/Holdara.h"
#include "platform/log/Syslane.h"

namespace {

// Decides which code-signing record an executable bundle has and keeps the outcome in a small
// state machine. A lookup first answers from a final state, then tries the container manager's
// cache, then treats a placeholder or runs the verifier, and last compares the signing identifier
// with the bundle's. The update step writes the record and its code-directory hash back to the
// cache, and the cache read accepts a record when that hash matches the executable on disk. The
// record's entitlements then help to decide whether a data container is needed.
constexpr const char* kInfoFunction =
    "-[TNExecutableBundle codeSigningInfoByValidatingResources:performingOnlineAuthorization:"
    "ignoringCachedSigningInfo:error:]";
constexpr const char* kFromHDMFunction = "-[TNExecutableBundle _codeSigningInfoFromHDM]";
constexpr const char* kUpdateFunction = "-[TNExecutableBundle updateHDMWithCodeSigningInfoWithError:]";
constexpr const char* kNeedsContainerFunction = "-[TNExecutableBundle needsDataContainer]";

// Bundle types, in the bundle model's numbering.
enum : uint8_t {
  kSystemApp = 1,
  kInternalApp = 2,
  kDiskImageApp = 3,
  kUserApp = 4,
  kFundryApp = 5,
  kVPNPlugin = 6,
  // Upper end of the range that usesCache tests; a renumbering here changes which bundles are
  // cached.
  kAppExtension = 7,
  kFramework = 8,
  kServiceBundle = 9,
  kEmbeddedWearableApp = 10,
};

// Relies on the numbering above: types 1 to 7 are cached, while frameworks (8), service bundles
// (9), embedded wearable apps (10) and an unset 0 are not.
bool usesCache(uint8_t type) { return type >= kSystemApp && type <= kAppExtension; }

// Strips repeated slashes too, but keeps a lone root: "/a/b//" becomes "/a/b" and "/" stays "/".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A textual comparison for a bundle that must sit directly in the directory; a parent one level
// deeper does not match.
bool samePath(const std::string& path, const URL& directory) {
  return withoutTrailingSlash(path) == withoutTrailingSlash(directory.path());
}

bool pathBeginsWith(const std::string& path, const URL& directory) { return TNPathIsInDirectory(path, directory.path()); }

// An empty list gives false, so with no directories configured nothing matches.
bool beginsWithAny(const std::string& path, const std::vector<URL>& directories) {
  for (const URL& d : directories)
    if (pathBeginsWith(path, d)) return true;
  return false;
}

// Uses the bundle's own identifier as the signing identifier, as there is no signature to read one
// from. The flags stand for validated by profile, by UPP, not ad-hoc signed, and validated by free
// profile.
TNCodeSigningInfoRef placeholderRecord(const TNCodeSigningSubject& bundle) {
  return TNCodeSigningInfo::initWithSignerIdentity(kTNUnsignedPlaceholderSigner, kTNUnsignedPlaceholderSigner,
                                                   bundle.identifier(), TNCopyPlaceholderEntitlements(bundle.bundleURL()),
                                                   true, true, false, true);
}

// Takes the execute bits off a mis-signed executable (never through a link).
// A file that shares its inode with an installed app's (a delta update links
// unchanged files) is broken out first; when that fails its mode is left
// alone, so the installed app keeps its own.
void removeExecutePermissions(const URL& executable) {
  // The link has to be broken before the mode changes: the mode belongs to the inode, so a chmod
  // on a shared one would also stop the installed app's executable from running.
  TNErrorRef unshareError;
  if (!TNFileManager::defaultManager()->breakHardLinkAtURL(executable, &unshareError)) {
    TNLog(kSyslaneLevelError, kInfoFunction, "Failed to remove execute permissions from bundle executable at %s : %@",
          executable.path().c_str(), unshareError);
    return;
  }
  // 0644 clears all three execute bits and leaves the file readable. A failure here is logged and
  // goes no further, since the caller is already reporting the identifier mismatch.
  if (fchmodat(AT_FDCWD, executable.path().c_str(), 0644, AT_SYMLINK_NOFOLLOW) == 0) return;
  // Saved at once, because the calls made for logging may overwrite errno.
  int err = errno;
  TNLog(kSyslaneLevelError, kInfoFunction, "Failed to remove execute permissions from bundle executable at %s : %s",
        executable.path().c_str(), strerror(err));
}

}  // namespace

TNCodeSigningInfoRef TNCodeSigningState::codeSigningInfoByValidatingResources(TNCodeSigningSubject& bundle,
                                                                             bool validateResources,
                                                                             bool performOnlineAuthorization,
                                                                             bool ignoringCachedSigningInfo,
                                                                             TNErrorRef* error) {
  switch (state_) {
    case TNCodeSignatureVerificationStatePlaceholder:
    case TNCodeSignatureVerificationStateVerified:
      TNLog(kSyslaneLevelDebug, kInfoFunction, "Returning previously obtained code signing info for %@",
            bundle.identifier());
      return codeSigningInfo_;
    case TNCodeSignatureVerificationStateFailed:
    case TNCodeSignatureVerificationStateIdentifierMismatch:
      TNSetError(error, codeSigningInfoError_);
      return nullptr;
    default:
      break;
  }

  if (!ignoringCachedSigningInfo) {
    PlistData cdHash;
    if (TNCodeSigningInfoRef cached = _codeSigningInfoFromHDM(bundle, &cdHash)) {
      codeSigningInfo_ = cached;
      codeDirectoryHash_ = std::move(cdHash);
      state_ = TNCodeSignatureVerificationStateFromCache;
      TNLog(kSyslaneLevelDebug, kInfoFunction, "Returning cached code signing info for %@", bundle.identifier());
      return cached;
    }
  }

  const bool internal = _useInternalValidation(bundle);
  TNLog(kSyslaneLevelDebug, kInfoFunction,
        internal ? "Using internal validation for %@" : "NOT using internal validation for %@", bundle.identifier());

  if (internal && bundle.bundleType() == kFramework &&
      TNFileManager::defaultManager()->itemDoesNotExistAtURL(bundle.executableURL())) {
    state_ = TNCodeSignatureVerificationStateMissingFrameworkExecutable;
    TNSetError(error, _CreateError(kInfoFunction, __LINE__, TNInstallerErrorDomain, 71, nullptr, nullptr,
                                   "Built in framework is expectedly missing its bundle executable."));
    return nullptr;
  }

  if (bundle.isPlaceholder()) {
    state_ = TNCodeSignatureVerificationStatePlaceholder;
    codeSigningInfo_ = placeholderRecord(bundle);
    codeDirectoryHash_.clear();
    return codeSigningInfo_;
  }

  std::shared_ptr<TNCodeSigningVerifier> verifier =
      TNCodeSigningVerifier::codeSigningVerifierForBundleAtURL(bundle.bundleURL(), bundle.description());
  if (!verifier) {
    TNSetError(error, _CreateAndLogError(kInfoFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Failed to create verifier for executable %@", bundle.bundleURL()));
    return nullptr;
  }
  if (validateResources) verifier->setValidateResources(true);
  if (performOnlineAuthorization) verifier->setPerformOnlineAuthorization(true);
  verifier->setKnownFileDigests(knownFileDigests_);

  bool allowedByAdHocSwitch = false;
  if (internal) {
    verifier->setAllowAdhocSigning(true);
  } else if (PlistValue answer = SentiqCopyAnswer(kTNAdHocSignedCodeAllowedProperty);
             answer.isBoolean() && answer.boolValue()) {
    verifier->setAllowAdhocSigning(true);
    allowedByAdHocSwitch = true;
  } else if (SentiqGetBoolAnswer(kTNPossiblyAdHocSignedBinariesAllowedProperty)) {
    TNLog(kSyslaneLevelNotice, kInfoFunction, "Allowing possibly ad-hoc signed binary at path %@", bundle.bundleURL());
    verifier->setAllowAdhocSigning(true);
  }

  TNErrorRef validationError;
  if (!verifier->performValidationWithError(&validationError)) {
    state_ = TNCodeSignatureVerificationStateFailed;
    codeSigningInfoError_ = validationError;
    TNSetError(error, validationError);
    return nullptr;
  }

  TNCodeSigningInfoRef record = verifier->signingInfo();
  const std::string identifier = bundle.identifier();
  if (record && record->codeInfoIdentifier() == identifier) {
    state_ = TNCodeSignatureVerificationStateVerified;
    codeSigningInfo_ = record;
    codeDirectoryHash_ = verifier->codeDirectoryHash();
    if (allowedByAdHocSwitch && record->isAdHocSigned()) {
      TNLog(kSyslaneLevelNotice, kInfoFunction,
            "INTERNAL-ONLY BEHAVIOR: allowing bundle at %@ despite its ad-hoc signature. You must have proper "
            "boot-args set for this to be runnable.",
            bundle.bundleURL().path());
    }
    return record;
  }

  state_ = TNCodeSignatureVerificationStateIdentifierMismatch;
  PlistDictionary legacy = TNLegacyInfo("MismatchedBundleIDSigningIdentifier");
  std::optional<std::string> signingIdentifier = record ? record->codeInfoIdentifier() : std::nullopt;
  codeSigningInfoError_ =
      _CreateAndLogError(kInfoFunction, __LINE__, TNInstallerErrorDomain, 77, nullptr, &legacy,
                         "Code signing identifier (%@) does not match bundle identifier (%@) for %@",
                         signingIdentifier, identifier, bundle.bundleURL().path());
  removeExecutePermissions(bundle.executableURL());
  TNSetError(error, codeSigningInfoError_);
  return nullptr;
}

// The bundle type alone does not grant the built-in rules: the parent directory must also be the
// one that belongs to the type. User apps, VPN plugins, service bundles and embedded wearable apps
// get false wherever they are.
bool TNCodeSigningState::_useInternalValidation(const TNCodeSigningSubject& bundle) {
  auto config = TNGlobalConfiguration::sharedInstance();
  const std::string parent = bundle.bundleParentDirectoryURL().path();
  switch (bundle.bundleType()) {
    case kSystemApp:
      return samePath(parent, config->systemAppsDirectory());
    case kInternalApp:
      return samePath(parent, config->internalAppsDirectory());
    case kDiskImageApp:
      // Developer apps must lie directly in their directory, whereas the factory mount is accepted
      // at any depth.
      return samePath(parent, config->developerAppsDirectory()) ||
             pathBeginsWith(parent, config->factoryMountDirectory());
    case kFundryApp:
      return samePath(parent, config->fundryDirectory());
    case kAppExtension: {
      // An extension is nested inside its app or framework, so its parent lies somewhere below one
      // of these roots, and a directory test is used instead of an exact match.
      std::vector<URL> places = config->allFrameworksDirectories();
      for (const URL& d : {config->systemAppsDirectory(), config->fundryDirectory(), config->developerAppsDirectory(),
                           config->factoryMountDirectory(), config->internalAppsDirectory()})
        places.push_back(d);
      return beginsWithAny(parent, places);
    }
    case kFramework:
      return beginsWithAny(parent, config->allFrameworksDirectories());
    default:
      return false;
  }
}

TNCodeSigningInfoRef TNCodeSigningState::_codeSigningInfoFromHDM(const TNCodeSigningSubject& bundle,
                                                                PlistData* cdHash) {
  if (!usesCache(bundle.bundleType())) return nullptr;
  const std::string identifier = bundle.identifier();
  uint64_t code = 0;
  std::optional<PlistValue> stored = container_copy_code_signing_info_for_identifier(identifier.c_str(), &code);
  if (!stored) {
    if (code != kHDMErrorNoSuchContainer) {
      TNLog(kSyslaneLevelError, kFromHDMFunction, "Failed to get code signing info for %@: %llu", identifier,
            (unsigned long long)code);
    }
    return nullptr;
  }
  const PlistDictionary* dictionary = stored->dictionary();
  if (!dictionary) {
    TNLog(kSyslaneLevelError, kFromHDMFunction, "Got non-dictionary response from HDM: %@", *stored);
    return nullptr;
  }
  // The record holds only for the executable it was validated for.
  const PlistData* boundHash = dictionary->data(kTNCodeSigningInfoCodeDirectoryHashKey);
  std::vector<uint8_t> currentHash;
  if (!boundHash || boundHash->empty() ||
      !TNCodeSigningVerifier::copyCodeDirectoryHashOfFile(bundle.executableURL().path(), &currentHash) ||
      currentHash != *boundHash) {
    TNLog(kSyslaneLevelNotice, kFromHDMFunction,
          "Cached code signing info for %@ was not made for the executable at %@; not using it", identifier,
          bundle.executableURL().path());
    return nullptr;
  }
  TNCodeSigningInfoRef record = TNCodeSigningInfo::initWithDictionaryRepresentation(&*stored);
  if (record && cdHash) *cdHash = *boundHash;
  return record;
}

bool TNCodeSigningState::updateHDMWithCodeSigningInfoWithError(TNCodeSigningSubject& bundle,
                                                               TNErrorRef* error) const {
  // A record read from the cache is not written back, and a failed state has no valid record to
  // store. Skipping is reported as success so that callers need not know the state.
  if (state_ != TNCodeSignatureVerificationStatePlaceholder && state_ != TNCodeSignatureVerificationStateVerified) {
    TNLog(kSyslaneLevelError, kUpdateFunction, "Not pushing signing info to HDM because state was %lu",
          (unsigned long)state_);
    return true;
  }
  if (!usesCache(bundle.bundleType())) return true;
  const bool placeholder = state_ == TNCodeSignatureVerificationStatePlaceholder;
  PlistDictionary options;
  options.set(kTNHDMDataContainerClassKey, int64_t(bundle.dataContainerContentClass()));
  // Set for app extensions, which are the bundles that have an owning app.
  if (std::optional<std::string> parent = bundle.appExtensionParentBundleID()) options.set(kTNHDMParentBundleIDKey, *parent);
  if (placeholder) options.set(kTNHDMPlaceholderEntitlementsKey, true);
  PlistDictionary record = codeSigningInfo_ ? codeSigningInfo_->dictionaryRepresentation() : PlistDictionary{};
  // A placeholder has no hash, and an entry without one is turned down by _codeSigningInfoFromHDM,
  // so the entry does not pass for the identity of the real executable later.
  if (!codeDirectoryHash_.empty()) record.set(kTNCodeSigningInfoCodeDirectoryHashKey, codeDirectoryHash_);
  const std::string identifier = bundle.identifier();
  TNLog(kSyslaneLevelDebug, kUpdateFunction, "Updating HDM with signing info for %@ : %@; options %@", identifier,
        record, options);
  uint64_t result = container_set_code_signing_info_for_identifier(identifier.c_str(), record, options);
  if (result == kHDMStatusSuccess) return true;
  // The service's number is kept in an underlying error, beneath the installer's own code 110.
  TNErrorRef underlying = _CreateError(kUpdateFunction, __LINE__, HDMErrorDomain, int64_t(result), nullptr, nullptr,
                                       "container_set_code_signing_info_for_identifier returned %llu",
                                       (unsigned long long)result);
  TNSetError(error, _CreateAndLogError(kUpdateFunction, __LINE__, TNInstallerErrorDomain, 110, underlying, nullptr,
                                       "Failed to set code signing info with HDM for %@, isPlaceholder: %c",
                                       identifier, placeholder ? 'Y' : 'N'));
  return false;
}

// Passes no error pointer: a failed validation arrives at the next method as a null record, which
// it handles by bundle type.
bool TNCodeSigningState::needsDataContainer(TNCodeSigningSubject& bundle) {
  return needsDataContainerForRecord(bundle, codeSigningInfoByValidatingResources(bundle, false, false, false, nullptr));
}

// The order of the tests is the rule. With no record, a user app still gets true, as its type
// suffices, while a system app gets false with a log line, as its answer rests on entitlements
// that can't be read.
bool TNCodeSigningState::needsDataContainerForRecord(const TNCodeSigningSubject& bundle,
                                                     const TNCodeSigningInfoRef& record) {
  const uint8_t type = bundle.bundleType();
  if (type == kFramework || type == kServiceBundle || type == kEmbeddedWearableApp) return false;
  // Null both for a missing record and for a record without entitlements; the tests on record
  // below tell the two apart.
  const PlistDictionary* entitlements = record && record->entitlements() ? &*record->entitlements() : nullptr;
  // Comes before the type test, so a user app or extension can opt out through this entitlement.
  if (record && TNHasNoContainerEntitlement(entitlements)) return false;
  if (type == kUserApp || type == kVPNPlugin || type == kAppExtension) return true;
  if (!record) {
    TNLog(kSyslaneLevelError, kNeedsContainerFunction,
          "Code signature not verifiable so we don't have entitlements for this non-user app, which means we can't "
          "determine if it needs a container.");
    return false;
  }
  // These types get a container by asking for it in their entitlements; disk image apps fall
  // through to false.
  if (type == kSystemApp || type == kInternalApp || type == kFundryApp) return TNHasContainerRequiredEntitlement(entitlements);
  return false;
}
