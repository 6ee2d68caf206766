// The installer's object and the first half of its run: staging through the
// helper, inspection, extraction or move, the fix-ups of what arrived, the
// bundles of the package, their termination assertions and locks; and the
// clean-up that releases all of it.
#include "daemon/install/TNInstaller.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/install/TNKopraWrapper.h"
#include "daemon/service/TNClientConnection.h"
#include "daemon/service/TNDaemonStartup.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/installation_locks.h"
#include "library/containers/TNDataProtectionChangeOperation.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "platform/log/Syslane.h"
#include "platform/timebase/Timebase.h"

namespace {

constexpr const char* kRunFunction = "-[TNInstaller performInstallationWithError:]";
constexpr const char* kStagingFunction = "-[TNInstaller _takeOwnershipOfInstallableWithError:]";
constexpr const char* kSetupFunction = "-[TNInstaller _setupPackageStateWithError:]";
constexpr const char* kExtractFunction = "-[TNInstaller _extractPackageWithError:]";
constexpr const char* kDataProtectionBlockFunction = "__40-[TNInstaller _extractPackageWithError:]_block_invoke";
constexpr const char* kBundlesFunction = "-[TNInstaller _bundlesAtURL:error:]";

// Whether the item carries the incomplete-download mark: any value counts,
// however large; only a missing attribute counts as absent.
bool _HasIncompleteDownloadAttribute(const std::string& path) {
  char byte;
  std::string name = TNXattrName(kTNIncompleteExtractionAttributeName);
  if (lgetxattr(path.c_str(), name.c_str(), &byte, sizeof byte) >= 0) return true;
  int err = errno;
  if (err == ERANGE) return true;
  if (err != kErrnoNoAttribute)
    TNLog(kSyslaneLevelError, "_HasIncompleteDownloadAttribute",
          "Got unknown error from getxattr when checking for %s on %s : %s", kTNIncompleteExtractionAttributeName,
          path.c_str(), strerror(err));
  return false;
}

// Whether the file starts with the zip local-file-header signature. Only
// logs: the file goes to the archive copier either way.
bool _IsValidZipArchiveAccordingToKopra(const std::string& path) {
  static const char* kFunction = "_IsValidZipArchiveAccordingToKopra";
  static const unsigned char kSignature[4] = {0x50, 0x4B, 0x03, 0x04};
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to open %s : %s", path.c_str(), strerror(errno));
    return false;
  }
  unsigned char bytes[4] = {};
  ssize_t got;
  do {
    got = read(fd, bytes, sizeof bytes);
  } while (got < 0 && errno == EINTR);
  int err = errno;
  close(fd);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read %lu bytes (got %ld) from start of %s : %s",
          static_cast<unsigned long>(sizeof bytes), static_cast<long>(got), path.c_str(),
          got < 0 ? strerror(err) : strerror(0));
    return false;
  }
  if (memcmp(bytes, kSignature, sizeof bytes) != 0) {
    TNLog(kSyslaneLevelError, kFunction, "File starts with 0x%02hhx%02hhx%02hhx%02hhx; expected 0x%02hhx%02hhx%02hhx%02hhx",
          bytes[0], bytes[1], bytes[2], bytes[3], kSignature[0], kSignature[1], kSignature[2], kSignature[3]);
    return false;
  }
  return true;
}

PlistDictionary pathInfo(const std::string& path, const char* legacyName = nullptr) {
  PlistDictionary extra = legacyName ? TNLegacyInfo(legacyName) : PlistDictionary();
  extra.set(TNPathArgumentErrorKey, path);
  return extra;
}

}  // namespace

std::shared_ptr<TNInstaller> TNInstaller::installerForURL(const URL& url, const PlistDictionary& options,
                                                          const std::shared_ptr<TNClientConnection>& client) {
  return std::make_shared<TNInstaller>(url, options, client);
}

TNInstaller::TNInstaller(URL url, PlistDictionary options, std::shared_ptr<TNClientConnection> client)
    : installURL_(std::move(url)), options_(std::move(options)), client_(std::move(client)) {}

TNInstaller::~TNInstaller() {
  _unlockIdentifiers();
  _invalidateTerminationAssertions();
}

void TNInstaller::_fireCallbackWithStatus(const std::string& status, uint32_t percentComplete) {
  if (client_) client_->sendProgressWithStatus(status, percentComplete);
}

void TNInstaller::_fireCallbackWithStatus(const std::string& status) {
  if (client_) client_->sendProgressWithStatus(status);
}

TNProgressBlock TNInstaller::_progressBlockForInstallables() {
  std::weak_ptr<TNInstaller> weakSelf = weak_from_this();
  return [weakSelf](const std::string& status, uint32_t percentComplete) {
    if (std::shared_ptr<TNInstaller> installer = weakSelf.lock())
      installer->_fireCallbackWithStatus(status, percentComplete);
  };
}

bool TNInstaller::_takeOwnershipOfInstallableWithError(TNErrorRef* error) {
  // The client's user id comes from the kernel, through the client's
  // connection; without it the helper is not asked at all.
  std::shared_ptr<KEPiporaConnection> peer = client_ ? client_->piporaConnection() : nullptr;
  TNErrorRef helperError;
  URL staged;
  if (peer) {
    if (std::shared_ptr<TNHelperServiceClient> helper = TNHelperServiceClient::init())
      staged = helper->stageItemAtURL(installURL_, peer->effectiveUserIdentifier(), &helperError);
  }
  if (!staged.empty()) {
    installURL_ = staged;
    packageName_ = staged.lastPathComponent();
    // From here on the per-install directory is the daemon's to remove.
    stagingRoot_ = URL::fileURL(staged.URLByDeletingLastPathComponent().path(), true);
    TNLog(kSyslaneLevelDebug, kRunFunction, "self.installURL after ownership change = %@", installURL_.path());
    return true;
  }
  if (helperError && helperError->domain() == TNInstallerErrorDomain) {
    TNLog(kSyslaneLevelError, kStagingFunction, "Helper returned error %@", helperError);
    TNSetError(error, helperError);
    return false;
  }
  TNSetError(error, _CreateAndLogError(kStagingFunction, __LINE__, TNInstallerErrorDomain, 103, helperError, nullptr,
                                       "Failed to transfer ownership of path %@ to tavrind : %@", installURL_.path(),
                                       helperError));
  return false;
}

bool TNInstaller::_setupPackageStateWithError(TNErrorRef* error) {
  const std::string path = installURL_.path();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    int err = errno;
    PlistDictionary extra = pathInfo(path);
    TNSetError(error, _CreateAndLogError(kSetupFunction, __LINE__, TNInstallerErrorDomain, 3, TNError::posix(err),
                                         &extra, "Can't stat %s: %s", path.c_str(), strerror(err)));
    return false;
  }
  if (_HasIncompleteDownloadAttribute(path)) {
    PlistDictionary extra = pathInfo(path, "PackageInspectionFailed");
    TNSetError(error, _CreateAndLogError(kSetupFunction, __LINE__, TNInstallerErrorDomain, 3, nullptr, &extra,
                                         "Archive we've been requested to install at %s is an incomplete download.",
                                         path.c_str()));
    return false;
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: {
      packageFormat_ = TNPackageFormatPayloadDirectory;
      struct stat payload {};
      if (lstat((path + "/Payload").c_str(), &payload) != 0 && errno == ENOENT)
        packageFormat_ = TNPackageFormatBundleDirectory;
      break;
    }
    case S_IFREG:
      if (st.st_size == 0) {
        PlistDictionary extra = pathInfo(path, "PackageExtractionFailed");
        TNSetError(error, _CreateAndLogError(kSetupFunction, __LINE__, TNInstallerErrorDomain, 3, nullptr, &extra,
                                             "Archive we've been requested to install at %s is 0 bytes. That can't "
                                             "be a valid vpk.",
                                             path.c_str()));
        return false;
      }
      if (!_IsValidZipArchiveAccordingToKopra(path))
        TNLog(kSyslaneLevelError, kSetupFunction, "Archive at %s doesn't appear to be a zip archive", path.c_str());
      packageFormat_ = TNPackageFormatZipArchive;
      break;
    default: {
      PlistDictionary extra = pathInfo(path);
      TNSetError(error, _CreateAndLogError(kSetupFunction, __LINE__, TNInstallerErrorDomain, 3, nullptr, &extra,
                                           "Unrecognized package file type 0%o", static_cast<unsigned>(st.st_mode)));
      return false;
    }
  }
  if (TNGlobalConfiguration::sharedInstance()->stagingRoot().empty()) {
    TNSetError(error, _CreateAndLogError(kSetupFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Failed to get staging root path"));
    return false;
  }
  stagingRoot_ = URL::fileURL(installURL_.URLByDeletingLastPathComponent().path(), true);
  stagingURL_ = stagingRoot_.URLByAppendingPathComponent(kTNExtractedDirectoryName, true);
  if (packageName_.empty()) packageName_ = installURL_.lastPathComponent();
  return _moveStagedItemAsideIfNamedLikeTheLayout(error);
}

bool TNInstaller::_moveStagedItemAsideIfNamedLikeTheLayout(TNErrorRef* error) {
  // An item named "extracted" would be unpacked onto, or moved into, itself.
  if (installURL_.path() != stagingURL_.path()) return true;
  URL aside = stagingRoot_.URLByAppendingPathComponent(std::string(kTNExtractedDirectoryName) + ".package",
                                                       installURL_.hasDirectoryPath());
  if (!TNFileManager::defaultManager()->moveItemAtURL(installURL_, aside, error)) return false;
  installURL_ = aside;
  return true;
}

bool TNInstaller::_extractPackageWithError(TNErrorRef* error) {
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
  if (packageFormat_ == TNPackageFormatZipArchive) {
    TNErrorRef extractError;
    if (!TNKopraWrapper::extractZipArchiveAtURL(installURL_, stagingURL_, &extractError)) {
      TNLog(kSyslaneLevelError, kExtractFunction, "Failed to extract archive: %@", extractError);
      if (extractError) TNSetError(error, extractError);
      return false;
    }
    TNErrorRef removeError;
    if (!fm->removeItemAtURL(installURL_, &removeError))
      TNLog(kSyslaneLevelError, kExtractFunction, "Failed to remove input archive %@", installURL_);
    return _stripDaemonAttributesAtURL(stagingURL_, error);
  }

  URL destination = stagingURL_;
  if (packageFormat_ == TNPackageFormatBundleDirectory) {
    std::string name = packageName_;
    if (URL::fileURL("/" + name).pathExtension() != "app") name += ".app";
    destination = stagingURL_.URLByAppendingPathComponent(name, true);
    TNErrorRef makeError;
    if (!fm->createDirectoryAtURL(stagingURL_, false, 0755, &makeError))
      TNLog(kSyslaneLevelError, kExtractFunction, "Failed to make app parent directory %@ : %@", stagingURL_, makeError);
  }
  TNLog(kSyslaneLevelDebug, kExtractFunction, "Moving %@ to %@", installURL_, destination);
  TNErrorRef moveError;
  if (!fm->moveItemAtURL(installURL_, destination, &moveError)) {
    PlistDictionary extra = TNLegacyInfo("PackageExtractionFailed");
    TNSetError(error, _CreateAndLogError(kExtractFunction, __LINE__, TNInstallerErrorDomain, 5, moveError, &extra,
                                         "Failed to move %@ to %@", installURL_.path(), destination.path()));
    return false;
  }
  if (!_stripDaemonAttributesAtURL(destination, error)) return false;
  return _fixUpDataProtectionAtURL(destination, error);
}

bool TNInstaller::_stripDaemonAttributesAtURL(const URL& url, TNErrorRef* error) {
  static const char* kFunction = "-[TNInstaller _stripDaemonAttributesAtURL:error:]";
  // A package must not arrive with the marks the daemon itself sets on
  // installed bundles (placeholder, install type, unique install ID, ...).
  const std::string prefix = TNXattrName(kTNDaemonAttributePrefix);
  auto failure = [&](int err, const std::string& path, const char* call) {
    return _CreateError(kFunction, __LINE__, kPOSIXErrorDomain, err, nullptr, nullptr, "%s of %s failed: %s", call,
                        path.c_str(), strerror(err));
  };
  return TNFileManager::defaultManager()->_traverseDirectory(
      url, error, [&](const TNWalkEntry& entry, TNErrorRef* entryError) {
        if (entry.kind != TNWalkEntry::Kind::File && entry.kind != TNWalkEntry::Kind::DirectoryPreorder) return true;
        // The walk holds the item; its descriptor's name reaches it without
        // going through the tree's names again.
        const std::string held = "/proc/self/fd/" + std::to_string(entry.fd);
        std::string names(256, '\0');
        ssize_t length;
        while ((length = listxattr(held.c_str(), names.data(), names.size())) < 0 && errno == ERANGE)
          names.resize(names.size() * 4);
        if (length < 0) {
          if (errno == ENOTSUP) return true;  // a file system without attributes holds none of ours
          TNSetError(entryError, failure(errno, entry.path, "listxattr"));
          return false;
        }
        for (size_t at = 0; at < static_cast<size_t>(length);) {
          std::string name(names.data() + at);
          at += name.size() + 1;
          if (name.compare(0, prefix.size(), prefix) != 0) continue;
          if (removexattr(held.c_str(), name.c_str()) != 0 && errno != kErrnoNoAttribute) {
            TNSetError(entryError, failure(errno, entry.path, "removexattr"));
            return false;
          }
          TNLog(kSyslaneLevelNotice, kFunction, "Removed %s from %s", name.c_str(), entry.path.c_str());
        }
        return true;
      });
}

bool TNInstaller::_fixUpDataProtectionAtURL(const URL& url, TNErrorRef* error) {
  int32_t currentClass = -1;
  if (!TNFileManager::defaultManager()->dataProtectionClassOfItemAtURL(url, &currentClass, error)) return false;
  if (currentClass > TNDataProtectionClassCompleteUntilFirstUserAuthentication) return true;
  TNLog(kSyslaneLevelNotice, kExtractFunction, "Incoming install at %@ had class %d; changing to class %d", url.path(),
        currentClass, TNDataProtectionClassNoProtection);
  std::shared_ptr<TNDataProtectionChangeOperation> operation =
      TNDataProtectionChangeOperation::dataProtectionChangeOperationForURL(
          url, TNDataProtectionClassNoProtection,
          TNDataProtectionChangeTypeDirectories | TNDataProtectionChangeTypeFiles);
  bool failed = false;
  TNErrorRef changeError;
  operation->setCompletionBlock([&](bool deviceWasLocked, TNErrorRef received) {
    if (deviceWasLocked) {
      failed = true;
      changeError = _CreateError(kDataProtectionBlockFunction, __LINE__, kPOSIXErrorDomain, 35, nullptr, nullptr,
                                 "Device was locked so changing data protection was not possible.");
    } else if (received) {
      failed = true;
      changeError = received;
    }
  });
  operation->performChangeOperation();
  if (!failed) return true;
  PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
  TNSetError(error, _CreateAndLogError(kExtractFunction, __LINE__, TNInstallerErrorDomain, 55, changeError, &extra,
                                       "Failed to change content protection class on %@ from %d to %d: %@",
                                       url.path(), currentClass, TNDataProtectionClassNoProtection, changeError));
  return false;
}

URL TNInstaller::_manifestPathForBase(const URL& base, const std::string& identifier) {
  return base.URLByAppendingPathComponent(kTNDeltaManifestPrefix + identifier, false);
}

std::optional<TNInstaller::ExecutableBundles> TNInstaller::_bundlesAtURL(const URL& directory, TNErrorRef* error) {
  TNErrorRef listError;
  std::optional<std::vector<URL>> entries =
      TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(directory, true, &listError);
  if (!entries) {
    PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
    TNSetError(error, _CreateAndLogError(kBundlesFunction, __LINE__, TNInstallerErrorDomain, 6, listError, &extra,
                                         "Failed to inspect package at %@", directory.path()));
    return std::nullopt;
  }
  ExecutableBundles bundles;
  for (const URL& entry : *entries) {
    std::string extension = entry.pathExtension();
    if (extension == "app" || extension == "vpnplugin") {
      TNErrorRef bundleError;
      std::shared_ptr<TNExecutableBundle> bundle = TNExecutableBundle::bundleForURL(entry, &bundleError);
      if (!bundle) {
        TNLog(kSyslaneLevelError, kBundlesFunction, "Failed to create bundle for %@ : %@", entry, bundleError);
        TNSetError(error, bundleError);
        return std::nullopt;
      }
      bundles.push_back(std::move(bundle));
    } else if (extension == "bundle") {
      TNLog(kSyslaneLevelNotice, kBundlesFunction, "Ignoring potential carrier bundle: %@", entry);
    }
  }
  return bundles;
}

void TNInstaller::_acquireTerminationAssertionsForBundles(const ExecutableBundles& bundles) {
  // Kept as they are granted, so that whatever leaves this early still finds
  // them to release.
  if (!outstandingTerminationAssertions_) outstandingTerminationAssertions_ = Assertions();
  for (const std::shared_ptr<TNExecutableBundle>& bundle : bundles) {
    if (!bundle) continue;
    std::shared_ptr<TNApplicationTerminationAssertion> assertion =
        TNApplicationTerminationAssertion::initWithBundleIdentifier(bundle->identifier(),
                                                                    TNTerminationAssertionReasonCritical);
    if (assertion) outstandingTerminationAssertions_->push_back(std::move(assertion));
  }
}

void TNInstaller::_writeLockBundles(const ExecutableBundles& bundles) {
  std::vector<std::string> identifiers;
  for (const std::shared_ptr<TNExecutableBundle>& bundle : bundles) {
    std::string identifier = bundle ? bundle->identifier() : std::string();
    if (!identifier.empty()) identifiers.push_back(std::move(identifier));
  }
  _fireCallbackWithStatus("TakingInstallLock");
  uint64_t start = TimebaseAbsoluteTime();
  lock_identifier_for_writing(identifiers);
  // Recorded once held, so that nothing unlocks what was never locked.
  lockedIdentifiers_ = std::move(identifiers);
  waitingTime_ = TNNanosecondsFromTicks(TimebaseAbsoluteTime() - start);
}

void TNInstaller::_unlockIdentifiers() {
  if (!lockedIdentifiers_) return;
  unlock_identifier(*lockedIdentifiers_);
  lockedIdentifiers_.reset();
}

void TNInstaller::_invalidateTerminationAssertions() {
  if (!outstandingTerminationAssertions_) return;
  for (const std::shared_ptr<TNApplicationTerminationAssertion>& assertion : *outstandingTerminationAssertions_)
    assertion->invalidate();
  outstandingTerminationAssertions_.reset();
}

void TNInstaller::_cleanUpAfterRun() {
  _unlockIdentifiers();
  _invalidateTerminationAssertions();
  // Releasing the installables lets each destroy the containers it made and
  // never made live.
  orderedInstallables_.reset();
  if (!stagingRoot_.empty()) {
    TNErrorRef removeError;
    (void)TNFileManager::defaultManager()->removeItemAtURL(stagingRoot_, &removeError);  // the wipe at start-up catches what is left
  }
}
