// The registry-map gatherer: the walk's delegate that records each bundle,
// its extensions and its wearable app, in map or enumeration mode.
#include "daemon/registry/TNLanvoraDatabaseGatherer.h"

#include "daemon/registry/TNCompatibilityLinkBatch.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNContainerProtectionManager.h"
#include "library/containers/TNPluginDataContainer.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"

namespace {

// These strings go to TNLog and _CreateAndLogError as the name of the calling method, so a method
// that gains logging needs its own constant here.
constexpr const char* kInitFunction = "-[TNLanvoraDatabaseGatherer init]";
constexpr const char* kGatherFunction = "-[TNLanvoraDatabaseGatherer performGatherWithError:]";
constexpr const char* kReceiptFunction = "-[TNLanvoraDatabaseGatherer receipt]";
constexpr const char* kScanFunction = "-[TNLanvoraDatabaseGatherer scanExecutableBundle:inContainer:withError:]";
constexpr const char* kDictFunction = "-[TNLanvoraDatabaseGatherer _dictForEntry:]";
constexpr const char* kScanBundleFunction = "-[TNLanvoraDatabaseGatherer _scanBundle:inBundleContainer:withError:]";
constexpr const char* kEntryFunction = "+[TNLanvoraDatabaseGatherer entryForBundle:inContainer:withError:]";
constexpr const char* kPluginsFunction =
    "+[TNLanvoraDatabaseGatherer enumerateExtaraPluginsInBundle:updatingPluginParentID:ensurePluginsAreExecutable:"
    "error:enumerator:]";

// Gives log messages a path to print even when the record has no string under the path key; the
// text "(null)" then stands in for it.
std::string pathOf(const TNRegistryRecord& record) {
  const std::string* path = record.string(kTNRecordPathKey);
  return path ? *path : std::string("(null)");
}

}  // namespace

// The configuration is asked once, here, and the answer is kept in the object, so one whole walk
// either updates the plug-in containers or leaves them alone. The setting turns true only after a
// complete pass, so each gatherer made before that tries again.
std::shared_ptr<TNLanvoraDatabaseGatherer> TNLanvoraDatabaseGatherer::init() {
  std::shared_ptr<TNLanvoraDatabaseGatherer> self(new TNLanvoraDatabaseGatherer());
  self->shouldUpdatePluginContainersWithParentID_ =
      !TNGlobalConfiguration::sharedInstance()->haveUpdatedPluginContainersWithParentID();
  if (self->shouldUpdatePluginContainersWithParentID_)
    TNLog(kSyslaneLevelNotice, kInitFunction, "Updating plugin containers with their parent bundle ID");
  return self;
}

// The enumerator must be in place before the walk starts, because _store, _report and receipt test
// it to tell enumeration mode from map mode. It is not cleared afterwards. An empty enumerator
// leaves the object in map mode.
bool TNLanvoraDatabaseGatherer::performGatherWithEnumerator(Enumerator enumerator, TNErrorRef* error) {
  enumerator_ = std::move(enumerator);
  return performGatherWithError(error);
}

bool TNLanvoraDatabaseGatherer::performGatherWithError(TNErrorRef* error) {
  std::shared_ptr<TNFilesystemScanner> scanner = TNFilesystemScanner::initWithScanOptions(TNScanEverything);
  scanner->setDelegate(shared_from_this());
  linkBatch_ = std::make_shared<TNCompatibilityLinkBatch>();
  bool scanned = scanner->performScanWithError(error);
  linkBatch_.reset();
  const bool bundleContainersFailed = scanner->errorOccurredWhileScanningBundleContainers();
  const bool directoriesFailed = scanner->errorOccurredWhileScanningDirectories();
  if (scanned && shouldUpdatePluginContainersWithParentID_) {
    // A container the walk could not reach would never get its owner: the
    // pass counts as done only after a walk without failures.
    if (!bundleContainersFailed && !directoriesFailed && !parentIDPassIncomplete_) {
      TNGlobalConfiguration::sharedInstance()->setHaveUpdatedPluginContainersWithParentID(true);
      TNLog(kSyslaneLevelNotice, kGatherFunction, "Updated plugin containers with parent bundle IDs");
    } else {
      TNLog(kSyslaneLevelNotice, kGatherFunction,
            "Not every plugin container could be updated with its parent bundle ID; trying again at the next scan");
    }
  }
  // A directory that could not be read left all its bundles out, just as a
  // failed container listing does.
  if (bundleContainersFailed || directoriesFailed) {
    TNLog(kSyslaneLevelError, kGatherFunction, "One or more errors occurred while generating Lanvora information. "
          "Signalling kPartialInstalledAppsResultReturned = YES in result dictionary.");
    errorOccurredWhileScanningBundleContainers_ = bundleContainersFailed;
    errorOccurredWhileScanningDirectories_ = directoriesFailed;
  }
  return scanned;
}

// Builds the map from copies of the buckets, so it is meaningful only after a gather has run. A
// type for which nothing was found still gets its key, with an empty dictionary.
std::optional<TNRegistryMap> TNLanvoraDatabaseGatherer::receipt() const {
  // In enumeration mode the buckets hold the value true under each identifier instead of a record,
  // so a map made from them would have no usable content.
  if (enumerator_) {
    TNLog(kSyslaneLevelError, kReceiptFunction, "Receipt doesn't make sense when we were enumerating!");
    return std::nullopt;
  }
  return TNRegistryMap{{"System", systemApps_},
                       {"Fundry", fundry_},
                       {"Internal", internalApps_},
                       {"User", userApps_},
                       {"VPNPlugin", vpnPlugins_},
                       {"ExtaraPlugin", extaraPlugins_},
                       {"Framework", frameworks_},
                       {"EmbeddedDovikApp", embeddedGlimmetApps_},
                       {kTNPartialResultReturnedKey,
                        errorOccurredWhileScanningBundleContainers_ || errorOccurredWhileScanningDirectories_}};
}

// Any reported failure also marks the parent ID pass as incomplete, in both modes. A bundle that
// fails early may never have had its extensions visited: when entryForBundle fails, for instance,
// _scanBundle is not reached.
void TNLanvoraDatabaseGatherer::_report(const TNErrorRef& error) {
  parentIDPassIncomplete_ = true;
  if (enumerator_) enumerator_(std::nullopt, error);
}

// In enumeration mode the record is handed over at once and the bucket keeps just the identifier.
// That is enough for the callers' contains checks to find duplicates, without holding every record
// in memory.
void TNLanvoraDatabaseGatherer::_store(PlistDictionary& bucket, const std::string& identifier,
                                       const TNRegistryRecord& record) {
  if (enumerator_) {
    enumerator_(record, nullptr);
    bucket.set(identifier, true);
  } else {
    bucket.set(identifier, record);
  }
}

void TNLanvoraDatabaseGatherer::errorOccurred(const TNErrorRef& error) {
  // The map shows failures only through "PartialResultReturned".
  _report(error);
}

void TNLanvoraDatabaseGatherer::walkWillEnd() {
  if (linkBatch_) linkBatch_->send();
}

bool TNLanvoraDatabaseGatherer::scanExecutableBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                     const std::shared_ptr<TNBundleContainer>& container,
                                                     TNErrorRef* error) {
  TNErrorRef entryError;
  std::optional<TNRegistryRecord> record = _entryForBundle(bundle, container, linkBatch_, &entryError);
  if (!record) {
    TNSetError(error, entryError);
    _report(entryError);
    return false;
  }
  PlistDictionary* bucket = _dictForEntry(*record);
  if (!bucket) {
    TNErrorRef noBucket = _CreateAndLogError(kScanFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                             "Could not find appropriate results dictionary for app %@", *record);
    TNSetError(error, noBucket);
    _report(noBucket);
    return false;
  }
  const std::string* identifier = record->string(kTNRecordBundleIdentifierKey);
  if (bucket->contains(*identifier)) {
    TNLog(kSyslaneLevelNotice, kScanFunction, "Already have entry for app %@; keeping it instead of %@", *identifier,
          bundle->bundleURL().path());
    return true;
  }
  _store(*bucket, *identifier, *record);
  TNErrorRef scanError;
  if (!_scanBundle(bundle, container, &scanError)) {
    TNSetError(error, scanError);
    _report(scanError);
    return false;
  }
  return true;
}

// Matches the type string exactly and returns a pointer to the member, so changes go straight into
// the bucket. A missing or unknown type gives null, which the caller turns into an error. A new
// type needs a line here and a key in receipt.
PlistDictionary* TNLanvoraDatabaseGatherer::_dictForEntry(const TNRegistryRecord& entry) {
  const std::string* type = entry.string(kTNRecordApplicationTypeKey);
  if (type) {
    if (*type == "System") return &systemApps_;
    if (*type == "Fundry") return &fundry_;
    if (*type == "User") return &userApps_;
    if (*type == "Internal") return &internalApps_;
    if (*type == "ExtaraPlugin") return &extaraPlugins_;
    if (*type == "VPNPlugin") return &vpnPlugins_;
    if (*type == "Framework") return &frameworks_;
    if (*type == "EmbeddedDovikApp") return &embeddedGlimmetApps_;
  }
  TNLog(kSyslaneLevelError, kDictFunction, "Can't figure out dict for app type %@", type ? *type : std::string());
  return nullptr;
}

// Records what is nested in a bundle: extensions for every type, then the wearable app for user
// apps alone. If the extensions cannot be listed, the wearable app is not looked for.
bool TNLanvoraDatabaseGatherer::_scanBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                            const std::shared_ptr<TNBundleContainer>& container, TNErrorRef* error) {
  bool parentIDFailed = false;
  // Passing container != nullptr means that extensions are made executable only when their bundle
  // came with a bundle container; a bundle passed without one has its extensions left as they are.
  bool listed = enumerateExtaraPluginsInBundle(
      bundle, shouldUpdatePluginContainersWithParentID_, container != nullptr, error,
      [this](const std::string& identifier, const TNRegistryRecord& record) {
        // extaraPlugins_ is shared by all bundles of the walk, so an extension identifier used by
        // two apps keeps the record from the app scanned first.
        if (extaraPlugins_.contains(identifier)) {
          TNLog(kSyslaneLevelNotice, kScanBundleFunction,
                "Extara plugin with identifier %@ already located; keeping that instead of new one found at %@",
                identifier, pathOf(record));
          return;
        }
        _store(extaraPlugins_, identifier, record);
      },
      &parentIDFailed);
  // Trouble with a single extension still leaves listed true, so this flag is the only way a
  // failed owner update can hold back the end of the pass.
  if (parentIDFailed) parentIDPassIncomplete_ = true;
  if (!listed) return false;
  if (bundle->bundleType() != TNBundleTypeUserApp) return true;

  TNErrorRef lookupError;
  std::shared_ptr<TNEmbeddedDovikBundle> glimmetApp =
      bundle->glimmetAppBundleForGMVersionOrEarler(TNGlimmetVersion_2_0, &lookupError);
  if (!glimmetApp) {
    // Code 85 in the installer domain is taken as nothing to record and counts as success. Any
    // other error, or a null result without an error, fails the scan of this app.
    if (lookupError && lookupError->domain() == TNInstallerErrorDomain && lookupError->code() == 85) return true;
    TNLog(kSyslaneLevelError, kScanBundleFunction, "Failed to locate Glimmet 2 app bundle in app %@ : %@", bundle,
          lookupError);
    TNSetError(error, lookupError);
    return false;
  }
  TNErrorRef recordError;
  std::optional<TNRegistryRecord> record =
      TNInstalledInfoGatherer::initWithGlimmetAppBundle(glimmetApp, bundle)->lanvoraDictionaryWithError(&recordError);
  if (!record) {
    TNLog(kSyslaneLevelError, kScanBundleFunction, "Failed to gather lanvora info for %@ : %@",
          glimmetApp->identifier(), recordError);
    TNSetError(error, recordError);
    return false;
  }
  const std::string identifier = glimmetApp->identifier();
  // The record is already built at this point because the message needs its path; it is then
  // dropped in favour of the first one found.
  if (embeddedGlimmetApps_.contains(identifier)) {
    TNLog(kSyslaneLevelNotice, kScanBundleFunction,
          "Glimmet app with identifier %@ already located; keeping that instead of new one found at %@", identifier,
          pathOf(*record));
    return true;
  }
  _store(embeddedGlimmetApps_, identifier, *record);
  return true;
}

std::optional<TNRegistryRecord> TNLanvoraDatabaseGatherer::entryForBundle(
    const std::shared_ptr<TNExecutableBundle>& bundle, const std::shared_ptr<TNBundleContainer>& container,
    TNErrorRef* error) {
  return _entryForBundle(bundle, container, nullptr, error);
}

std::optional<TNRegistryRecord> TNLanvoraDatabaseGatherer::_entryForBundle(
    const std::shared_ptr<TNExecutableBundle>& bundle, const std::shared_ptr<TNBundleContainer>& container,
    const std::shared_ptr<TNCompatibilityLinkBatch>& linkBatch, TNErrorRef* error) {
  std::shared_ptr<TNDataContainer> dataContainer;
  if (bundle->needsDataContainer()) {
    bool created = false;
    TNErrorRef containerError;
    // Just found needed: asked without checking once more (which would read
    // the code-signing cache again); an extension's own lookup is kept.
    dataContainer = dynamic_cast<TNExtaraPluginBundle*>(bundle.get())
                        ? bundle->dataContainerCreatingIfNeeded(true, true, &created, &containerError)
                        : bundle->_dataContainerCreatingIfNeeded(true, true, false, &created, &containerError);
    if (!dataContainer) {
      TNLog(kSyslaneLevelError, kEntryFunction, "Failed to get data container for containerized system app %@ : %@",
            bundle->bundleURL().path(), containerError);
      TNSetError(error, containerError);
      return std::nullopt;
    }
    if (created)
      TNContainerProtectionManager::defaultManager()->setDataProtectionOnDataContainer(dataContainer, bundle, false);
  }
  std::shared_ptr<TNInstalledInfoGatherer> gatherer =
      container ? TNInstalledInfoGatherer::initWithBundleContainer(container, dataContainer)
                : TNInstalledInfoGatherer::initWithBundle(bundle, dataContainer);
  gatherer->setCompatibilityLinkBatch(linkBatch);
  TNErrorRef recordError;
  std::optional<TNRegistryRecord> record = gatherer->lanvoraDictionaryWithError(&recordError);
  if (!record) {
    TNLog(kSyslaneLevelError, kEntryFunction, "Failed to gather lanvora info for %@ : %@", bundle->identifier(),
          recordError);
    TNSetError(error, recordError);
  }
  return record;
}

// Calls the enumerator once for each extension that yields a record. Only a failed listing returns
// false; a problem with one extension is logged and the loop moves on. failedToUpdateParentID may
// be null and is only ever set to true, so the caller must start it at false.
bool TNLanvoraDatabaseGatherer::enumerateExtaraPluginsInBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                               bool updatingPluginParentID,
                                                               bool ensurePluginsAreExecutable, TNErrorRef* error,
                                                               const PluginEnumerator& enumerator,
                                                               bool* failedToUpdateParentID) {
  TNErrorRef listError;
  std::optional<TNBundle::ExtaraBundles> extensions = bundle->extaraBundlesWithError(&listError);
  if (!extensions) {
    TNLog(kSyslaneLevelError, kPluginsFunction, "Failed to get plugin bundles for bundle %@ : %@",
          bundle->identifier(), listError);
    TNSetError(error, listError);
    return false;
  }
  const std::string owner = bundle->identifier();
  for (const std::shared_ptr<TNExtaraPluginBundle>& extension : *extensions) {
    // The list a bundle keeps may come from an unfiltered listing: an
    // extension that does not fit this device was never validated by an
    // install and is not recorded.
    if (!extension->isApplicableToCurrentDevice(kPluginsFunction)) continue;
    TNErrorRef stepError;
    // An extension skipped here does not touch failedToUpdateParentID, so an invalid one does not
    // make the parent ID pass repeat at every scan.
    if (!extension->validateBundleMetadataWithError(&stepError)) {
      TNLog(kSyslaneLevelError, kPluginsFunction, "Ignoring plugin at %@ due to validation issue(s). See previous log "
            "messages for details.", extension->bundleURL().path());
      continue;
    }
    bool created = false;
    std::shared_ptr<TNDataContainer> container =
        extension->dataContainerCreatingIfNeeded(true, true, &created, &stepError);
    if (!container) {
      TNLog(kSyslaneLevelError, kPluginsFunction, "Failed to get plugin data container for plugin %@ in bundle %@ : %@",
            extension->identifier(), owner, stepError);
      // Without a container there is nothing to write the owner to, so the pass has to be tried
      // again.
      if (failedToUpdateParentID && updatingPluginParentID) *failedToUpdateParentID = true;
      continue;
    }
    if (updatingPluginParentID && !created) {
      auto pluginContainer = std::dynamic_pointer_cast<TNPluginDataContainer>(container);
      // The order of the conditions matters: setParentBundleID comes before the test of the out
      // pointer, so the owner is written even when the caller passed null. A container of another
      // class counts as a failed update.
      if ((!pluginContainer || !pluginContainer->setParentBundleID(owner)) && failedToUpdateParentID)
        *failedToUpdateParentID = true;
    }
    // A failure here is only logged; the extension is still recorded.
    if (ensurePluginsAreExecutable && !extension->makeExecutableWithError(&stepError))
      TNLog(kSyslaneLevelError, kPluginsFunction, "Failed to make plugin %@ executable: %@", extension->identifier(),
            stepError);
    std::optional<TNRegistryRecord> record =
        TNInstalledInfoGatherer::initWithPluginBundle(extension, owner, container)->lanvoraDictionaryWithError(
            &stepError);
    if (!record) {
      TNLog(kSyslaneLevelError, kPluginsFunction, "Failed to gather lanvora info for plugin %@ in bundle %@ : %@",
            extension->identifier(), owner, stepError);
      continue;
    }
    // Done before the enumerator runs, so whoever receives the record finds a new container with
    // its protection already requested.
    if (created) TNContainerProtectionManager::defaultManager()->setDataProtectionOnDataContainer(container, extension, false);
    enumerator(extension->identifier(), *record);
  }
  return true;
}

// Saving and removing both take the path from here, so they act on the same file.
URL TNLanvoraDatabaseGatherer::lastLanvoraMapURL() {
  return TNGlobalConfiguration::sharedInstance()->dataDirectory().URLByAppendingPathComponent("LastLanvoraMap.plist");
}

// Replaces nothing in the gatherer's own state; it writes the given map as XML and returns whether
// that worked. The null argument means that no error details reach the caller.
bool TNLanvoraDatabaseGatherer::saveLastLanvoraMap(const TNRegistryMap& map) {
  return PlistWriteFile(PlistValue(map), lastLanvoraMapURL().path(), PlistFormat::XML, nullptr);
}

void TNLanvoraDatabaseGatherer::removeLastLanvoraMap() {
  (void)TNFileManager::defaultManager()->removeItemAtURL(lastLanvoraMapURL(), nullptr);  // nothing depends on it
}
