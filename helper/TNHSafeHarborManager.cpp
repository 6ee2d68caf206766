// Creating a safe harbor from a staged directory: the staged items are read
// and moved by descriptor, and a failed creation gives them back before the
// new container goes.
#include "helper/TNHSafeHarborManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "helper/TNHFileSupport.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNOwnershipWalk.h"
#include "library/containers/TNDataContainer.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"

namespace {

// Turns a staged directory into a live data container without losing the staged items when a step
// fails. The staged directory is checked and its plist read before any container exists, so a bad
// one leaves nothing to undo. StagedHarbor holds the staged descriptors; HarborFill borrows them,
// renames the items across and remembers each rename so that it can be reversed. Listing the
// staged items must come before the fill, because the listing opens the descriptor the renames
// start from. From the creation of the container until it goes live, each failure passes through
// one cleanup lambda. The staged directory is deleted last, when the container no longer needs it.
constexpr const char* kCreateFunction =
    "-[TNSafeHarborManager fromTNH_createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:withError:]";

// The number becomes both the error's code and the end of its text: ENOENT with "open of
// Info.plist" reads "open of Info.plist: No such file or directory".
TNErrorRef posixError(int err, const std::string& what) { return TNError::posix(err, what + ": " + strerror(err)); }

// A path for file-manager calls that take no descriptor: descriptor 7 and "a" give
// "/proc/self/fd/7/a". The kernel resolves it from the directory held open, even if that directory
// has since been renamed or its old path replaced. The descriptor must stay open for as long as
// the path is used.
std::string heldPath(int directoryFd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(directoryFd) + "/" + name;
}

// The format needs exactly two placeholders, first the staged path and then the reason. The line
// is a parameter because __LINE__ in here would name this helper and not the check that refused.
TNErrorRef refusedError(int line, const char* format, const URL& staged, const std::string& reason) {
  return _CreateAndLogError(kCreateFunction, line, TNInstallerErrorDomain, 25, nullptr, nullptr, format,
                            staged.path(), reason);
}

// The staged directory, held open: its "Info/Info.plist" and the items of its
// "Container" directory, all found below the held descriptor.
class StagedHarbor {
 public:
  // Opens the staged directory; code 25 when it is not one to take.
  TNErrorRef open(const URL& staged) {
    // Kept for messages and for the URLs shown in them; once the directory is open, its contents
    // are reached through directory_.
    staged_ = staged;
    URL base = TNGlobalConfiguration::sharedInstance()->safeHarborStagingDirectory();
    if (!TNSafeHarborManager::stagedDirectoryIsInsideStagingDirectory(staged))
      return refusedError(__LINE__, "Safe harbor directory %@ is not inside %@", staged, base.path());
    int err = 0;
    directory_ = TNHOpenDirectoryNoFollow(staged.path(), &err);
    if (!directory_.valid())
      return refusedError(__LINE__, "Safe harbor directory %@ cannot be opened without following links: %@", staged,
                          strerror(err));
    struct stat st {};
    // Asks the open descriptor and not the path, so the owner compared below is that of the very
    // directory held, even if the path is swapped meanwhile.
    if (fstat(directory_.get(), &st) != 0)
      return refusedError(__LINE__, "Safe harbor directory %@ cannot be examined: %@", staged, strerror(errno));
    // The effective id is that of the calling thread, so the result depends on which thread runs
    // this: a directory owned by user 0 is refused on a thread that runs as user 501.
    if (st.st_uid != geteuid())
      return refusedError(__LINE__, "Safe harbor directory %@ is not owned by the user it is created as: %@", staged,
                          TNFormat("owner %u, user %u", static_cast<unsigned>(st.st_uid),
                                   static_cast<unsigned>(geteuid())));
    return nullptr;
  }

  // "Info/Info.plist": a regular file of the same owner, reached without a
  // link; nothing with code 31 otherwise.
  std::optional<PlistDictionary> readInfo(TNErrorRef* error) const {
    URL infoURL = staged_.URLByAppendingPathComponent(kTNHSafeHarborInfoDirectoryName, true)
                      .URLByAppendingPathComponent(kTNHSafeHarborInfoPlistName);
    TNErrorRef underlying;
    // The precise cause, such as an errno or a parse error, travels as the underlying error; the
    // caller sees code 31 whatever it was.
    std::optional<PlistDictionary> info = readInfoFile(&underlying);
    if (!info)
      TNSetError(error, _CreateAndLogError(kCreateFunction, __LINE__, TNInstallerErrorDomain, 31, underlying, nullptr,
                                           "Could not load safe harbor Info.plist at path %@", infoURL));
    return info;
  }

  // The "Container" directory opened for reading, and its items' names,
  // symbolic links left out.
  bool listContainer(std::vector<std::string>* names, TNErrorRef* error) {
    // Opened for reading and not with O_PATH, since readdir needs a readable descriptor. A link
    // named "Container" makes the open fail instead of leading elsewhere.
    int fd = openat(directory_.get(), kTNHSafeHarborContainerDirectoryName,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      TNSetError(error, posixError(errno, "open of the container directory"));
      return false;
    }
    container_ = TNHDescriptor(fd);
    // fdopendir takes over its descriptor and closedir closes it. The duplicate is given up for
    // that, so the one in container_ stays open for the renames that follow.
    int listFd = dup(fd);
    // When dup fails, fdopendir is not called and errno is still dup's, so one branch reports both
    // failures.
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
      // Saved first, because close may change errno.
      int err = errno;
      if (listFd >= 0) close(listFd);
      TNSetError(error, posixError(err, "fdopendir of the container directory"));
      return false;
    }
    int err = 0;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared on each turn because the fstatat below may have left a value in it.
      errno = 0;
      struct dirent* entry = readdir(dir);
      if (!entry) {
        err = errno;
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // A link is not listed, so it stays behind and goes with the staged directory. An item whose
      // fstatat fails is listed all the same: its rename then fails and stops the creation, where
      // dropping it here would lose it silently.
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        TNLog(kSyslaneLevelDebug, kCreateFunction, "Ignoring symlink at %@/%s", containerURL().path(), name.c_str());
        continue;
      }
      names->push_back(std::move(name));
    }
    closedir(dir);
    // A partial list counts as a failure. Items it missed would not be moved, yet would be deleted
    // with the staged directory after a success.
    if (err != 0) {
      TNSetError(error, posixError(err, "readdir of the container directory"));
      return false;
    }
    return true;
  }

  URL containerURL() const {
    return staged_.URLByAppendingPathComponent(kTNHSafeHarborContainerDirectoryName, true);
  }
  // Usable only after listContainer has succeeded; the descriptor still belongs to this object.
  int containerFd() const { return container_.get(); }

 private:
  std::optional<PlistDictionary> readInfoFile(TNErrorRef* error) const {
    // O_PATH is enough here, as the descriptor serves only as the starting point of the next
    // openat.
    TNHDescriptor infoDirectory(openat(directory_.get(), kTNHSafeHarborInfoDirectoryName,
                                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!infoDirectory.valid()) {
      TNSetError(error, posixError(errno, "open of the Info directory"));
      return std::nullopt;
    }
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the type check below is
    // what turns a link away. Such an open also does not block on a FIFO.
    TNHDescriptor file(openat(infoDirectory.get(), kTNHSafeHarborInfoPlistName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || fstat(file.get(), &st) != 0) {
      TNSetError(error, posixError(errno, "open of Info.plist"));
      return std::nullopt;
    }
    // A link is reported as ELOOP; a directory, a device or a file of another owner as EPERM.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      TNSetError(error, posixError(S_ISLNK(st.st_mode) ? ELOOP : EPERM,
                                   "Info.plist is not a regular file of the safe harbor's owner"));
      return std::nullopt;
    }
    // Read through the held descriptor: the file checked is the file read.
    std::optional<PlistValue> value =
        PlistReadFile("/proc/self/fd/" + std::to_string(file.get()), nullptr, error);
    if (!value) return std::nullopt;
    // A plist may parse well and still have an array or a string at its root, for which there is
    // no dictionary to return.
    if (!value->dictionary()) {
      TNSetError(error, TNError::make(kGeneralErrorDomain, 2048,
                                      {{kLocalizedDescriptionKey, "The safe harbor Info.plist is not a dictionary"}}));
      return std::nullopt;
    }
    // Copied out, because the parsed value ends with this function.
    return *value->dictionary();
  }

  URL staged_;
  TNHDescriptor directory_;
  TNHDescriptor container_;
};

// Items moved from the staged "Container" into the new container, and how to
// give them back.
class HarborFill {
 public:
  // Only a reference to the staged side is kept, so the StagedHarbor must outlive this object.
  HarborFill(const StagedHarbor& staged, URL containerURL) : staged_(staged), containerURL_(std::move(containerURL)) {}

  bool openContainer(TNErrorRef* error) {
    int err = 0;
    container_ = TNHOpenDirectoryNoFollow(containerURL_.path(), &err);
    if (container_.valid()) return true;
    TNSetError(error, posixError(err, "open of the new container"));
    return false;
  }

  // Moves one item in, replacing what the new container has of that name.
  bool move(const std::string& name, TNErrorRef* error) {
    // These two URLs appear only in messages; the work below goes through the descriptors.
    URL source = staged_.containerURL().URLByAppendingPathComponent(name);
    URL destination = containerURL_.URLByAppendingPathComponent(name);
    TNErrorRef removeError;
    // The new container may already have an item of this name, which would make the rename below
    // fail with EEXIST. A failed removal is only logged, since that rename then decides the
    // outcome.
    if (!TNFileManager::defaultManager()->removeItemAtURL(URL::fileURL(heldPath(container_.get(), name)), &removeError))
      TNLog(kSyslaneLevelError, kCreateFunction, "Failed to remove destination of safe harbor install %@ : %@",
            destination, removeError);
    if (renameat2(staged_.containerFd(), name.c_str(), container_.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      // Only renamed items are recorded. A copied one still has its original in the staged
      // directory, so giveBack has nothing to do for it.
      moved_.push_back(name);
      return true;
    }
    int err = errno;
    TNErrorRef moveError;
    if (err == EXDEV) {
      // Another file system: a copy, whose original goes with the staged
      // directory once the safe harbor stands (nothing to give back before).
      if (TNFileManager::defaultManager()->copyItemAtURL(URL::fileURL(heldPath(staged_.containerFd(), name)),
                                                         URL::fileURL(heldPath(container_.get(), name)), &moveError))
        return true;
    } else {
      moveError = posixError(err, TNFormat("rename of %@ to %@", source.path(), destination.path()));
    }
    // Reached from both branches; the underlying error is the copy's or the rename's.
    TNSetError(error, _CreateAndLogError(kCreateFunction, __LINE__, TNInstallerErrorDomain, 21, moveError, nullptr,
                                         "Failed to move %@ to %@ : %@", source, destination, moveError));
    return false;
  }

  // Gives every moved item back to the staged directory; false when one
  // could not go back (it is then still in the new container).
  bool giveBack() {
    bool all = true;
    for (const std::string& name : moved_) {
      // RENAME_NOREPLACE keeps an item that has meanwhile appeared under the staged name from
      // being overwritten. The loop goes on after a failure so that as many items as possible
      // return.
      if (renameat2(container_.get(), name.c_str(), staged_.containerFd(), name.c_str(), RENAME_NOREPLACE) == 0)
        continue;
      all = false;
      TNLog(kSyslaneLevelError, kCreateFunction,
            "Failed to move %@ back from the failed safe harbor container %@ : %s",
            containerURL_.URLByAppendingPathComponent(name), containerURL_.path(), strerror(errno));
    }
    moved_.clear();
    return all;
  }

 private:
  const StagedHarbor& staged_;
  URL containerURL_;
  TNHDescriptor container_;
  std::vector<std::string> moved_;
};

}  // namespace

std::shared_ptr<TNHSafeHarborManager> TNHSafeHarborManager::defaultManager() {
  // Initialised once, even with several threads calling. It uses new because the constructor is
  // private and std::make_shared could not reach it.
  static std::shared_ptr<TNHSafeHarborManager> instance(new TNHSafeHarborManager());
  return instance;
}

// Nothing is undone before the container is created. After that, failures go through abandon until
// the container is live, and from then on the call succeeds.
bool TNHSafeHarborManager::fromTNH_createSafeHarborWithIdentifier(const std::string& identifier,
                                                                 TNContainerContentClass type,
                                                                 const URL& stagedDirectory, TNErrorRef* error) {
  if (!_checkSafeHarborType(type, kCreateFunction, error)) return false;
  StagedHarbor staged;
  if (TNErrorRef refused = staged.open(stagedDirectory)) {
    TNSetError(error, refused);
    return false;
  }
  std::optional<PlistDictionary> info = staged.readInfo(error);
  if (!info) return false;

  bool created = false;
  TNErrorRef lookupError;
  std::shared_ptr<TNDataContainer> container =
      TNDataContainer::containerWithIdentifier(identifier, type, true, &created, &lookupError);
  if (!container) {
    TNSetError(error, _CreateAndLogError(kCreateFunction, __LINE__, TNInstallerErrorDomain, 21, lookupError, nullptr,
                                         "Failed to create container with identifier %@ of type %ld: %@", identifier,
                                         static_cast<long>(type), lookupError));
    return false;
  }
  // Returns directly and not through abandon, which would destroy a container that was there
  // before this call.
  if (!created) {
    TNSetError(error, _CreateAndLogError(kCreateFunction, __LINE__, TNInstallerErrorDomain, 32, nullptr, nullptr,
                                         "Safe harbor already exists with identifier %@ for type %ld", identifier,
                                         static_cast<long>(type)));
    return false;
  }

  URL containerURL = container->containerURL();
  // Empty until the staged items have been listed; abandon tests it, so a failure before that
  // point has nothing to give back.
  std::optional<HarborFill> fill;
  // Wraps a failed step in code 21, with the line of the step passed in by the caller.
  auto made = [&](int line, const TNErrorRef& underlying, const char* format, auto&&... args) {
    return _CreateAndLogError(kCreateFunction, line, TNInstallerErrorDomain, 21, underlying, nullptr, format,
                              std::forward<decltype(args)>(args)...);
  };
  // Returns false on each path, so a failed step can return its result directly. If items A and B
  // were renamed and C fails, A and B go back and then the container is destroyed.
  auto abandon = [&](TNErrorRef failure) {
    TNSetError(error, std::move(failure));
    // What was moved in goes back first, so that destroying the container
    // loses nothing; an item that cannot go back keeps the container.
    if (fill && !fill->giveBack()) return false;
    // The callback captures copies, so it does not depend on this call's locals still existing.
    // Its error is only logged: the caller gets the failure that led here.
    container->container()->destroyContainerWithCompletion([identifier, type](TNErrorRef destroyError) {
      if (destroyError)
        TNLog(kSyslaneLevelError, kCreateFunction,
              "Failed to destroy safe harbor container from failed register operation for identifier %@ container "
              "type %ld : %@",
              identifier, static_cast<long>(type), destroyError);
    });
    return false;
  };

  if (containerURL.empty())
    return abandon(made(__LINE__, nullptr,
                        "Failed to get URL for new safe harbor container with identifier %@ type %ld: %@", identifier,
                        static_cast<long>(type), TNFormatArg(nullptr)));
  TNErrorRef infoError;
  // Done before any item moves, so a failure here costs nothing but the new container.
  if (!container->container()->setInfoValue(PlistValue(*info), kTNSafeHarborInfoKey, &infoError))
    return abandon(made(__LINE__, infoError,
                        "Failed to set safe harbor attribute on new safe harbor container with identifier %@ type %ld: "
                        "%@",
                        identifier, static_cast<long>(type), infoError));
  std::vector<std::string> names;
  TNErrorRef listError;
  // The whole list is taken before the first move, because renaming entries out of a directory
  // while reading it can disturb the reading.
  if (!staged.listContainer(&names, &listError))
    return abandon(made(__LINE__, listError,
                        "Failed to get URLs for items in safe harbor's container directory at %@ : %@",
                        staged.containerURL().path(), listError));
  fill.emplace(staged, containerURL);
  TNErrorRef openError;
  if (!fill->openContainer(&openError))
    return abandon(made(__LINE__, openError,
                        "Failed to get URL for new safe harbor container with identifier %@ type %ld: %@", identifier,
                        static_cast<long>(type), openError));
  for (const std::string& name : names) {
    TNErrorRef moveError;
    // The error from move already has its code and is already logged, so it is passed on without
    // another wrapping.
    if (!fill->move(name, &moveError)) return abandon(moveError);
  }
  TNErrorRef structureError;
  // Comes after the moves, since these may have replaced default items of the container with
  // staged ones.
  if (!container->container()->recreateDefaultStructureWithError(&structureError))
    return abandon(made(__LINE__, structureError,
                        "Failed to recreate default container structure for container with identifier %@ type %ld: %@",
                        identifier, static_cast<long>(type), structureError));
  TNErrorRef liveError;
  // The last step that can fail the call; up to here the moved items can still go back.
  if (!container->makeContainerLiveWithError(&liveError))
    return abandon(made(__LINE__, liveError,
                        "Failed to make safe harbor active for container with identifier %@ type %ld: %@", identifier,
                        static_cast<long>(type), liveError));

  TNErrorRef removeError;
  // Also removes the links left out of the listing and the originals of copied items. A failure is
  // only logged, because the container is live by now and reporting an error would deny a safe
  // harbor that exists.
  if (!TNHRemoveItemNoFollow(stagedDirectory, &removeError))
    TNLog(kSyslaneLevelError, kCreateFunction, "Failed to remove safe harbor directory at %@", stagedDirectory.path());
  return true;
}
