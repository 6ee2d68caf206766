// Staging a client's package into a fresh directory owned by the daemon's
// user, and wiping the staging root. The helper runs as root and the item
// belongs to a less-privileged client: it is moved only when the client that
// asked owns it and everything inside it and may change the folder it lies
// in, is reached without following any link, and goes back where it was when
// it cannot be staged.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "helper/TNHFileSupport.h"
#include "helper/TavrinHelperService.h"
#include "platform/log/Syslane.h"

namespace {

constexpr const char* kStageFunction = "-[TavrinHelperService stageItemAtURL:completion:]";

// A staging root is moved aside into a fresh directory of this name in the
// caches directory before it is removed: the daemon stops waiting for a wipe
// after a while and then serves, and what an install stages from then on must
// land in a new staging root, out of the removal's way. What a removal cut
// short left there goes with the next wipe.
constexpr const char* kWipedStagingRootPrefix = "com.corvane.mobile.tavrind.staging.wiped.";

std::optional<uint32_t> uidFromValue(const PlistValue& value) {
  const PlistInteger* i = value.integer();
  if (!i || i->isBigUnsigned || i->signedValue() < 0 || i->signedValue() > static_cast<int64_t>(UINT32_MAX))
    return std::nullopt;
  return static_cast<uint32_t>(i->signedValue());
}

TNErrorRef inspectionError(int line, int err, const URL& url, const char* why) {
  PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
  TNErrorRef underlying = TNError::posix(err, TNFormat("%s: %s", why, strerror(err)));
  return _CreateAndLogError(kStageFunction, line, TNInstallerErrorDomain, 3, underlying, &extra,
                            "Could not access item to be installed at %s", url.path().c_str());
}

// Why an item of the staged tree may not be handed to the daemon's user: it
// is not the client's (root may stage anything), or it is a file with another
// name elsewhere, which the hand-over would give away as well. Device nodes,
// FIFOs and sockets are refused by the walk itself.
TNErrorRef refusalOf(const TNWalkEntry& entry, const URL& original, uint32_t clientUID) {
  PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
  if (clientUID != 0 && entry.status.st_uid != clientUID) {
    return _CreateAndLogError(kStageFunction, __LINE__, TNInstallerErrorDomain, 3, nullptr, &extra,
                              "Item to be installed at %s holds %s, owned by uid %u and not by the requesting user %u",
                              original.path().c_str(), entry.path.c_str(), static_cast<unsigned>(entry.status.st_uid),
                              clientUID);
  }
  if (!S_ISDIR(entry.status.st_mode) && entry.status.st_nlink > 1) {
    return _CreateAndLogError(kStageFunction, __LINE__, TNInstallerErrorDomain, 3, nullptr, &extra,
                              "Item to be installed at %s holds %s, which has %llu hard links",
                              original.path().c_str(), entry.path.c_str(),
                              static_cast<unsigned long long>(entry.status.st_nlink));
  }
  return nullptr;
}

bool isRefusal(const TNErrorRef& error) {
  return error && error->domain() == TNInstallerErrorDomain && error->code() == 3;
}

// A first look at the staged tree, changing nothing, so that a plain refusal
// leaves the client's item as it was.
TNErrorRef verifyStagedTree(const URL& staged, const URL& original, uint32_t clientUID) {
  TNErrorRef walkError;
  bool ok = TNFileManager::defaultManager()->_traverseDirectory(
      staged, &walkError, [&](const TNWalkEntry& entry, TNErrorRef* error) {
        if (entry.kind == TNWalkEntry::Kind::DirectoryPostorder) return true;
        TNErrorRef refused = refusalOf(entry, original, clientUID);
        if (refused) TNSetError(error, refused);
        return !refused;
      });
  if (ok) return nullptr;
  if (isRefusal(walkError)) return walkError;
  PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
  return _CreateAndLogError(kStageFunction, __LINE__, TNInstallerErrorDomain, 3, walkError, &extra,
                            "Item to be installed at %s cannot be staged: %@", original.path().c_str(), walkError);
}

// The hand-over itself: one pass that checks each item again through the
// descriptor it changes it by. Each directory becomes the daemon's before it
// is read, so from then on the client cannot add to it, not even through a
// descriptor it opened before; whatever it added earlier is read and checked.
bool handOverStagedTree(const URL& staged, const URL& original, uint32_t clientUID, uint32_t uid, uint32_t gid,
                        TNErrorRef* error) {
  TNOwnershipWalkGuard guard;
  guard.changesMustSucceed = true;
  guard.accept = [&](const TNWalkEntry& entry, TNErrorRef* refused) {
    TNErrorRef why = refusalOf(entry, original, clientUID);
    if (why) TNSetError(refused, why);
    return !why;
  };
  return TNFileManager::defaultManager()->standardizeOwnershipAtURL(staged, uid, gid, false, true, guard, error);
}

// One client item on its way into a staging directory.
class StagingMove {
 public:
  StagingMove(URL item, uint32_t clientUID, URL tempDir)
      : item_(std::move(item)), clientUID_(clientUID), tempDir_(std::move(tempDir)) {}

  // Checks, moves, verifies and re-owns; on failure after the move the item
  // is put back (see itemIsInTempDir).
  TNErrorRef run() {
    int err = 0;
    if (!TNHOpenParentNoFollow(item_.path(), &source_, &err)) return inspectionError(__LINE__, err, item_, "open");
    struct stat st {};
    if (fstatat(source_.parent.get(), source_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return inspectionError(__LINE__, errno, item_, "lstat");
    if (S_ISLNK(st.st_mode)) return inspectionError(__LINE__, ELOOP, item_, "the item is a symbolic link");
    if (clientUID_ != 0 && st.st_uid != clientUID_) {
      PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
      return _CreateAndLogError(kStageFunction, __LINE__, TNInstallerErrorDomain, 3, nullptr, &extra,
                                "Item to be installed at %s is owned by uid %u, not by the requesting user %u",
                                item_.path().c_str(), static_cast<unsigned>(st.st_uid), clientUID_);
    }
    // The move takes the item out of its folder, which the client itself could
    // do only where it may change that folder.
    if (clientUID_ != 0 && !TNHUserMayChangeDirectory(source_.parent.get(), clientUID_, &err)) {
      PlistDictionary extra = TNLegacyInfo("PackageInspectionFailed");
      return _CreateAndLogError(kStageFunction, __LINE__, TNInstallerErrorDomain, 3, nullptr, &extra,
                                "Item to be installed at %s lies in a folder the requesting user %u may not change: %s",
                                item_.path().c_str(), clientUID_, strerror(err));
    }
    staged_ = tempDir_.URLByAppendingPathComponent(source_.name, S_ISDIR(st.st_mode));
    tempFd_ = TNHOpenDirectoryNoFollow(tempDir_.path(), &err);
    if (!tempFd_.valid() ||
        renameat2(source_.parent.get(), source_.name.c_str(), tempFd_.get(), source_.name.c_str(),
                  RENAME_NOREPLACE) != 0) {
      if (tempFd_.valid()) err = errno;
      if (err != EXDEV || !tempFd_.valid()) return moveError(__LINE__, TNError::posix(err, strerror(err)));
      // Another file system: copy, and remove the original only once the
      // copy is staged, so that a refusal leaves it untouched.
      copied_ = true;
      TNErrorRef copyError;
      if (!TNFileManager::defaultManager()->copyItemAtURL(URL::fileURL(source_.heldPath()), staged_, &copyError))
        return moveError(__LINE__, copyError);
    } else {
      renamed_ = true;
    }
    if (TNErrorRef refused = verifyStagedTree(staged_, item_, clientUID_)) {
      putBack();
      return refused;
    }
    std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
    TNErrorRef ownerError;
    if (!handOverStagedTree(staged_, item_, clientUID_, config->uid(), config->gid(), &ownerError)) {
      // The tree changed since the first look, or an owner could not change;
      // what was handed over by then stays the daemon's.
      TNErrorRef error = isRefusal(ownerError)
                             ? ownerError
                             : _CreateAndLogError(kStageFunction, __LINE__, TNInstallerErrorDomain, 107, ownerError,
                                                  nullptr, "Failed to change owner of %@: %@", staged_, ownerError);
      putBack();
      return error;
    }
    if (copied_) {
      TNErrorRef removeError;
      if (!TNFileManager::defaultManager()->removeItemAtURL(URL::fileURL(source_.heldPath()), &removeError))
        TNLog(kSyslaneLevelError, kStageFunction, "Failed to remove move source after copy at %@ : %@",
              item_.path(), removeError);
    }
    return nullptr;
  }

  // Whether step 4 (the move) was reached: the staged URL is replied then.
  bool reachedMove() const { return !staged_.empty(); }
  const URL& staged() const { return staged_; }
  // True when the client's item could not be put back and still lies in the
  // temporary directory, which must then be kept.
  bool itemIsInTempDir() const { return renamed_ && !putBack_; }

 private:
  TNErrorRef moveError(int line, const TNErrorRef& underlying) {
    return _CreateAndLogError(kStageFunction, line, TNInstallerErrorDomain, 107, underlying, nullptr,
                              "Failed to move %@ to %@ : %@", item_, staged_, underlying);
  }

  // A renamed item goes back under its own name; a copy is simply left in the
  // temporary directory, which goes, while the original never moved.
  void putBack() {
    if (!renamed_) return;
    putBack_ = renameat2(tempFd_.get(), source_.name.c_str(), source_.parent.get(), source_.name.c_str(),
                         RENAME_NOREPLACE) == 0;
    if (!putBack_) {
      int err = errno;
      TNLog(kSyslaneLevelError, kStageFunction, "Could not put %@ back; it is kept at %@ : %s", item_, staged_,
            strerror(err));
    }
  }

  URL item_;
  uint32_t clientUID_;
  URL tempDir_;
  TNHParentAndName source_;
  TNHDescriptor tempFd_;
  URL staged_;
  bool copied_ = false;
  bool renamed_ = false;
  bool putBack_ = false;
};

}  // namespace

void TavrinHelperService::stageItemAtURL(const URL& url, const PlistValue& clientUIDValue,
                                         TNHelperURLReply completion) {
  if (url.empty()) {
    completion(URL(), _CreateAndLogError(kStageFunction, __LINE__, TNInstallerErrorDomain, 104, nullptr, nullptr,
                                         "Input Path cannot be nil"));
    return;
  }
  std::optional<uint32_t> clientUID = uidFromValue(clientUIDValue);
  if (!clientUID) {
    completion(URL(), _CreateAndLogError(kStageFunction, __LINE__, TNInstallerErrorDomain, 104, nullptr, nullptr,
                                         "The requesting user's id is missing or invalid: %@", clientUIDValue));
    return;
  }
  std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();

  // The daemon's user makes the staging root below it when it is missing.
  TNHEnsureDirectoryOwnedBy(config->cachesDirectoryPath(), config->uid(), config->gid(), kStageFunction);
  URL tempDir;
  TNErrorRef workError;
  TNErrorRef runAsError = _asUser(config->uid(), [&] {
    TNErrorRef error;
    URL stagingRoot = config->stagingRoot();
    // A staging root this user cannot make is the cause to report, not the
    // missing folder the temporary directory then meets.
    TNErrorRef rootError;
    if (fm->itemDoesNotExistAtURL(stagingRoot) &&
        !fm->createDirectoryAtURL(stagingRoot, true, 0755, 4, &rootError))
      error = _CreateError(kStageFunction, __LINE__, TNInstallerErrorDomain, 4, rootError, nullptr,
                           "The daemon's user (%u) cannot make the staging root %@: %@", config->uid(),
                           stagingRoot.path(), rootError ? rootError->descriptionText() : std::string("(null)"));
    else
      tempDir = fm->createTemporaryDirectoryInDirectoryURL(stagingRoot, &error);
    if (tempDir.empty())
      workError = _CreateAndLogError(kStageFunction, __LINE__, TNInstallerErrorDomain, 105, error, nullptr,
                                     "Failed to create temporary staging dir: %@", error);
  });
  TNErrorRef error = workError ? workError : runAsError;

  URL staged;
  bool keepTempDir = false;
  if (!error) {
    StagingMove move(url, *clientUID, tempDir);
    error = move.run();
    if (move.reachedMove()) staged = move.staged();
    keepTempDir = error && move.itemIsInTempDir();
  }
  if (error && !tempDir.empty() && !keepTempDir) {
    TNErrorRef removeError;
    if (!fm->removeItemAtURL(tempDir, &removeError))
      TNLog(kSyslaneLevelError, kStageFunction, "Failed to delete temp staging directory at %@ : %@", tempDir,
            removeError);
  }
  completion(staged, error);
}

void TavrinHelperService::wipeStagingRootWithCompletion(TNHelperErrorReply completion) {
  static const char* kFunction = "-[TavrinHelperService wipeStagingRootWithCompletion:]";
  std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
  std::shared_ptr<TNFileManager> fm = TNFileManager::defaultManager();
  // Made here by root, the caches directory would keep the daemon's user from
  // making the staging root in it again.
  URL caches = config->cachesDirectoryPath();
  TNHEnsureDirectoryOwnedBy(caches, config->uid(), config->gid(), kFunction);
  URL stagingRoot = config->stagingRoot();
  std::vector<URL> removals;
  std::string aside = caches.URLByAppendingPathComponent(std::string(kWipedStagingRootPrefix) + "XXXXXX").path();
  if (!mkdtemp(aside.data()) || rename(stagingRoot.path().c_str(), (aside + "/staging").c_str()) != 0) {
    // Removed where it is, then.
    removals.push_back(stagingRoot);
  }
  if (std::optional<std::vector<URL>> items = fm->urlsForItemsInDirectoryAtURL(caches, true, nullptr)) {
    for (const URL& item : *items)
      if (item.lastPathComponent().rfind(kWipedStagingRootPrefix, 0) == 0) removals.push_back(item);
  }
  TNErrorRef error;
  for (const URL& item : removals) {
    TNErrorRef removeError;
    if (!fm->removeItemAtURL(item, &removeError) && !error) error = removeError;
  }
  if (error) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to remove staging directory at %@ : %@", stagingRoot, error);
    completion(error);
    return;
  }
  completion(nullptr);
}
