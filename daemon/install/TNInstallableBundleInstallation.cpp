// The installable bundle's installation and postflight: a temporary bundle
// container with the staged bundle, its store items and the client's option
// data; then the app's own VPN plug-ins, the data containers of the app and
// its extensions (none of them live yet) and the executables' modes. Nothing
// installed changes here: what these stages make stays temporary until
// finalize, and is destroyed with the installable when it never gets there.
#include "daemon/install/TNInstallableBundle.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "platform/fileops/AtomicWrite.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "platform/log/Syslane.h"

namespace {

constexpr const char* kInstallationFunction = "-[TNInstallableBundle performInstallationWithError:]";
constexpr const char* kOptionsDataFunction = "-[TNInstallableBundle _writeOptionsDataToBundle:orContainer:error:]";
constexpr const char* kPostflightFunction = "-[TNInstallableBundle postFlightInstallationWithError:]";
constexpr const char* kVPNPluginFunction = "-[TNInstallableBundle _captureVPNPluginWithError:]";
constexpr const char* kPluginsFunction = "-[TNInstallableBundle _postFlightPluginsWithError:]";
constexpr const char* kMakeExecutableFunction = "-[TNInstallableBundle _makeExecutableWithError:]";

// Both outcomes of the container step are recorded under this one scenario and told apart by the
// success flag.
constexpr const char* kCreateContainerScenario = "CreateContainer";

// The client's store data: option key, file written into the bundle
// container, the failure's legacy name.
struct OptionData {
  const char* option;
  const char* fileName;
  const char* legacyName;
};
// Each row is one optional file. _writeOptionsDataToBundle walks the table in order, so a new kind
// of client data needs a row here and no code there.
constexpr OptionData kOptionData[] = {
    {"GeoJSON", "GeoJSON", "GeoJSONCaptureFailed"},
    {"SorvelArtwork", "SorvelArtwork", "SorvelArtworkCaptureFailed"},
    {"SorvelMetadata", "SorvelMetadata.plist", "SorvelMetadataCaptureFailed"},
};

// The caller passes its own function name and line, so the error points at the step that failed
// and not at this helper. The format has to take exactly one %@, filled by the argument.
TNErrorRef containerCreationError(const char* function, int32_t line, const TNErrorRef& underlying,
                                  const char* format, const std::string& argument) {
  PlistDictionary legacy = TNLegacyInfo("ContainerCreationFailed");
  return _CreateAndLogError(function, line, TNInstallerErrorDomain, 21, underlying, &legacy, format, argument);
}

}  // namespace

// The steps build on each other: the container must exist before the bundle can be moved in, and
// the store items and option files go into that same container. The first step to fail ends the
// stage with its error.
bool TNInstallableBundle::performInstallationWithError(TNErrorRef* error) {
  if (!TNInstallable::performInstallationWithError(error)) return false;
  std::shared_ptr<TNExecutableBundle> app = executableBundle();
  if (!app) {
    TNSetError(error, _CreateAndLogError(kInstallationFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "No executable bundle to install for %@", bundle()));
    return false;
  }
  _reportProgress("CreatingContainer", 50);
  const std::string identifier = bundle()->identifier();
  const TNBundleType type = bundle()->bundleType();

  // Filled either by a container factory or by the default case below, so one failure branch after
  // the switch serves both.
  TNErrorRef creationError;
  std::shared_ptr<TNBundleContainer> container;
  switch (type) {
    case TNBundleTypeSystemApp:
    case TNBundleTypeInternalApp:
    case TNBundleTypeUserApp:
    case TNBundleTypeFundryApp:
      container = TNBundleContainer::tempAppBundleContainerWithIdentifier(identifier, &creationError);
      break;
    case TNBundleTypeVPNPlugin:
      container = TNBundleContainer::tempVPNPluginBundleContainerWithIdentifier(identifier, &creationError);
      break;
    // The container stays null here, so an unsupported type leaves through the branch below: the
    // client sees error 21 with this error 4 underneath.
    default:
      creationError = _CreateAndLogError(kInstallationFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Don't know how to create bundle container for installable type %d",
                                         static_cast<int>(type));
      break;
  }
  // Stored before the remaining steps run, so that the installable already owns the container if
  // moving the bundle or capturing data fails. On a failed creation this stores null, which
  // postflight tests for.
  setBundleContainer(container);
  if (!container) {
    InstallTransactionLog::recordStep(kCreateContainerScenario, 0, false, identifier, std::nullopt);
    PlistDictionary legacy = TNLegacyInfo("ContainerCreationFailed");
    TNSetError(error, _CreateAndLogError(kInstallationFunction, __LINE__, TNInstallerErrorDomain, 21, creationError,
                                         &legacy, "Failed to create container: %@", creationError));
    return false;
  }
  InstallTransactionLog::recordStep(kCreateContainerScenario, 0, true, identifier, std::nullopt);
  _reportProgress("InstallingApplication", 60);

  // The bundle's URL is asked for again after this move has succeeded. A copy taken beforehand
  // could name a place the bundle has left.
  if (!container->captureBundleByMoving(app, error)) return false;
  if (!_captureDataFromStagingRootOrBundle(app->bundleURL(), container, error)) return false;
  return _writeOptionsDataToBundle(app, container, error);
}

// The staging root is searched for each package format, the bundle itself just for a bare bundle
// directory. A failure in the first search ends the capture before the second.
bool TNInstallableBundle::_captureDataFromStagingRootOrBundle(const URL& bundleURL,
                                                              const std::shared_ptr<TNBundleContainer>& container,
                                                              TNErrorRef* error) {
  if (!container->captureStoreDataFromDirectory(stagingRootURL(), true, true, error)) return false;
  // A bare bundle directory is the whole package: its store items lie inside it.
  if (packageFormat() != TNPackageFormatBundleDirectory) return true;
  return container->captureStoreDataFromDirectory(bundleURL, true, true, error);
}

// Runs after the package's own store items were captured. For example, options holding data for
// GeoJSON and a non-data value for SorvelMetadata give one file, GeoJSON: the artwork row finds no
// value, the metadata row finds no data, and both are passed over without an error.
bool TNInstallableBundle::_writeOptionsDataToBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                    const std::shared_ptr<TNBundleContainer>& container,
                                                    TNErrorRef* error) {
  (void)bundle;  // the data goes beside the bundle, into its container
  for (const OptionData& row : kOptionData) {
    const PlistValue* value = userOptions().find(row.option);
    // Null stands both for an option that was not given and for one of another type.
    const PlistData* data = value ? value->data() : nullptr;
    if (!data) continue;
    URL target = container->containerURL().URLByAppendingPathComponent(row.fileName);
    TNErrorRef writeError;
    // Mode 0644 lets the owner write and everyone else read. A failure ends the loop, so the rows
    // after it are not tried, and the row's legacy name tells the client which item failed.
    if (!WriteFileAtomically(target.path(), data->data(), data->size(), 0644, &writeError)) {
      PlistDictionary legacy = TNLegacyInfo(row.legacyName);
      TNSetError(error, _CreateAndLogError(kOptionsDataFunction, __LINE__, TNInstallerErrorDomain, 24, writeError,
                                           &legacy, "Failed to write %@ data to %@ : %@", row.option, target,
                                           writeError));
      return false;
    }
    TNLog(kSyslaneLevelDebug, kOptionsDataFunction, "Wrote %ld bytes of data from options key %@ to %@",
          static_cast<long>(data->size()), row.option, target.path());
  }
  return true;
}

// Needs the container that performInstallationWithError stored. The data containers are obtained
// before any mode is changed on the app's own executable, and they stay non-live until finalize.
bool TNInstallableBundle::postFlightInstallationWithError(TNErrorRef* error) {
  _reportProgress("PostflightingApplication", 70);
  if (!TNInstallable::postFlightInstallationWithError(error)) return false;
  std::shared_ptr<TNExecutableBundle> app = executableBundle();
  // Both are dereferenced without a further test in _captureVPNPluginWithError, so neither may be
  // null past this point.
  if (!app || !bundleContainer()) {
    TNSetError(error, _CreateAndLogError(kPostflightFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "No bundle container holds the bundle %@", bundle()));
    return false;
  }
  // An installable that may not change the app's existing containers (a
  // parallel placeholder, whose bundle container is the live one) copies
  // nothing into it, creates no data container and changes no mode of the
  // live app: it only looks up the data containers its records name.
  if (!shouldModifyExistingContainers()) {
    // A look-up that finds nothing stores null and is not an error here.
    if (app->needsDataContainer()) setDataContainer(_existingDataContainer(*app));
    return _postFlightPluginsWithError(error);
  }
  if (!_captureVPNPluginWithError(error)) return false;
  if (app->needsDataContainer()) {
    TNErrorRef creationError;
    std::shared_ptr<TNDataContainer> container = app->dataContainerCreatingIfNeeded(true, false, nullptr,
                                                                                     &creationError);
    if (!container) {
      TNSetError(error, creationError);
      return false;
    }
    setDataContainer(std::move(container));
  }
  if (!_postFlightPluginsWithError(error)) return false;
  // A placeholder ends here, before the modes of the app and its services are touched.
  // _postFlightPluginsWithError applies the same rule to the extensions through its own
  // placeholder test.
  if (app->isPlaceholder()) return true;
  if (!_makeExecutableWithError(*app, error)) return false;
  if (piporaServiceBundlesEnabled() && piporaServiceBundles()) {
    for (const auto& service : *piporaServiceBundles())
      if (!_makeExecutableWithError(*service, error)) return false;
  }
  return true;
}

// A plug-in that is not installed, has no bundle or belongs to someone else is logged and passed
// over, and the app still installs. Just a copy that was started and failed fails the stage. The
// plug-in is copied and not moved, so the installed one stays in its own container.
bool TNInstallableBundle::_captureVPNPluginWithError(TNErrorRef* error) {
  std::shared_ptr<TNExecutableBundle> app = executableBundle();
  std::optional<std::vector<std::string>> identifiers = app->vpnPluginIdentifiers();
  if (!identifiers) return true;
  for (const std::string& pluginIdentifier : *identifiers) {
    TNErrorRef lookupError;
    std::shared_ptr<TNBundleContainer> plugin =
        TNBundleContainer::vpnPluginBundleContainerWithIdentifier(pluginIdentifier, false, nullptr, &lookupError);
    if (!plugin) {
      TNLog(kSyslaneLevelError, kVPNPluginFunction, "No VPN plugin container found with ID %@ for app %@",
            pluginIdentifier, app->identifier());
      continue;
    }
    if (!plugin->bundle()) {
      TNLog(kSyslaneLevelError, kVPNPluginFunction, "VPN plugin container %@ for app %@ holds no bundle to copy",
            plugin->containerURL().path(), app->identifier());
      continue;
    }
    // The app's Info.plist may name any installed plug-in: only its own goes
    // into its container.
    if (!TNVPNPluginBelongsToApp(*app, *plugin->bundle())) {
      TNLog(kSyslaneLevelError, kVPNPluginFunction,
            "Not copying VPN plugin %@ into app %@: neither its signer nor its team is the app's", pluginIdentifier,
            app->identifier());
      continue;
    }
    URL source = plugin->bundle()->bundleURL();
    // The copy keeps the plug-in's directory name and lies beside the app's bundle: a source
    // ending in Tunnel.bundle becomes Tunnel.bundle directly under the container.
    URL destination = bundleContainer()->containerURL().URLByAppendingPathComponent(source.lastPathComponent(), true);
    TNErrorRef copyError;
    if (!TNFileManager::defaultManager()->copyItemIfExistsAtURL(source, destination, &copyError)) {
      PlistDictionary legacy = TNLegacyInfo("PluginCopyFailed");
      TNSetError(error, _CreateAndLogError(kVPNPluginFunction, __LINE__, TNInstallerErrorDomain, 29, copyError,
                                           &legacy, "Failed to copy plugin from %@ to %@", source, destination));
      return false;
    }
  }
  return true;
}

// Keeps pluginDataContainers_ parallel to pluginBundles(): entry i belongs to plug-in i, with null
// for one that has no container. With three plug-ins of which the second asks for none, the list
// is first, null, third. Without the null, the third container would be paired with the second
// plug-in when data protection is set, and the registration records would be refused because 3 and
// 2 differ.
bool TNInstallableBundle::_postFlightPluginsWithError(TNErrorRef* error) {
  const bool placeholderApp = bundle()->isPlaceholder();
  // Starts from an empty list, so running the step again does not append to old entries, and an
  // app without extensions gets a list of length zero.
  pluginDataContainers_.emplace();
  if (!pluginBundles()) return true;
  for (const auto& plugin : *pluginBundles()) {
    if (!shouldModifyExistingContainers()) {
      // The entry is added even when the look-up returns null or a container of another class,
      // which the cast turns into null; the positions stay aligned.
      pluginDataContainers_->push_back(plugin->needsDataContainer() ? std::dynamic_pointer_cast<TNPluginDataContainer>(
                                                                          _existingDataContainer(*plugin))
                                                                    : nullptr);
      continue;
    }
    // Whether the app is a placeholder decides this for its extensions, not the state of each
    // extension.
    if (!placeholderApp && !_makeExecutableWithError(*plugin, error)) return false;
    if (!plugin->needsDataContainer()) {
      TNLog(kSyslaneLevelNotice, kPluginsFunction, "Plugin %@ asks for no data container; it gets none",
            plugin->identifier());
      pluginDataContainers_->push_back(nullptr);
      continue;
    }
    TNErrorRef creationError;
    std::shared_ptr<TNPluginDataContainer> container = std::dynamic_pointer_cast<TNPluginDataContainer>(
        plugin->dataContainerCreatingIfNeeded(true, false, nullptr, &creationError));
    // Reached when creation failed and also when the container is not a plug-in data container,
    // since the cast gives null for both.
    if (!container) {
      TNSetError(error, containerCreationError(kPluginsFunction, __LINE__, creationError,
                                               "Failed to create plugin data container for plugin %@",
                                               plugin->identifier()));
      return false;
    }
    pluginDataContainers_->push_back(std::move(container));
  }
  return true;
}

// Returns true for a bundle it leaves alone, so the stage goes on to the next one. The two states
// tested are those for which finalize leaves the data protection class as it is; keep both tests
// in step.
bool TNInstallableBundle::_makeExecutableWithError(TNExecutableBundle& bundle, TNErrorRef* error) {
  TNCodeSignatureVerificationState state = bundle.codeSignatureVerificationState();
  if (state == TNCodeSignatureVerificationStateFailed || state == TNCodeSignatureVerificationStateIdentifierMismatch) {
    // Only a migration gets here with a failed signature: the bundle is
    // installed for its data, but code that did not verify is not made
    // runnable.
    TNLog(kSyslaneLevelError, kMakeExecutableFunction,
          "Not making %@ executable: it has no code signing information because its signature failed: %@",
          bundle.identifier(), bundle.codeSigningInfoError());
    return true;
  }
  return bundle.makeExecutableWithError(error);
}

// Used for the app and its extensions when existing containers may not change. It creates nothing,
// and since the error is dropped a null result does not tell "none" from a failed look-up.
std::shared_ptr<TNDataContainer> TNInstallableBundle::_existingDataContainer(TNExecutableBundle& bundle) {
  // A failure other than "none" is logged by the look-up.
  return bundle.dataContainerWithError(nullptr);
}
