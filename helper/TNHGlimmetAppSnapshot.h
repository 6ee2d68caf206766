// The helper's wearable-app snapshot: in a new destination directory D it
// builds D/"Payload"/<the wearable app's directory> as a clone of the app
// (with the companion's "SorvelMetadata.plist" copied to D) or as a
// placeholder (the app's icons and a minimal Info.plist), and reports the
// bytes of the app directory and the wearable app's identifier. It runs on
// the mobile user's thread.
//
// D is chosen by the daemon's client, so the builder takes it only as an
// absolute path without "." or ".." components, opens its parent without
// following a link at any component, makes D there with a plain mkdir that
// fails when anything is already there, and writes everything below D
// through the held descriptors of D, "Payload" and the app directory.
//
// The clone is a copy, not a tree of hard links. Installed bundles belong to
// the daemon's user, and under the kernel's protected-hardlinks setting
// (fs.protected_hardlinks, on by default) a thread of the mobile user may not
// link a file it does not own: every link would be refused. Copying outright
// gives the same tree without a refused link per file, works whatever the
// setting, and leaves a snapshot whose files belong to the mobile user. The
// reported size is still the copier's figure: the bytes the source's files
// and links occupy.
//
// Icon names come from the wearable app's Info.plist; a name is used only
// when it is one path component (not empty, without "/", not "." or ".."),
// and the icon files are copied from the bundle's own directory by
// descriptor, a link being copied as the link it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "library/bundles/TNGlimmetAppSnapshot.h"

class TNBundle;
class TNBundleContainer;
class TNEmbeddedDovikBundle;

// The items of a snapshot.
inline constexpr const char* kTNHSnapshotPayloadDirectoryName = "Payload";
inline constexpr const char* kTNHSnapshotMetadataFileName = "SorvelMetadata.plist";
inline constexpr const char* kTNHPlaceholderExecutableName = "Placeholder";

class TNHGlimmetAppSnapshot : public TNGlimmetAppSnapshot {
 public:
  using TNGlimmetAppSnapshot::TNGlimmetAppSnapshot;

  // Builds the snapshot; on success resultDict holds {"DiskUsageBytes",
  // "ZCBundleIdentifier"}. What was built before a failure stays.
  [[nodiscard]] bool createSnapshotWithError(TNErrorRef* error) override;
  // Builds the tree and sets glimmetAppBundleID and diskUsage.
  [[nodiscard]] bool _createSnapshotWithError(TNErrorRef* error);
  // The companion app's wearable app: Glimmet 1.0 only with onlyV1, else
  // 2.0 and failing that 1.0. A container without a bundle is an error.
  std::shared_ptr<TNEmbeddedDovikBundle> _gmBundleForAppContainer(const std::shared_ptr<TNBundleContainer>& container,
                                                                  TNErrorRef* error);
  // The icon names of the Info.plist, in order (strings only; unchecked).
  static std::vector<std::string> _iconNamesForApp(const TNBundle& bundle);
  // N, "N.png", "N@2x.png" and "N@3x.png".
  static std::vector<std::string> _iconFileNamesForName(const std::string& name);
  // Whether an icon name may be joined to a directory: one path component.
  static bool _iconNameIsSingleComponent(const std::string& name);
  // The icon files and the placeholder Info.plist, made in the app directory
  // held at appDirectory (appPath names it).
  [[nodiscard]] bool _createPlaceholderForApp(const TNEmbeddedDovikBundle& app, int appDirectory,
                                              const std::string& appPath, TNErrorRef* error);
  // The copier's clone of source into the directory held at destination.
  [[nodiscard]] bool _hardLinkCopyURL(const URL& source, int destination, const std::string& destinationPath,
                                      uint64_t* diskUsage, TNErrorRef* error);
};
