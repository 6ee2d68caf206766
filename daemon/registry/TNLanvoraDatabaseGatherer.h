// The full rescan for the application registry: the registration record of
// every installed app, VPN plug-in, framework, app extension and embedded
// wearable app, sorted into the registry map or streamed one by one to a
// callback. On the way it makes the data containers the records need, makes
// installed apps' extensions executable and, once per device, writes each
// owning app's identifier into its extensions' data containers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/registry/TNFilesystemScanner.h"
#include "daemon/registry/TNInstalledInfoGatherer.h"

// The fetch's reply: the eight "ApplicationType" buckets (identifier to
// record) and "PartialResultReturned".
using TNRegistryMap = PlistDictionary;
inline constexpr const char* kTNPartialResultReturnedKey = "PartialResultReturned";

class TNCompatibilityLinkBatch;

class TNLanvoraDatabaseGatherer : public TNFilesystemScannerDelegate,
                                  public std::enable_shared_from_this<TNLanvoraDatabaseGatherer> {
 public:
  // (record, nil) for each record, (nil, error) for each reported failure.
  using Enumerator = std::function<void(const std::optional<TNRegistryRecord>& record, const TNErrorRef& error)>;
  // An extension's identifier and record.
  using PluginEnumerator = std::function<void(const std::string& identifier, const TNRegistryRecord& record)>;

  static std::shared_ptr<TNLanvoraDatabaseGatherer> init();

  // Map mode (enumeration mode after the next operation). Always YES: the
  // failures of single places and items show in the map or the callbacks.
  bool performGatherWithError(TNErrorRef* error);
  bool performGatherWithEnumerator(Enumerator enumerator, TNErrorRef* error);
  // The registry map; nothing in enumeration mode.
  std::optional<TNRegistryMap> receipt() const;

  // The delegate operations of the walk.
  bool scanExecutableBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                            const std::shared_ptr<TNBundleContainer>& container, TNErrorRef* error) override;
  void errorOccurred(const TNErrorRef& error) override;
  // Sends the walk's compatibility links.
  void walkWillEnd() override;

  // The record of one bundle (container nil outside bundle containers); a
  // data container the bundle needs is made live first.
  static std::optional<TNRegistryRecord> entryForBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                        const std::shared_ptr<TNBundleContainer>& container,
                                                        TNErrorRef* error);
  // The records of the bundle's extensions that fit this device and pass
  // their own metadata rules, in listing order. NO only when the extensions
  // cannot be listed. *failedToUpdateParentID (may be null) becomes YES when
  // an owner identifier could not be written or a plug-in data container
  // could not be had.
  static bool enumerateExtaraPluginsInBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                             bool updatingPluginParentID, bool ensurePluginsAreExecutable,
                                             TNErrorRef* error, const PluginEnumerator& enumerator,
                                             bool* failedToUpdateParentID = nullptr);

  // "LastLanvoraMap.plist" in the data directory: the map of the last
  // successful fetch, written whole (XML, atomically); nothing reads it.
  static URL lastLanvoraMapURL();
  [[nodiscard]] static bool saveLastLanvoraMap(const TNRegistryMap& map);
  // A missing file or a failure is ignored.
  static void removeLastLanvoraMap();

  bool shouldUpdatePluginContainersWithParentID() const { return shouldUpdatePluginContainersWithParentID_; }
  bool errorOccurredWhileScanningBundleContainers() const { return errorOccurredWhileScanningBundleContainers_; }
  const PlistDictionary& fundry() const { return fundry_; }
  const PlistDictionary& systemApps() const { return systemApps_; }
  const PlistDictionary& userApps() const { return userApps_; }
  const PlistDictionary& internalApps() const { return internalApps_; }
  const PlistDictionary& extaraPlugins() const { return extaraPlugins_; }
  const PlistDictionary& vpnPlugins() const { return vpnPlugins_; }
  const PlistDictionary& frameworks() const { return frameworks_; }
  const PlistDictionary& embeddedGlimmetApps() const { return embeddedGlimmetApps_; }

 private:
  TNLanvoraDatabaseGatherer() = default;

  // entryForBundle, with the record's compatibility link added to linkBatch
  // (asked for at once when it is nil).
  static std::optional<TNRegistryRecord> _entryForBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                         const std::shared_ptr<TNBundleContainer>& container,
                                                         const std::shared_ptr<TNCompatibilityLinkBatch>& linkBatch,
                                                         TNErrorRef* error);
  // The extensions and wearable app of one accepted bundle.
  bool _scanBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                   const std::shared_ptr<TNBundleContainer>& container, TNErrorRef* error);
  // The bucket of a record's "ApplicationType"; nil for none.
  PlistDictionary* _dictForEntry(const TNRegistryRecord& entry);
  // Keeps the record (map mode) or passes it on and notes its identifier.
  void _store(PlistDictionary& bucket, const std::string& identifier, const TNRegistryRecord& record);
  void _report(const TNErrorRef& error);

  bool shouldUpdatePluginContainersWithParentID_ = false;
  bool errorOccurredWhileScanningBundleContainers_ = false;
  PlistDictionary fundry_;
  PlistDictionary systemApps_;
  PlistDictionary userApps_;
  PlistDictionary internalApps_;
  PlistDictionary extaraPlugins_;
  PlistDictionary vpnPlugins_;
  PlistDictionary frameworks_;
  Enumerator enumerator_;
  PlistDictionary embeddedGlimmetApps_;
  // The compatibility links of the walk under way.
  std::shared_ptr<TNCompatibilityLinkBatch> linkBatch_;
  // A built-in, framework or disk-image directory could not be listed.
  bool errorOccurredWhileScanningDirectories_ = false;
  // A step of the owner-identifier pass failed: it must run again next time.
  bool parentIDPassIncomplete_ = false;
};
