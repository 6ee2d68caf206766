// The installer's object and its run: staging through the helper,
// inspection, extraction or move, the fix-ups of what arrived, the bundles of
// the package, the blacklist, their termination assertions and locks, the
// choice and order of the installables, their six stages with the
// transaction log, progress and timings, the receipt; and the clean-up that
// releases all of it.
#include "daemon/install/TNInstaller.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "daemon/install/TNInstallableBundle.h"
#include "daemon/install/TNInstallableBundlePatch.h"
#include "daemon/install/TNInstallableParallelPlaceholder.h"
#include "daemon/install/TNKopraWrapper.h"
#include "daemon/install/TNClockConversion.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/installation_locks.h"
#include "library/containers/TNDataProtectionChangeOperation.h"
#include "library/containers/TNBundleContainer.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "platform/ksv/libksv.h"
#include "platform/log/Syslane.h"
#include "platform/timebase/Timebase.h"

namespace {

// These strings are the function names that go into log lines and errors, and they do not always
// match the C++ method that logs. kExtractFunction is also used by _fixUpDataProtectionAtURL,
// kDiscoverFunction by _installableForBundle, and kRunFunction by _checkBlacklistForBundles, so a
// log line has to be traced by its text as well as its name.
constexpr const char* kRunFunction = "-[TNInstaller performInstallationWithError:]";
constexpr const char* kStagingFunction = "-[TNInstaller _takeOwnershipOfInstallableWithError:]";
constexpr const char* kSetupFunction = "-[TNInstaller _setupPackageStateWithError:]";
constexpr const char* kExtractFunction = "-[TNInstaller _extractPackageWithError:]";
constexpr const char* kDataProtectionBlockFunction = "__40-[TNInstaller _extractPackageWithError:]_block_invoke";
constexpr const char* kBundlesFunction = "-[TNInstaller _bundlesAtURL:error:]";
constexpr const char* kDiscoverFunction = "-[TNInstaller _discoverOrderedInstallablesWithError:]";
constexpr const char* kZombieBlockFunction = "__53-[TNInstaller _discoverOrderedInstallablesWithError:]_block_invoke";

// Options the run reads.
constexpr const char* kPackageTypeOption = "PackageType";
constexpr const char* kPackageTypeCustomer = "Customer";
constexpr const char* kPackageTypePlaceholder = "Placeholder";
constexpr const char* kDowngradeToPlaceholderOption = "DowngradeToPlaceholder";
constexpr const char* kSkipBlacklistOption = "SkipBlacklist";

// Transaction-log steps of each installable.
constexpr const char* kBeginStep = "Begin";
constexpr const char* kEndStep = "End";

double seconds(uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

// Whether the item carries the incomplete-download mark: any value counts,
// however large; only a missing attribute counts as absent.
bool _HasIncompleteDownloadAttribute(const std::string& path) {
  // One byte is enough because the value itself is of no interest. An empty or one-byte value
  // returns 0 or 1, and a longer one fails with ERANGE, which still proves that the attribute
  // exists. lgetxattr looks at a symbolic link itself, not at its target.
  char byte;
  std::string name = TNXattrName(kTNIncompleteExtractionAttributeName);
  if (lgetxattr(path.c_str(), name.c_str(), &byte, sizeof byte) >= 0) return true;
  int err = errno;
  if (err == ERANGE) return true;
  // An error other than a missing attribute is logged and then treated as "not marked", so an item
  // whose attributes cannot be read still goes on to the other checks of
  // _setupPackageStateWithError.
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
  // A read interrupted by a signal before any byte arrived returns -1 with EINTR and is simply
  // repeated. A short read is not repeated: a file of 2 bytes gives got == 2 and is reported below
  // as too short.
  do {
    got = read(fd, bytes, sizeof bytes);
  } while (got < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno. The value is meaningful only when got is
  // negative, so the message for a short read uses strerror(0) instead.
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

// Builds the extra error information for a package path. With a legacy name the dictionary starts
// from TNLegacyInfo, without one it starts empty, and in both cases the path is added under
// TNPathArgumentErrorKey.
PlistDictionary pathInfo(const std::string& path, const char* legacyName = nullptr) {
  PlistDictionary extra = legacyName ? TNLegacyInfo(legacyName) : PlistDictionary();
  extra.set(TNPathArgumentErrorKey, path);
  return extra;
}

}  // namespace

std::shared_ptr<TNInstaller> TNInstaller::installerForURL(const URL& url, const PlistDictionary& options,
                                                          const std::shared_ptr<TNProgressSink>& client) {
  return std::make_shared<TNInstaller>(url, options, client);
}

TNInstaller::TNInstaller(URL url, PlistDictionary options, std::shared_ptr<TNProgressSink> client)
    : installURL_(std::move(url)), options_(std::move(options)), client_(std::move(client)) {}

// A second safety net after the run's own clean-up. Both calls do nothing once their optional has
// been reset, so destroying an installer after a finished run unlocks and invalidates nothing
// twice.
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

// The block holds the installer weakly. The installer owns the installables and they are given
// this block, so a strong reference could keep both sides alive for good. Once the installer is
// gone, a late progress call finds no object and is ignored.
TNProgressBlock TNInstaller::_progressBlockForInstallables() {
  std::weak_ptr<TNInstaller> weakSelf = weak_from_this();
  return [weakSelf](const std::string& status, uint32_t percentComplete) {
    if (std::shared_ptr<TNInstaller> installer = weakSelf.lock())
      installer->_fireCallbackWithStatus(status, percentComplete);
  };
}

// Has the helper stage the package and then switches installURL_ to the staged item. This must
// come first in the run, since the later steps inspect, extract and move whatever installURL_
// names. With no client connection or no helper, staged stays empty and helperError null, which
// ends in error 103 without an underlying error.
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
    // The name and the root both derive from the staged path: for <root>/ab/Foo.vpk, packageName_
    // becomes Foo.vpk and stagingRoot_ becomes <root>/ab. Setting stagingRoot_ here rather than in
    // the setup step lets the clean-up remove the directory even if the setup then refuses the
    // package.
    installURL_ = staged;
    packageName_ = staged.lastPathComponent();
    // From here on the per-install directory is the daemon's to remove.
    stagingRoot_ = URL::fileURL(staged.URLByDeletingLastPathComponent().path(), true);
    TNLog(kSyslaneLevelDebug, kRunFunction, "self.installURL after ownership change = %@", installURL_.path());
    return true;
  }
  // An error already in the installer's domain reaches the client unchanged, with its own code.
  // Errors of other domains are wrapped in 103 below, so that the caller still gets an installer
  // error with the cause attached.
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

// Decides packageFormat_ and the staging paths that the extraction and the discovery depend on. It
// refuses what cannot be installed before anything is unpacked, and it leaves the item in place
// unless its name collides with the extraction directory.
bool TNInstaller::_setupPackageStateWithError(TNErrorRef* error) {
  const std::string path = installURL_.path();
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is seen as a link and ends in the default
  // case of the switch below as an unrecognized type, whatever it points to.
  if (lstat(path.c_str(), &st) != 0) {
    int err = errno;
    PlistDictionary extra = pathInfo(path);
    TNSetError(error, _CreateAndLogError(kSetupFunction, __LINE__, TNInstallerErrorDomain, 3, TNError::posix(err),
                                         &extra, "Can't stat %s: %s", path.c_str(), strerror(err)));
    return false;
  }
  // Tested before the switch on the file type, so the mark stops a directory as well as an
  // archive.
  if (_HasIncompleteDownloadAttribute(path)) {
    PlistDictionary extra = pathInfo(path, "PackageInspectionFailed");
    TNSetError(error, _CreateAndLogError(kSetupFunction, __LINE__, TNInstallerErrorDomain, 3, nullptr, &extra,
                                         "Archive we've been requested to install at %s is an incomplete download.",
                                         path.c_str()));
    return false;
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: {
      // A directory counts as a payload directory unless "Payload" is definitely missing. Only
      // ENOENT turns it into a bare bundle directory; any other lstat failure keeps the payload
      // format, and the later listing of Payload then decides.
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
      // A wrong signature leaves a log line but no error. Whether the archive is usable is settled
      // when _extractPackageWithError hands it to TNKopraWrapper.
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
  // Only asks whether a staging root is configured at all. The directory this run works in is
  // taken from the parent of the staged item, not from the configured value.
  if (TNGlobalConfiguration::sharedInstance()->stagingRoot().empty()) {
    TNSetError(error, _CreateAndLogError(kSetupFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Failed to get staging root path"));
    return false;
  }
  stagingRoot_ = URL::fileURL(installURL_.URLByDeletingLastPathComponent().path(), true);
  // The unpacked content lives next to the staged item inside the per-install directory. Removing
  // stagingRoot_ at the end therefore removes the item and its extracted tree together.
  stagingURL_ = stagingRoot_.URLByAppendingPathComponent(kTNExtractedDirectoryName, true);
  // The name is fixed before the item may be moved aside. An item called "extracted" is renamed to
  // "extracted.package" by the next call, yet as a bare bundle it still becomes "extracted.app"
  // during extraction, because packageName_ keeps the earlier name.
  if (packageName_.empty()) packageName_ = installURL_.lastPathComponent();
  return _moveStagedItemAsideIfNamedLikeTheLayout(error);
}

// Does nothing when the paths differ. Otherwise it renames the item within the same directory and
// updates installURL_, so that the extraction finds it under the new name. When the move fails,
// installURL_ stays as it was and the error is passed on.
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
    // The copier hashes each file as it writes it, and verification compares
    // those digests with the seal instead of reading the files back. That is
    // as sound as reading them, because nobody but this daemon can write
    // below stagingRoot_ (see _stagingRootIsOurOwn); and a file changed after
    // its digest was taken, by anyone, no longer has the status recorded with
    // the digest, so the seal check reads that file again.
    if (_stagingRootIsOurOwn()) extractedFileDigests_ = std::make_shared<KSVKnownFileDigests>();
    TNErrorRef extractError;
    if (!TNKopraWrapper::extractZipArchiveAtURL(installURL_, stagingURL_, &extractError,
                                                extractedFileDigests_.get())) {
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

bool TNInstaller::_stagingRootIsOurOwn() const {
  // The per-install directory is made by mkdtemp (mode 0700) as the
  // daemon's user, in the staging root that user owns; the helper moves the
  // package into it before the extraction and writes nothing there after.
  // Checked all the same, so that a changed arrangement makes verification
  // read every file rather than trust digests others could have outdated.
  struct stat st {};
  return lstat(stagingRoot_.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool TNInstaller::_stripDaemonAttributesAtURL(const URL& url, TNErrorRef* error) {
  static const char* kFunction = "-[TNInstaller _stripDaemonAttributesAtURL:error:]";
  // A package must not arrive with the marks the daemon itself sets on
  // installed bundles (placeholder, install type, unique install ID, ...):
  // a client could otherwise have its app taken for a placeholder or give it
  // an install ID of its own choosing. The archive copier restores
  // attributes, and a moved directory keeps its owner's.
  const std::string prefix = TNXattrName(kTNDaemonAttributePrefix);
  auto failure = [&](int err, const std::string& path, const char* call) {
    return _CreateError(kFunction, __LINE__, kPOSIXErrorDomain, err, nullptr, nullptr, "%s of %s failed: %s", call,
                        path.c_str(), strerror(err));
  };
  TNErrorRef walkError;
  bool stripped = TNFileManager::defaultManager()->_traverseDirectory(
      url, &walkError, [&](const TNWalkEntry& entry, TNErrorRef* entryError) {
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
  if (stripped) return true;
  // A package that cannot be freed of those marks is not extracted: the
  // failure is an extraction failure like the others, logged.
  PlistDictionary extra = TNLegacyInfo("PackageExtractionFailed");
  TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 5, walkError, &extra,
                                       "Failed to remove the daemon's own attributes from %@", url.path()));
  return false;
}

bool TNInstaller::_fixUpDataProtectionAtURL(const URL& url, TNErrorRef* error) {
  int32_t currentClass = -1;
  if (!TNFileManager::defaultManager()->dataProtectionClassOfItemAtURL(url, &currentClass, error)) return false;
  // Classes above this one are left alone; this one and those below it are changed to no
  // protection. The decision rests on the class of the item at url alone, while the change is
  // asked for directories and files.
  if (currentClass > TNDataProtectionClassCompleteUntilFirstUserAuthentication) return true;
  TNLog(kSyslaneLevelNotice, kExtractFunction, "Incoming install at %@ had class %d; changing to class %d", url.path(),
        currentClass, TNDataProtectionClassNoProtection);
  std::shared_ptr<TNDataProtectionChangeOperation> operation =
      TNDataProtectionChangeOperation::dataProtectionChangeOperationForURL(
          url, TNDataProtectionClassNoProtection,
          TNDataProtectionChangeTypeDirectories | TNDataProtectionChangeTypeFiles);
  bool failed = false;
  TNErrorRef changeError;
  // The block writes to failed and changeError by reference, and both are read straight after
  // performChangeOperation returns. The block must therefore have run by then and must not be kept
  // for later, or it would write to variables that no longer exist.
  operation->setCompletionBlock([&](bool deviceWasLocked, TNErrorRef received) {
    // A locked device takes precedence over any error received with it, so the caller sees the
    // reason why the change was impossible.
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

// The manifest is looked for directly in base, under the prefix followed by the bundle identifier.
// Each bundle of a package can thus have its own manifest, and whether one exists decides between
// a full install and a patch.
URL TNInstaller::_manifestPathForBase(const URL& base, const std::string& identifier) {
  return base.URLByAppendingPathComponent(kTNDeltaManifestPrefix + identifier, false);
}

// nullopt means that the listing or one of the bundles failed, while an empty list means that
// nothing matched. The caller treats them differently: the first passes on the error set here, the
// second becomes "No installable items found".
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
      // One unreadable bundle fails the whole package, even if the bundles before it were fine.
      // Its error is passed on without being wrapped.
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
    // A refused assertion is not an error: the bundle goes on without one, and the list holds no
    // null entries, which _invalidateTerminationAssertions depends on when it calls through each
    // pointer.
    if (assertion) outstandingTerminationAssertions_->push_back(std::move(assertion));
  }
}

// Locks the identifiers of the whole package in a single call, so discovery and the install stages
// run while they are held. Bundles without an identifier are left out.
void TNInstaller::_writeLockBundles(const ExecutableBundles& bundles) {
  std::vector<std::string> identifiers;
  for (const std::shared_ptr<TNExecutableBundle>& bundle : bundles) {
    std::string identifier = bundle ? bundle->identifier() : std::string();
    if (!identifier.empty()) identifiers.push_back(std::move(identifier));
  }
  // Sent before the call that may block, so that a client waiting behind another install knows
  // what it is waiting for. The time measured around the lock becomes the "Waiting" figure of the
  // final log line.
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
  // The reset makes a second call harmless. This matters because both the run's clean-up and the
  // destructor unlock.
  lockedIdentifiers_.reset();
}

void TNInstaller::_invalidateTerminationAssertions() {
  if (!outstandingTerminationAssertions_) return;
  for (const std::shared_ptr<TNApplicationTerminationAssertion>& assertion : *outstandingTerminationAssertions_)
    assertion->invalidate();
  outstandingTerminationAssertions_.reset();
}

// Runs at the end of a run, whether it succeeded or failed. The installables are dropped before
// the staging directory is removed, since they were created with paths inside it. If staging
// itself failed, stagingRoot_ is still empty and there is nothing to remove.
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

// --- The run.

// The installable whose "Begin" is recorded and whose "End" is not: on the
// way out of a failed run, also while an exception unwinds, it records "End"
// with NO, after the clean-up.
struct TNInstaller::UnfinishedScenario {
  // Doubles as the flag: while it holds a value, an "End" is still owed. Resetting it after a
  // recorded success keeps the destructor from writing a second "End".
  std::optional<std::string> scenario;
  std::string identifier;
  ~UnfinishedScenario() {
    if (scenario) InstallTransactionLog::recordStep(*scenario, 0, false, identifier, kEndStep);
  }
};

// Wraps _runWithError so that clean-up and log entry happen on every way out, and guarantees that
// a failure comes with an error. The error is gathered in a local and handed to the caller only
// after the inner block has closed and the clean-up is done.
bool TNInstaller::performInstallationWithError(TNErrorRef* error) {
  const uint64_t runStart = TimebaseAbsoluteTime();
  TNErrorRef runError;
  bool succeeded = false;
  {
    // The order of these two declarations matters. Locals are destroyed in reverse, so cleanup
    // goes first and unfinished after it, which puts a failing "End" in the log once the locks and
    // the staging directory have been dealt with.
    UnfinishedScenario unfinished;
    RunCleanup cleanup(*this);
    succeeded = _runWithError(runStart, unfinished, &runError);
    if (succeeded) unfinished.scenario.reset();
  }
  if (succeeded) return true;
  if (!runError)
    runError = _CreateAndLogError(kRunFunction, __LINE__, TNInstallerErrorDomain, 1, nullptr, nullptr,
                                  "No error was specified but the operation failed.");
  TNSetError(error, runError);
  return false;
}

// Carries out the steps in the order their state requires: ownership sets installURL_, setup sets
// the format and paths, extraction fills stagingURL_, and discovery turns that into
// orderedInstallables_. Each step returns at once on failure and leaves the releasing to the
// caller's scope.
bool TNInstaller::_runWithError(uint64_t runStart, UnfinishedScenario& unfinished, TNErrorRef* error) {
  PlistArray records;
  if (!_takeOwnershipOfInstallableWithError(error)) return false;
  if (!_setupPackageStateWithError(error)) return false;
  // The clock starts after ownership and setup, so "Staging" covers the extraction only. The time
  // spent in the helper shows up just in "Overall", which counts from runStart.
  const uint64_t stagingStart = TimebaseAbsoluteTime();
  _fireCallbackWithStatus("CreatingStagingDirectory", 5);
  _fireCallbackWithStatus("ExtractingPackage", 15);
  if (!_extractPackageWithError(error)) return false;
  _fireCallbackWithStatus("InspectingPackage", 20);
  stagingTime_ = TNNanosecondsFromTicks(TimebaseAbsoluteTime() - stagingStart);

  if (!_discoverOrderedInstallablesWithError(error)) return false;

  for (const std::shared_ptr<TNInstallable>& installable : *orderedInstallables_) {
    installable->setProgressBlock(_progressBlockForInstallables());
    TNLog(kSyslaneLevelNotice, kRunFunction, "Installing %@", installable->description());
    // The identifier and the scenario are worked out before the stages and kept, so that "Begin"
    // and "End" carry the same strings and the scenario describes what was there before this
    // install.
    unfinished.identifier = installable->bundle() ? installable->bundle()->identifier() : std::string();
    unfinished.scenario = _scenarioForInstallable(*installable);
    InstallTransactionLog::recordStep(*unfinished.scenario, 0, true, unfinished.identifier, kBeginStep);

    uint64_t stageStart = TimebaseAbsoluteTime();
    if (!installable->performPreflightWithError(error)) {
      TNLog(kSyslaneLevelError, kRunFunction, "Preflight stage failed");
      return false;
    }
    preflightAndPatchTime_ = TNNanosecondsFromTicks(TimebaseAbsoluteTime() - stageStart);
    stageStart = TimebaseAbsoluteTime();
    if (!installable->performVerificationWithError(error)) {
      TNLog(kSyslaneLevelError, kRunFunction, "Verification stage failed");
      return false;
    }
    verificationTime_ = TNNanosecondsFromTicks(TimebaseAbsoluteTime() - stageStart);
    if (!installable->performInstallationWithError(error)) {
      TNLog(kSyslaneLevelError, kRunFunction, "Installation stage failed");
      return false;
    }
    if (!installable->postFlightInstallationWithError(error)) {
      TNLog(kSyslaneLevelError, kRunFunction, "Postflight stage failed");
      return false;
    }
    if (!installable->finalizeInstallationWithError(error)) {
      TNLog(kSyslaneLevelError, kRunFunction, "Finalize stage failed");
      return false;
    }
    // Asked for after finalize, when the installable has passed its last stage. A failure here
    // still fails the run, and the owed "End" is then recorded with NO.
    std::optional<PlistArray> installed = installable->lanvoraDictionariesWithError(error);
    if (!installed) {
      TNLog(kSyslaneLevelError, kRunFunction, "Failed to get lanvora dictionary");
      return false;
    }
    for (PlistValue& record : *installed) records.push_back(std::move(record));
    // From here this installable stays installed, whatever happens to the next.
    InstallTransactionLog::recordStep(*unfinished.scenario, 0, true, unfinished.identifier, kEndStep);
    unfinished.scenario.reset();
  }

  TNLog(kSyslaneLevelNotice, kRunFunction,
        "Install Successful; Staging: %.2fs; Waiting: %.2fs; Preflight/Patch: %.2fs, Verifying: %.2fs; Overall: %.2fs",
        seconds(stagingTime_), seconds(waitingTime_), seconds(preflightAndPatchTime_), seconds(verificationTime_),
        seconds(TNNanosecondsFromTicks(TimebaseAbsoluteTime() - runStart)));
  // Set only once every installable is through. With no records the receipt is an empty
  // dictionary, so a reader has to expect the array key to be missing.
  receipt_ = records.empty() ? PlistDictionary()
                             : PlistDictionary{{kTNInstallResultInstalledAppInfoArrayKey, PlistValue(std::move(records))}};
  return true;
}

// Names the kind of install for the transaction log. Patches and parallel placeholders are
// recognized by type before anything else is looked at; for the rest, the existing container and
// its bundle decide.
std::string TNInstaller::_scenarioForInstallable(const TNInstallable& installable) {
  if (dynamic_cast<const TNInstallableBundlePatch*>(&installable)) return "Install (Patch Upgrade)";
  if (dynamic_cast<const TNInstallableParallelPlaceholder*>(&installable)) return "Install (Parallel Placeholder)";
  const auto* bundleInstallable = dynamic_cast<const TNInstallableBundle*>(&installable);
  const std::shared_ptr<TNBundleContainer> existing =
      bundleInstallable ? bundleInstallable->existingBundleContainer() : nullptr;
  const bool replacesPlaceholder = existing && existing->bundle() && existing->bundle()->isPlaceholder();
  // A placeholder over a placeholder is a "Placeholder Upgrade", while a placeholder over nothing,
  // or over a full app as in a downgrade, is "Placeholder". A full app over a placeholder counts
  // as "New" below, because no real app was there before; only full over full is "Upgrade".
  if (bundleInstallable && bundleInstallable->isPlaceholderInstall())
    return replacesPlaceholder ? "Install (Placeholder Upgrade)" : "Install (Placeholder)";
  return !existing || replacesPlaceholder ? "Install (New)" : "Install (Upgrade)";
}

bool TNInstaller::_checkBlacklistForBundles(const ExecutableBundles& bundles, TNErrorRef* error) {
  // Every identifier of the package counts, whether or not it gets an installable.
  std::set<std::string> identifiers;
  for (const std::shared_ptr<TNExecutableBundle>& bundle : bundles) {
    std::string identifier = bundle ? bundle->identifier() : std::string();
    if (!identifier.empty()) identifiers.insert(std::move(identifier));
  }
  const std::set<std::string>& blacklist = TNGlobalConfiguration::sharedInstance()->installationBlacklist();
  bool hit = std::any_of(identifiers.begin(), identifiers.end(),
                         [&](const std::string& identifier) { return blacklist.contains(identifier); });
  if (!hit) return true;
  // The message lists every identifier of the package, sorted and without duplicates as the set
  // holds them, and not just the one that matched.
  PlistArray named;
  for (const std::string& identifier : identifiers) named.push_back(PlistValue(identifier));
  PlistDictionary extra = TNLegacyInfo("AppBlacklisted");
  TNSetError(error, _CreateAndLogError(kRunFunction, __LINE__, TNInstallerErrorDomain, 7, nullptr, &extra,
                                       "Found blacklisted app in identifiers to be installed: %@", named));
  return false;
}

// Turns the extracted tree into orderedInstallables_. Option conflicts and the blacklist are
// checked before the assertions and locks are taken, and the lookups of installed apps come after
// the locks, so that what they find does not change under the run through another holder of the
// same locks.
bool TNInstaller::_discoverOrderedInstallablesWithError(TNErrorRef* error) {
  // A bare bundle was moved directly into stagingURL_, so that is the directory to list. The other
  // formats keep their bundles one level down, in Payload.
  const URL bundleDirectory = packageFormat_ == TNPackageFormatBundleDirectory
                                  ? stagingURL_
                                  : stagingURL_.URLByAppendingPathComponent("Payload", true);
  const std::string* packageTypeValue = options_.string(kPackageTypeOption);
  // A missing package type means Customer. Any value other than Placeholder is handled like
  // Customer here, since only placeholderPackage is derived from it.
  const std::string packageType = packageTypeValue ? *packageTypeValue : kPackageTypeCustomer;
  const bool placeholderPackage = packageType == kPackageTypePlaceholder;
  const bool downgradeToPlaceholder = TNBooleanValue(options_.find(kDowngradeToPlaceholderOption), false);
  if (downgradeToPlaceholder && !placeholderPackage) {
    TNSetError(error, _CreateAndLogError(kDiscoverFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                         "kInstallOptionDowngradeToPlaceholder doesn't make sense if the value of "
                                         "kPackageTypeKey is not kPackageTypePlaceholder (was %@)",
                                         packageType));
    return false;
  }

  std::optional<ExecutableBundles> bundles = _bundlesAtURL(bundleDirectory, error);
  if (!bundles) return false;
  // Before any assertion: a refused package must not stop a running app.
  if (!TNBooleanValue(options_.find(kSkipBlacklistOption), false) && !_checkBlacklistForBundles(*bundles, error))
    return false;
  _acquireTerminationAssertionsForBundles(*bundles);
  _writeLockBundles(*bundles);
  // From here on the run's clean-up releases the locks and assertions.

  std::vector<std::shared_ptr<TNInstallable>> installables;
  for (const std::shared_ptr<TNExecutableBundle>& bundle : *bundles) {
    std::shared_ptr<TNInstallable> installable;
    // A single bundle that cannot be handled fails the package before any installable has run a
    // stage, so an error here leaves no half-installed package behind.
    if (!_installableForBundle(bundle, placeholderPackage, downgradeToPlaceholder, &installable, error)) return false;
    if (installable) installables.push_back(std::move(installable));
  }
  if (installables.empty()) {
    PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
    TNSetError(error, _CreateAndLogError(kDiscoverFunction, __LINE__, TNInstallerErrorDomain, 6, nullptr, &extra,
                                         "No installable items found at %@", bundleDirectory.path()));
    return false;
  }
  // VPN plug-ins first; the others keep the order they were found in.
  std::stable_partition(installables.begin(), installables.end(), [](const std::shared_ptr<TNInstallable>& item) {
    // The partition is stable: app A, plug-in V, app B, plug-in W become V, W, A, B. An item
    // without a bundle counts as not being a plug-in and keeps its place among the others.
    return item->bundle() && item->bundle()->bundleType() == TNBundleTypeVPNPlugin;
  });
  // Assigned only when the discovery has fully succeeded. _runWithError dereferences it without a
  // test and may do so only after this method returned true.
  orderedInstallables_ = std::move(installables);
  return true;
}

bool TNInstaller::_installableForBundle(const std::shared_ptr<TNExecutableBundle>& bundle, bool placeholderPackage,
                                        bool downgradeToPlaceholder, std::shared_ptr<TNInstallable>* installable,
                                        TNErrorRef* error) {
  const TNBundleType type = bundle->bundleType();
  if (type != TNBundleTypeSystemApp && type != TNBundleTypeInternalApp && type != TNBundleTypeUserApp &&
      type != TNBundleTypeVPNPlugin) {
    TNSetError(error, _CreateAndLogError(kDiscoverFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Got unexpected bundle type %d at %@", static_cast<int>(type),
                                         bundle->bundleURL().path()));
    return false;
  }
  const std::string identifier = bundle->identifier();

  // Any failed lookup counts as the app not being installed.
  TNErrorRef lookupError;
  std::shared_ptr<TNBundleContainer> existing =
      type == TNBundleTypeVPNPlugin
          ? TNBundleContainer::vpnPluginBundleContainerWithIdentifier(identifier, false, nullptr, &lookupError)
          : TNBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, &lookupError);
  if (existing && !existing->bundle()) {
    TNLog(kSyslaneLevelError, kDiscoverFunction,
          "Found existing bundle container for %@ but it didn't contain a bundle. That's odd, but we'll remove it to "
          "allow a fresh install.",
          identifier);
    if (const std::shared_ptr<HDMContainer>& zombie = existing->container()) {
      zombie->destroyContainerWithCompletion([identifier](TNErrorRef destroyError) {
        if (destroyError)
          TNLog(kSyslaneLevelError, kZombieBlockFunction, "Failed to destroy zombie bundle container for %@ : %@",
                identifier, destroyError);
      });
    }
    existing = nullptr;
  }

  if (existing && placeholderPackage && !existing->bundle()->isPlaceholder() && !downgradeToPlaceholder) {
    *installable =
        std::make_shared<TNInstallableParallelPlaceholder>(bundle, stagingURL_, packageFormat_, options_, existing);
    return true;
  }
  if (downgradeToPlaceholder) {
    if (!existing) {
      TNSetError(error, _CreateAndLogError(kDiscoverFunction, __LINE__, TNInstallerErrorDomain, 26, nullptr, nullptr,
                                           "Application %@ not found to downgrade to placeholder.", identifier));
      return false;
    }
    if (!existing->bundle()->isPlaceholder())
      TNLog(kSyslaneLevelNotice, kDiscoverFunction, "Downgrading %@ to a placeholder.", identifier);
  }

  const URL manifest = _manifestPathForBase(stagingURL_, identifier);
  struct stat st {};
  if (lstat(manifest.path().c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      // A patch changes the staged tree after the extraction: only a plain
      // install checks its files against what the copier wrote.
      bundle->setKnownFileDigests(extractedFileDigests_);
      *installable = std::make_shared<TNInstallableBundle>(bundle, stagingURL_, packageFormat_, options_, existing);
      return true;
    }
    // A manifest that may be there but cannot be examined fails the package:
    // leaving the bundle out would report success without installing it.
    PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
    TNSetError(error, _CreateAndLogError(kDiscoverFunction, __LINE__, TNInstallerErrorDomain, 6, TNError::posix(err),
                                         &extra, "Failed to determine if manifest exists at path %@ : %s",
                                         manifest.path(), strerror(err)));
    return false;
  }
  PlistDictionary patchFailed = TNLegacyInfo("PackagePatchFailed");
  if (!S_ISREG(st.st_mode)) {
    TNSetError(error, _CreateAndLogError(kDiscoverFunction, __LINE__, TNInstallerErrorDomain, 8, nullptr,
                                         &patchFailed,
                                         "Delta patch submitted for application %@ was not a file (was 0%ohu). "
                                         "Failing.",
                                         identifier, static_cast<unsigned>(st.st_mode)));
    return false;
  }
  if (!existing) {
    TNSetError(error, _CreateAndLogError(kDiscoverFunction, __LINE__, TNInstallerErrorDomain, 8, nullptr,
                                         &patchFailed,
                                         "Delta patch submitted for application %@ that's not installed. Failing.",
                                         identifier));
    return false;
  }
  if (existing->bundle()->isPlaceholder()) {
    TNSetError(error, _CreateAndLogError(kDiscoverFunction, __LINE__, TNInstallerErrorDomain, 8, nullptr,
                                         &patchFailed,
                                         "Delta patch submitted for application %@ that's just a placeholder. "
                                         "Failing.",
                                         identifier));
    return false;
  }
  if (placeholderPackage) {
    TNSetError(error, _CreateAndLogError(kDiscoverFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                         "Delta patch supplied with kPackageTypeKey = kPackageTypePlaceholder. This "
                                         "doesn't make sense."));
    return false;
  }
  *installable =
      TNInstallableBundlePatch::initWithBundle(bundle, stagingURL_, packageFormat_, options_, manifest, existing, error);
  return *installable != nullptr;
}
