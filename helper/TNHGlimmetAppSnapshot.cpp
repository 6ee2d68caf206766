// Building a wearable-app snapshot by descriptor: the destination and its
// two directories, the clone or the placeholder, and the result.
#include "helper/TNHGlimmetAppSnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "helper/TNHFileManager.h"
#include "helper/TNHFileSupport.h"
#include "library/base/TNErrors.h"
#include "library/base/TNOwnershipWalk.h"
#include "library/base/TNUtilities.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/delta/delta_update.h"
#include "platform/dataprotection/DataProtection.h"
#include "platform/fileops/CopyFile.h"
#include "platform/log/Syslane.h"

namespace {

// Builds a snapshot of an app's wearable app in a destination that must not exist yet. The
// destination is checked, its parent held open, and the app looked up before anything is made;
// then the top, payload and app directories are created, each inside the descriptor of the one
// above. The app directory is filled either with a placeholder of icons and a small Info.plist, or
// with a full copy, which also brings the container's metadata file. The build stores the bundle
// identifier and disk usage on the object, and the public method turns them into the result
// dictionary.
constexpr const char* kCreateFunction = "-[TNGlimmetAppSnapshot _createSnapshotWithError:]";
constexpr mode_t kDirectoryMode = 0755;
constexpr int kDirectoryProtectionClass = 4;

// The line is a parameter because __LINE__ written in here would report this helper instead of the
// place that failed.
template <typename... Args>
TNErrorRef posixError(int line, int err, const char* format, Args&&... args) {
  return _CreateError(kCreateFunction, line, kPOSIXErrorDomain, err, nullptr, nullptr, format,
                      std::forward<Args>(args)...);
}

// The result is usable only while directoryFd stays open in this process.
std::string heldPath(int directoryFd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(directoryFd) + "/" + name;
}

// Makes name in the directory held at parent with a plain mkdir (anything
// already there fails), opens it without following a link, and gives it the
// snapshot's mode and class. The directory opened must be the caller's own:
// one that someone else put there in between is refused.
TNHDescriptor makeDirectory(int parent, const std::string& name, const std::string& path, TNErrorRef* error) {
  // mkdirat does not follow a link in the last component, so even a dangling link at name gives
  // EEXIST.
  if (mkdirat(parent, name.c_str(), kDirectoryMode) != 0) {
    // Saved before building the error, which may change errno.
    int err = errno;
    if (err == EEXIST)
      TNSetError(error, _CreateAndLogError(kCreateFunction, __LINE__, TNInstallerErrorDomain, 84, nullptr, nullptr,
                                           "Clone destination %@ already exists.", path));
    else
      TNSetError(error, posixError(__LINE__, err, "mkdir of %@ failed: %s", path, strerror(err)));
    return TNHDescriptor();
  }
  // A readable descriptor rather than O_PATH, since fchmod refuses O_PATH and the placeholder's
  // app directory is later listed through it.
  TNHDescriptor directory(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) {
    int err = errno;
    TNSetError(error, posixError(__LINE__, err, "opendir of %@ failed: %s", path, strerror(err)));
    return TNHDescriptor();
  }
  struct stat st {};
  // A wrong owner leaves no errno, so EPERM is reported for both halves of this test.
  if (fstat(directory.get(), &st) != 0 || st.st_uid != geteuid()) {
    TNSetError(error, posixError(__LINE__, EPERM, "%@ is not the directory just made", path));
    return TNHDescriptor();
  }
  // The mode exactly, whatever the process's file-creation mask.
  if (fchmod(directory.get(), kDirectoryMode) != 0 ||
      DataProtectionSetClass(directory.get(), kDirectoryProtectionClass) != 0) {
    int err = errno;
    TNSetError(error, posixError(__LINE__, err, "Failed to setclass(%d) on directory %@: %s",
                                 kDirectoryProtectionClass, path, strerror(err)));
    return TNHDescriptor();
  }
  return directory;
}

// An absolute path with a last component and no "." or ".." on the way.
bool isPlainAbsolutePath(const std::string& path) {
  // "/" is refused because it has no name to create in a parent.
  if (path.empty() || path[0] != '/' || path == "/") return false;
  for (const std::string& component : TNPathComponents(path))
    if (component == "." || component == "..") return false;
  return true;
}

}  // namespace

bool TNHGlimmetAppSnapshot::createSnapshotWithError(TNErrorRef* error) {
  // Must run first: the dictionary below reads the disk usage and bundle identifier that the build
  // stores. After a failure the result is left unset.
  if (!_createSnapshotWithError(error)) return false;
  setResultDict(PlistDictionary{{kTNGlimmetSnapshotDiskUsageKey, PlistValue(diskUsage())},
                                {kTNGlimmetSnapshotBundleIdentifierKey, glimmetAppBundleID()}});
  return true;
}

bool TNHGlimmetAppSnapshot::_createSnapshotWithError(TNErrorRef* error) {
  const std::string& destination = destURL().path();
  if (!isPlainAbsolutePath(destination)) {
    TNSetError(error, _CreateAndLogError(kCreateFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                         "Clone destination %@ is not an absolute path without \".\" or \"..\" "
                                         "components.",
                                         destination));
    return false;
  }
  // The parent is held from here on: what the destination's name means
  // cannot change under the build.
  TNHParentAndName place;
  // err receives the errno from the parent lookup and is reused for later failures.
  int err = 0;
  if (!TNHOpenParentNoFollow(destination, &place, &err)) {
    TNSetError(error, posixError(__LINE__, err, "open of the parent of %@ without following links failed: %s",
                                 destination, strerror(err)));
    return false;
  }
  struct stat st {};
  // An early answer before the costlier lookup; a link counts as existing even if its target is
  // gone. An item that appears after this check is still caught by mkdirat in makeDirectory, with
  // the same error code 84.
  if (fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    TNSetError(error, _CreateAndLogError(kCreateFunction, __LINE__, TNInstallerErrorDomain, 84, nullptr, nullptr,
                                         "Clone destination %@ already exists.", destination));
    return false;
  }
  // ENOENT is the one wanted outcome. With any other error it is unknown whether the name is free.
  if (errno != ENOENT) {
    err = errno;
    TNSetError(error, posixError(__LINE__, err, "lstat of %@ failed: %s", destination, strerror(err)));
    return false;
  }

  // Kept apart from error so that a lookup that fails without giving a reason can be told from one
  // that does, and gets an error of its own.
  TNErrorRef lookupError;
  std::shared_ptr<TNBundleContainer> container =
      TNBundleContainer::appBundleContainerWithIdentifier(bundleID(), false, nullptr, &lookupError);
  if (!container) {
    TNSetError(error, lookupError ? lookupError
                                  : _CreateAndLogError(kCreateFunction, __LINE__, TNInstallerErrorDomain, 26, nullptr,
                                                       nullptr, "No bundle container found for identifier %@",
                                                       bundleID()));
    return false;
  }
  std::shared_ptr<TNEmbeddedDovikBundle> app = _gmBundleForAppContainer(container, error);
  if (!app) return false;
  // Stored before any directory is made.
  setGlimmetAppBundleID(app->identifier());

  const std::string appName = app->bundleURL().lastPathComponent();
  // The name becomes a directory inside the payload, so a name such as ".." or "a/b" would lead
  // elsewhere.
  if (!_iconNameIsSingleComponent(appName)) {
    TNSetError(error, _CreateAndLogError(kCreateFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Wearable app directory name %@ is not one path component", appName));
    return false;
  }
  // For the destination "/s/x" and an app "W.app", the app path is "/s/x/", the payload name, then
  // "/W.app". The directories themselves are made through descriptors.
  const std::string payloadPath = destination + "/" + kTNHSnapshotPayloadDirectoryName;
  const std::string appPath = payloadPath + "/" + appName;
  // The order matters: each call needs the descriptor returned by the one before, and all three
  // stay open until the function returns.
  TNHDescriptor top = makeDirectory(place.parent.get(), place.name, destination, error);
  if (!top.valid()) return false;
  TNHDescriptor payload = makeDirectory(top.get(), kTNHSnapshotPayloadDirectoryName, payloadPath, error);
  if (!payload.valid()) return false;
  TNHDescriptor appDirectory = makeDirectory(payload.get(), appName, appPath, error);
  if (!appDirectory.valid()) return false;

  // A placeholder is complete after this branch and gets no metadata file.
  if (placeholderOnly()) {
    if (!_createPlaceholderForApp(*app, appDirectory.get(), appPath, error)) return false;
    // Measured after filling, so that the icons and Info.plist are counted. An entry that cannot
    // be measured lowers the number but does not fail the snapshot.
    setDiskUsage(TNHFileManager::defaultManager()->diskUsageOfDirectory(appDirectory.get(), appPath));
    return true;
  }
  // Filled in by the copy of the app; the metadata file copied afterwards is not added.
  uint64_t usage = 0;
  if (!_hardLinkCopyURL(app->bundleURL(), appDirectory.get(), appPath, &usage, error)) return false;
  URL metadata = container->containerURL().URLByAppendingPathComponent(kTNHSnapshotMetadataFileName);
  // The metadata file is optional: ENOENT skips it, while any other error fails the snapshot.
  // lstat looks at the item itself, so a dangling link counts as present.
  if (lstat(metadata.path().c_str(), &st) == 0) {
    if (CopyFileTreeAt(AT_FDCWD, metadata.path(), top.get(), kTNHSnapshotMetadataFileName) != 0) {
      err = errno;
      TNSetError(error, posixError(__LINE__, err, "copyfile of %@ to %@ failed: %s", metadata.path(),
                                   destination + "/" + kTNHSnapshotMetadataFileName, strerror(err)));
      return false;
    }
  } else if (errno != ENOENT) {
    err = errno;
    TNSetError(error, posixError(__LINE__, err, "stat of %@ failed: %s", metadata.path(), strerror(err)));
    return false;
  }
  // Set only once the copy and the metadata step have both succeeded.
  setDiskUsage(usage);
  return true;
}

std::shared_ptr<TNEmbeddedDovikBundle> TNHGlimmetAppSnapshot::_gmBundleForAppContainer(
    const std::shared_ptr<TNBundleContainer>& container, TNErrorRef* error) {
  static const char* kFunction = "-[TNGlimmetAppSnapshot _gmBundleForAppContainer:error:]";
  const std::shared_ptr<TNExecutableBundle>& bundle = container->bundle();
  if (!bundle) {
    // Asking nothing for its wearable app would fail without a reason.
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 26, nullptr, nullptr,
                                         "The bundle container of %@ at %@ holds no app bundle", bundleID(),
                                         container->containerURL().path()));
    return nullptr;
  }
  // The lookup's own reason is passed on when there is one; code 85 is used only when it found
  // nothing and gave none.
  TNErrorRef lookupError;
  std::shared_ptr<TNEmbeddedDovikBundle> app = bundle->glimmetAppBundleForGMVersionOrEarler(
      onlyV1() ? TNGlimmetVersion_1_0 : TNGlimmetVersion_2_0, &lookupError);
  if (app) return app;
  TNSetError(error, lookupError ? lookupError
                                : _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 85, nullptr, nullptr,
                                                     "No Glimmet app bundle found for app %@", bundleID()));
  return nullptr;
}

std::vector<std::string> TNHGlimmetAppSnapshot::_iconNamesForApp(const TNBundle& bundle) {
  // Names the keys of interest for the loader. The nested lists are reached through ZCBundleIcons.
  static const std::set<std::string> kKeys = {"ZCBundleIconFiles", "ZCBundleIconFile", "ZCBundleIcons"};
  std::optional<PlistDictionary> info = TNLoadInfoPlist(bundle.bundleURL(), &kKeys);
  if (!info) return {};
  // The top-level list wins over the one under the primary icon. The nested list is tried only
  // when the top-level one is absent, not when it is empty.
  const PlistArray* list = info->array("ZCBundleIconFiles");
  if (!list) {
    const PlistDictionary* icons = info->dictionary("ZCBundleIcons");
    const PlistDictionary* primary = icons ? icons->dictionary("ZCBundlePrimaryIcon") : nullptr;
    list = primary ? primary->array("ZCBundleIconFiles") : nullptr;
  }
  std::vector<std::string> names;
  // A list with entries decides alone, even if none of them is a string and the result is empty. A
  // missing or empty list falls through to the single ZCBundleIconFile.
  if (list && !list->empty()) {
    for (const PlistValue& entry : *list)
      if (const std::string* name = entry.string()) names.push_back(*name);
    return names;
  }
  if (const std::string* single = info->string("ZCBundleIconFile")) names.push_back(*single);
  return names;
}

std::vector<std::string> TNHGlimmetAppSnapshot::_iconFileNamesForName(const std::string& name) {
  return {name, name + ".png", name + "@2x.png", name + "@3x.png"};
}

// Applied to the app's directory name and to icon names from its Info.plist. A NUL is refused
// because c_str() would end there, so the file used would differ from the name checked.
bool TNHGlimmetAppSnapshot::_iconNameIsSingleComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool TNHGlimmetAppSnapshot::_createPlaceholderForApp(const TNEmbeddedDovikBundle& app, int appDirectory,
                                                     const std::string& appPath, TNErrorRef* error) {
  static const char* kFunction = "-[TNGlimmetAppSnapshot _createPlaceholderForApp:atURL:error:]";
  const std::string bundlePath = app.bundleURL().path();
  // Opened once for all icons. A failure here does not stop the placeholder; it is logged for each
  // icon file that would have been looked up.
  TNHDescriptor bundleDirectory(open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Saved now because later calls overwrite errno before the loop reports it.
  const int openError = bundleDirectory.valid() ? 0 : errno;
  PlistArray listed;
  for (const std::string& name : _iconNamesForApp(app)) {
    // A refused name is neither copied nor listed in the new Info.plist.
    if (!_iconNameIsSingleComponent(name)) {
      TNLog(kSyslaneLevelError, kFunction, "Icon name %@ of %@ is not a single path component; not copied", name,
            bundlePath);
      continue;
    }
    // Listed before copying, so the name stays in the Info.plist even if none of its files exists
    // or a copy fails.
    listed.emplace_back(name);
    for (const std::string& file : _iconFileNamesForName(name)) {
      int err = 0;
      struct stat st {};
      if (!bundleDirectory.valid()) {
        err = openError;
      } else if (fstatat(bundleDirectory.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // copied only when it exists
        err = errno;
      } else if (CopyFileTreeAt(bundleDirectory.get(), file, appDirectory, file) != 0) {
        err = errno;
      } else {
        continue;
      }
      // Icon failures end here in the log; what decides the method's result is the writing of the
      // Info.plist.
      TNLog(kSyslaneLevelError, kFunction, "Failed to copy icon: %@",
            posixError(__LINE__, err, "copyfile of %@ to %@ failed: %s", bundlePath + "/" + file,
                       appPath + "/" + file, strerror(err)));
    }
  }
  PlistDictionary info{{"ZCBundleIdentifier", app.identifier()}, {"ZCBundleExecutable", kTNHPlaceholderExecutableName}};
  // May be null, in which case the three optional keys below are left out. Keys the app lacks are
  // skipped as well.
  const PlistDictionary* subset = app.infoPlistSubset();
  for (const char* key : {"ZCBundleDisplayName", "ZCBundleVersion", "ZCBundleShortVersionString"})
    if (const PlistValue* value = subset ? subset->find(key) : nullptr) info.set(key, *value);
  // Rebuilds the icons in the nested form whatever form the app used, and writes an empty list
  // when there were none. listed is moved from here, so it must not be used afterwards.
  info.set("ZCBundleIcons",
           PlistDictionary{{"ZCBundlePrimaryIcon", PlistDictionary{{"ZCBundleIconFiles", std::move(listed)}}}});
  // Through the held directory: the file lands in the app directory made above.
  return TNWriteDictionaryToURL(info, URL::fileURL(heldPath(appDirectory, "Info.plist")), kTNPropertyListBinaryFormat,
                                kTNDataWritingAtomic, error);
}

bool TNHGlimmetAppSnapshot::_hardLinkCopyURL(const URL& source, int destination, const std::string& destinationPath,
                                             uint64_t* diskUsage, TNErrorRef* error) {
  // Paired with the clear right after the copy, which comes before the result is tested so that
  // success and failure both release it.
  TNAssertHighResourceUsage();
  // The app directory already exists and is passed as a descriptor, so the copy goes into the
  // directory made earlier. diskUsage is handed through for the copy to fill.
  bool copied = hardlink_copy_hierarchy_at(source.path().c_str(), destination, destinationPath.c_str(),
                                           TNCloneFileMode::Copy, diskUsage);
  TNClearResourceAssertion();
  if (copied) return true;
  TNSetError(error, _CreateAndLogError("-[TNGlimmetAppSnapshot _hardLinkCopyURL:toURL:diskUsage:error:]", __LINE__,
                                       TNInstallerErrorDomain, 4, nullptr, nullptr, "Failed to hardlink copy %@ to %@",
                                       source.path(), destinationPath));
  return false;
}
