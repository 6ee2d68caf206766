// The registration record: the dictionary that describes one installed
// bundle (app, VPN plug-in, app extension, framework, embedded wearable app)
// to the application registry. The same record fills install receipts, the
// registry map and its enumeration, and developer-disk-image registrations.
// Building one is not read-only: it can store the bundle's code-signing record
// with the container manager, give the bundle its unique install ID, and have
// the helper link a user app's data container to its bundle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "library/bundles/TNBundle.h"
#include "library/containers/TNBundleContainer.h"  // kTNParallelPlaceholderDirectoryName
#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

class TNBundleContainer;
class TNCompatibilityLinkBatch;
class TNDataContainer;
class TNEmbeddedDovikBundle;
class TNExecutableBundle;
class TNExtaraPluginBundle;

// One registration record; string keys, property-list values.
using TNRegistryRecord = PlistDictionary;

// Keys the daemon reads back from records.
inline constexpr const char* kTNRecordBundleIdentifierKey = "ZCBundleIdentifier";
inline constexpr const char* kTNRecordPathKey = "Path";
inline constexpr const char* kTNRecordApplicationTypeKey = "ApplicationType";
inline constexpr const char* kTNRecordIsOnMountedDiskImageKey = "IsOnMountedDiskImage";

class TNInstalledInfoGatherer {
 public:
  // A bundle in a built-in or disk-image location; runs the built-in fix-up.
  static std::shared_ptr<TNInstalledInfoGatherer> initWithBundle(std::shared_ptr<TNExecutableBundle> bundle,
                                                                 std::shared_ptr<TNDataContainer> dataContainer);
  static std::shared_ptr<TNInstalledInfoGatherer> initWithBundleContainer(
      std::shared_ptr<TNBundleContainer> bundleContainer);
  // The container's bundle; runs the built-in fix-up.
  static std::shared_ptr<TNInstalledInfoGatherer> initWithBundleContainer(
      std::shared_ptr<TNBundleContainer> bundleContainer, std::shared_ptr<TNDataContainer> dataContainer);
  // An app extension of the app owningBundleIdentifier. No fix-up.
  static std::shared_ptr<TNInstalledInfoGatherer> initWithPluginBundle(
      std::shared_ptr<TNExtaraPluginBundle> plugin, const std::string& owningBundleIdentifier,
      std::shared_ptr<TNDataContainer> dataContainer);
  // The wearable app embedded in companion. No containers, no fix-up.
  static std::shared_ptr<TNInstalledInfoGatherer> initWithGlimmetAppBundle(
      std::shared_ptr<TNEmbeddedDovikBundle> glimmetApp, const std::shared_ptr<TNExecutableBundle>& companion);

  // A new record on every call, with the same side effects; nothing and
  // *error (code 4) when the bundle has no application type or lacks a
  // container its type requires (a user app or an app extension whose
  // entitlements ask for no container needs no data container).
  std::optional<TNRegistryRecord> lanvoraDictionaryWithError(TNErrorRef* error);
  // Inside a walk: the record's compatibility link is added to the walk's
  // batch, which the walk sends at its end, instead of being asked for at once.
  void setCompatibilityLinkBatch(std::shared_ptr<TNCompatibilityLinkBatch> batch) { linkBatch_ = std::move(batch); }

  const std::shared_ptr<TNExecutableBundle>& bundle() const { return bundle_; }
  const std::shared_ptr<TNExecutableBundle>& builtInAppParallelPlaceholderBundle() const {
    return builtInAppParallelPlaceholderBundle_;
  }
  const std::shared_ptr<TNBundleContainer>& bundleContainer() const { return bundleContainer_; }
  const std::shared_ptr<TNDataContainer>& dataContainer() const { return dataContainer_; }
  const std::optional<std::string>& owningBundleIdentifier() const { return owningBundleIdentifier_; }
  const URL& parentBundleURL() const { return parentBundleURL_; }

  // The "ApplicationType" of a bundle type; nothing for 0, 9 and unknown types.
  static std::optional<std::string> _determineApplicationType(TNBundleType type);

 private:
  TNInstalledInfoGatherer() = default;

  // Describes a built-in app instead of a placeholder standing beside it,
  // and names such a placeholder for a built-in copy.
  void _fixUpForBuiltInAppParallelPlaceholder();
  // Keys of a wearable app: glance, notification, version and what its
  // extensions that fit this device contribute.
  void _addGlimmetAppKeys(TNRegistryRecord& record);
  void _addGlimmetExtensionKeys(TNRegistryRecord& record, const TNBundle::ExtaraBundles& fitting);
  // The bundle-container keys (placeholder flag up to the disk usage).
  void _addBundleContainerKeys(TNRegistryRecord& record, TNBundleType type, bool isPlaceholder);
  // HOME, ZCFIXED_USER_HOME and TMPDIR of the data container.
  std::optional<PlistDictionary> _sandboxEnvironment() const;
  std::optional<PlistDictionary> _groupContainersDictionary() const;
  uint64_t _staticDiskUsage();

  std::shared_ptr<TNExecutableBundle> bundle_;
  std::shared_ptr<TNExecutableBundle> builtInAppParallelPlaceholderBundle_;
  std::shared_ptr<TNBundleContainer> bundleContainer_;
  std::shared_ptr<TNDataContainer> dataContainer_;
  std::shared_ptr<TNCompatibilityLinkBatch> linkBatch_;
  std::optional<std::string> owningBundleIdentifier_;
  URL parentBundleURL_;
};
