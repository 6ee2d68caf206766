// Data containers: lookups, the data container of an executable bundle and
// the content protection class kept with the container.
#include "library/containers/TNDataContainer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library/base/TNErrors.h"
#include "library/base/TNOwnershipWalk.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "platform/fileops/ReadLink.h"
#include "platform/log/Syslane.h"

namespace {
// What a data container reports when no class was stored with it.
constexpr int32_t kDefaultContentProtectionClass = 3;

constexpr const char* kLinkFunction = "-[TNDataContainer makeSymlinkToBundleInContainerIfNeeded:]";

// Names checked here are joined to the container's directory, so a slash or ".." could lead out of
// it: "My.app" passes, "../My.app" does not. An embedded NUL is refused because c_str() would end
// there, and the system call would act on a shorter name than the one checked.
bool isSinglePathComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The same place, spelled with or without "."/".." and trailing slashes.
bool sameLinkDestination(const URL& a, const URL& b) {
  // Lexical normalizing is meaningful for absolute paths alone, so an empty or relative one must
  // match exactly. "/a/./b/" equals "/a/b", but "../b" equals nothing except "../b". The empty
  // test also has to come before the look at the first character.
  if (a.empty() || b.empty() || a.path()[0] != '/' || b.path()[0] != '/') return a == b;
  return TNLexicallyNormalizedPath(a.path()) == TNLexicallyNormalizedPath(b.path());
}

TNErrorRef posixError(int err, const std::string& what) { return TNError::posix(err, what + ": " + strerror(err)); }

// The container's directory, held so that every link operation happens in
// it and not wherever a renamed path would lead.
class ContainerDirectory {
 public:
  // Opening can fail without the constructor saying so. The reason is kept in err_, and each link
  // operation checks fd_ first and reports that reason.
  explicit ContainerDirectory(const URL& url) : url_(url) {
    // O_PATH is enough for the *at calls and needs no read permission on the directory. O_NOFOLLOW
    // together with O_DIRECTORY makes the open fail when the last component of the path is a
    // symbolic link, so the handle is for a real directory.
    fd_ = url.empty() ? -1 : open(url.path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // An empty URL counts as ENOENT, which the lookup of an old link treats as "no link" and does
    // not log.
    if (fd_ < 0) err_ = url.empty() ? ENOENT : errno;
  }
  ~ContainerDirectory() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would share the descriptor, and both destructors would close it.
  ContainerDirectory(const ContainerDirectory&) = delete;
  ContainerDirectory& operator=(const ContainerDirectory&) = delete;

  URL urlOf(const std::string& name) const { return url_.URLByAppendingPathComponent(name); }

  // The link's content; nothing with a POSIX error (ENOENT: no such link).
  URL readLink(const std::string& name, TNErrorRef* error) const {
    if (fd_ < 0) {
      TNSetError(error, posixError(err_, "open of " + url_.path()));
      return URL();
    }
    std::string content;
    if (!ReadLinkAt(fd_, name.c_str(), &content)) {
      TNSetError(error, posixError(errno, "readlink of " + urlOf(name).path()));
      return URL();
    }
    return URL::fileURL(content);
  }

  // Removes the item only when it is a symbolic link; a missing item is success.
  bool removeLink(const std::string& name, TNErrorRef* error) const {
    if (fd_ < 0) {
      TNSetError(error, posixError(err_, "open of " + url_.path()));
      return false;
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines the link itself. Following it would make a dangling link look
    // missing and a link to a directory look like a directory.
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      TNSetError(error, posixError(errno, "lstat of " + urlOf(name).path()));
      return false;
    }
    if (!S_ISLNK(st.st_mode)) {
      TNSetError(error, posixError(EEXIST, urlOf(name).path() + " is not a symbolic link; it is kept"));
      return false;
    }
    // With flags 0 this call refuses directories, so a directory cannot be removed here even if
    // one has taken the link's place since the check.
    if (unlinkat(fd_, name.c_str(), 0) != 0) {
      TNSetError(error, posixError(errno, "unlink of " + urlOf(name).path()));
      return false;
    }
    return true;
  }

  // symlinkat does not replace an existing item but fails with EEXIST, so a caller that wants to
  // refresh a link must remove the old one first. The destination need not exist.
  bool createLink(const std::string& name, const URL& destination, TNErrorRef* error) const {
    if (fd_ < 0) {
      TNSetError(error, posixError(err_, "open of " + url_.path()));
      return false;
    }
    if (symlinkat(destination.path().c_str(), fd_, name.c_str()) != 0) {
      TNSetError(error, posixError(errno, "symlink at " + urlOf(name).path()));
      return false;
    }
    return true;
  }

 private:
  // Used to build paths for messages and for urlOf; the link operations themselves go through fd_.
  URL url_;
  int fd_ = -1;
  // Has a meaning only while fd_ is negative.
  int err_ = 0;
};
}  // namespace

// Null in gives null out, so a failed lookup does not become a wrapper with nothing behind it.
std::shared_ptr<TNDataContainer> TNDataContainer::initWithContainer(std::shared_ptr<HDMContainer> container) {
  if (!container) return nullptr;
  return std::shared_ptr<TNDataContainer>(new TNDataContainer(std::move(container)));
}

// Passed to the base class's lookups as their factory. What it builds is a TNDataContainer, and
// the unchecked static casts in the callers rely on that.
std::shared_ptr<TNContainer> TNDataContainer::wrap(std::shared_ptr<HDMContainer> container) {
  return initWithContainer(std::move(container));
}

std::shared_ptr<TNDataContainer> TNDataContainer::tempContainerWithIdentifier(const std::string& identifier,
                                                                              TNContainerContentClass contentClass,
                                                                              TNErrorRef* error) {
  return std::static_pointer_cast<TNDataContainer>(_tempContainer(&wrap, identifier, contentClass, error));
}

std::shared_ptr<TNDataContainer> TNDataContainer::containerWithIdentifier(const std::string& identifier,
                                                                          TNContainerContentClass contentClass,
                                                                          bool createIfNeeded, bool* created,
                                                                          TNErrorRef* error) {
  return std::static_pointer_cast<TNDataContainer>(
      _containerWithIdentifier(&wrap, identifier, contentClass, createIfNeeded, created, error));
}

std::optional<std::vector<std::shared_ptr<TNDataContainer>>> TNDataContainer::containersWithClass(
    TNContainerContentClass contentClass, TNErrorRef* error) {
  return castAll<TNDataContainer>(_containersWithClass(&wrap, contentClass, error));
}

std::shared_ptr<TNDataContainer> TNDataContainer::dataContainerForExecutableBundle(
    const std::shared_ptr<TNExecutableBundle>& bundle, bool createIfNeeded, bool temporary, bool* created,
    TNErrorRef* error) {
  // Fixes the factory to this class; the protected variant takes it as a parameter, so a derived
  // class can supply its own.
  return _dataContainerForExecutableBundle(&wrap, bundle, createIfNeeded, temporary, created, error);
}

// The bundle must not be null, as it is used without a check. Content class 0 means the bundle has
// no data container and ends in an error with *created false.
std::shared_ptr<TNDataContainer> TNDataContainer::_dataContainerForExecutableBundle(
    Wrap wrap, const std::shared_ptr<TNExecutableBundle>& bundle, bool createIfNeeded, bool temporary,
    bool* created, TNErrorRef* error) {
  int32_t contentClass = bundle->dataContainerContentClass();
  if (contentClass == 0) {
    TNSetError(error, _CreateAndLogError(
                          "+[TNDataContainer dataContainerForExecutableBundle:createIfNeeded:temporary:created:error:]",
                          __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                          "Can't get data container for bundle %@", bundle));
    if (created) *created = false;
    return nullptr;
  }
  // A temporary container is made anew each time, so createIfNeeded plays no part on this path.
  if (temporary) {
    auto fresh = std::static_pointer_cast<TNDataContainer>(_tempContainer(wrap, bundle->identifier(), contentClass, error));
    // "Created" only when there is a container to show for it.
    if (created) *created = fresh != nullptr;
    return fresh;
  }
  return std::static_pointer_cast<TNDataContainer>(
      _containerWithIdentifier(wrap, bundle->identifier(), contentClass, createIfNeeded, created, error));
}

// A nonzero class is read once and then answered from the field. The default is returned without
// being kept: with nothing stored, each call gives 3 and looks again, so a class stored later is
// still noticed.
int32_t TNDataContainer::contentProtectionClass() {
  if (contentProtectionClass_ != 0) return contentProtectionClass_;
  // The error is dropped, so a failed read gives the default just as a missing value does.
  std::optional<PlistValue> stored = container()->infoValueForKey(kTNContentProtectionClassInfoKey, nullptr);
  if (!stored || !stored->isNumber()) return kDefaultContentProtectionClass;
  contentProtectionClass_ = static_cast<int32_t>(stored->int64Value());
  return contentProtectionClass_;
}

// The field changes only after the store has accepted the value, so after a failure the getter
// still answers as before. Storing 0 leaves the field at "not read yet"; the getter then reads the
// number 0 back and returns 0, not 3.
void TNDataContainer::setContentProtectionClass(int32_t protectionClass) {
  TNErrorRef error;
  if (!container()->setInfoValue(PlistValue(protectionClass), kTNContentProtectionClassInfoKey, &error)) {
    TNLog(kSyslaneLevelError, "-[TNDataContainer setContentProtectionClass:]",
          "Failed to save content protection class value on data container %@ : %@", container()->identifier(), error);
    return;
  }
  contentProtectionClass_ = protectionClass;
}

std::optional<std::string> TNDataContainer::_compatibilityLinkName() {
  TNErrorRef error;
  std::optional<PlistValue> value = container()->infoValueForKey(kTNWorkaroundBundleSymlinkNameInfoKey, &error);
  if (!value || !value->string()) {
    // A container that never had a link has no such value, which is normal and stays quiet. Other
    // errors, and a value that is not a string, are logged.
    if (!(error && error->domain() == HDMErrorDomain && error->code() == kHDMErrorNoSuchInfoValue))
      TNLog(kSyslaneLevelError, "-[TNDataContainer _oldCompatiblityLinkDestination]",
            "Failed to get value for key %@ on data container %@ : %@", kTNWorkaroundBundleSymlinkNameInfoKey,
            containerURL().path(), error);
    return std::nullopt;
  }
  const std::string& name = *value->string();
  // The name is later used to remove an item from the container, so it must not reach outside it.
  // A bad name is treated as if none had been recorded.
  if (!isSinglePathComponent(name)) {
    TNLog(kSyslaneLevelError, "-[TNDataContainer _oldCompatiblityLinkDestination]",
          "Ignoring symlink name %@ recorded on data container %@: it is not a single path component", name,
          containerURL().path());
    return std::nullopt;
  }
  return name;
}

URL TNDataContainer::_oldCompatiblityLinkDestination() {
  std::optional<std::string> name = _compatibilityLinkName();
  return name ? _destinationOfCompatibilityLinkNamed(*name) : URL();
}

// Opens the directory for this one read. An empty URL covers both a missing link and a failed
// read; only the failed read is logged.
URL TNDataContainer::_destinationOfCompatibilityLinkNamed(const std::string& name) {
  ContainerDirectory directory(containerURL());
  TNErrorRef error;
  URL destination = directory.readLink(name, &error);
  if (destination.empty() && !(error && error->domain() == kPOSIXErrorDomain && error->code() == ENOENT))
    TNLog(kSyslaneLevelError, "-[TNDataContainer _oldCompatiblityLinkDestination]",
          "Failed to determine destination of link at %@ : %@", directory.urlOf(name).path(), error);
  return destination;
}

URL TNDataContainer::_compatibilityLinkDestinationForBundleContainer(
    const std::shared_ptr<TNBundleContainer>& bundleContainer) {
  static const char* kFunction = "-[TNDataContainer _compatibilityLinkDestinationForBundleContainer:]";
  const std::shared_ptr<TNExecutableBundle>& bundle = bundleContainer->bundle();
  // A container without a bundle needs no link, and none is asked for.
  if (!bundle) return URL();
  uint32_t version = bundleContainer->bundleMaxLinkedSDKVersion();
  // 0 means the version could not be found. It has to be caught before the comparison below, where
  // it would pass for a very old SDK and ask for a link.
  if (version == 0) {
    TNLog(kSyslaneLevelError, kFunction, "Unable to determine SDK version for executable at %@",
          bundle->bundleURL().path());
    return URL();
  }
  // The threshold itself is already new enough: 0x7ffff gets the link, 0x80000 does not.
  if (version < kTNCompatibilityLinkSDKThreshold) {
    TNLog(kSyslaneLevelDebug, kFunction,
          "Link needed in data container because bundle was linked against SDK version 0x%08x", version);
    return bundle->bundleURL();
  }
  TNLog(kSyslaneLevelDebug, kFunction, "Skipping compatibility symlink because app was linked with SDK version 0x%08x",
        version);
  return URL();
}

// Compares the wanted destination with what the recorded link points to now. Neither present, or
// both the same place: nothing to do. Old one only: it is removed and its record cleared. New one
// only: it is created. Both but different, as after the bundle has moved: the old one is removed,
// then the new one created and recorded.
void TNDataContainer::makeSymlinkToBundleInContainerIfNeeded(const std::shared_ptr<TNBundleContainer>& bundleContainer) {
  if (!bundleContainer || !bundleContainer->bundle()) {
    TNLog(kSyslaneLevelError, kLinkFunction, "Failed to get executable bundle in container %@",
          bundleContainer ? TNFormatArg(bundleContainer->container()) : TNFormatArg(nullptr));
    return;
  }
  URL destination = _compatibilityLinkDestinationForBundleContainer(bundleContainer);
  std::optional<std::string> oldName = _compatibilityLinkName();
  // Empty when no name is recorded, and also when the recorded link is gone, so a link the app
  // deleted is made again if it is still needed.
  URL oldDestination = oldName ? _destinationOfCompatibilityLinkNamed(*oldName) : URL();
  if (destination.empty() && oldDestination.empty()) {
    TNLog(kSyslaneLevelDebug, kLinkFunction, "Got nil linkDestination and oldLinkDestination; not doing anything");
    return;
  }
  std::string newName = destination.lastPathComponent();
  if (!destination.empty() && !oldDestination.empty() && sameLinkDestination(destination, oldDestination)) {
    TNLog(kSyslaneLevelDebug, kLinkFunction, "Existing link is fine, leaving it there.");
    return;
  }
  // Removing and creating share this one handle, so both act on the same directory even if its
  // path is renamed in between.
  ContainerDirectory directory(containerURL());
  if (!oldDestination.empty()) {
    // By the recorded name: the link's content is the app's to change.
    URL oldLink = directory.urlOf(*oldName);
    TNLog(kSyslaneLevelDebug, kLinkFunction, "Deleting old link at %@ because it's not needed or not correct anymore",
          oldLink.path());
    TNErrorRef removeError;
    // A failed removal is logged and does not stop the creation of the new link, which usually has
    // another name or meets the leftover item itself.
    if (!directory.removeLink(*oldName, &removeError))
      TNLog(kSyslaneLevelError, kLinkFunction, "Failed to remove previous symlink at %@ : %@", oldLink.path(),
            removeError);
    // The record is cleared here only when no new link follows. Otherwise it is overwritten at the
    // end, once the new link exists.
    if (destination.empty()) {
      TNErrorRef unsetError;
      if (!container()->setInfoValue(PlistValue(), kTNWorkaroundBundleSymlinkNameInfoKey, &unsetError))
        TNLog(kSyslaneLevelError, kLinkFunction, "Failed to unset previous symlink name attribute on container %@: %@",
              container(), unsetError);
    }
  }
  if (destination.empty()) return;
  // The new name gets the same check as a recorded one, because it is used in the directory in the
  // same way and is read back through that check on the next run.
  if (!isSinglePathComponent(newName)) {
    TNLog(kSyslaneLevelError, kLinkFunction, "Not creating a link named %@: it is not a single path component",
          newName);
    return;
  }
  URL link = directory.urlOf(newName);
  TNLog(kSyslaneLevelDebug, kLinkFunction, "Creating new link at %@", link.path());
  // Only an earlier link gives way; the app's own items of that name stay,
  // and the link is then not made.
  TNErrorRef ignored;
  (void)directory.removeLink(newName, &ignored);
  TNErrorRef linkError;
  // If the app has a real file or directory of this name, the removal above has refused it and
  // this call fails with EEXIST. Returning then keeps the name of an item that is not the link
  // from being recorded.
  if (!directory.createLink(newName, destination, &linkError)) {
    TNLog(kSyslaneLevelError, kLinkFunction, "Failed to create symlink at path %@ to %@ : %@", link.path(),
          destination.path(), linkError);
    return;
  }
  TNErrorRef setError;
  // Written last, so the name is stored for a link that exists. The next run finds the link
  // through this record.
  if (!container()->setInfoValue(PlistValue(newName), kTNWorkaroundBundleSymlinkNameInfoKey, &setError))
    TNLog(kSyslaneLevelError, kLinkFunction, "Failed to set symlink name attribute on container %@: %@", container(),
          setError);
}
