// The restored-container work: lookup, default structure, and the helper's
// compatibility link for a user app's data.
#include "daemon/repair/TNContainerRestoration.h"

#include "library/base/TNErrors.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "platform/log/Syslane.h"

namespace {

// Checks the type of a restored container, looks the container up and has its default structure
// made again; a failure in any of these steps ends the request with its own error code. For app
// data it then looks for the matching app bundle and may ask the helper for the compatibility
// link. That last part runs after the container itself is ready, so its failures are logged and
// the result stays YES.
constexpr const char* kFunction =
    "+[TNContainerRestoration processRestoredContainerWithIdentifier:ofType:options:forClient:error:]";

// A failure whose callee left no error value still gets one, so that every
// message and underlying error names a cause.
TNErrorRef orUnexplained(TNErrorRef error, int line, const char* what) {
  // An existing error passes through untouched; the line argument is the caller's, so a made-up
  // error points to the step that failed and not to this function.
  if (error) return error;
  return _CreateError(kFunction, line, TNInstallerErrorDomain, 4, nullptr, nullptr, "%s failed without an error",
                      what);
}

// Asks the helper for the link; failures are logged only.
void refreshCompatibilityLink(const std::string& identifier) {
  TNErrorRef error;
  std::shared_ptr<TNHelperServiceClient> client = TNHelperServiceClient::init();
  // The null test comes first, so without a client the request is not made and error is still
  // empty when the connection message is put into it below.
  bool linked = client && client->makeSymlinkFromAppDataContainerToBundleForIdentifier(identifier, &error);
  if (linked) return;
  if (!client)
    error = _CreateError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                         "Could not connect to the helper service");
  // Covers a request that returned false without filling in an error; the connection error made
  // above passes through unchanged.
  TNLog(kSyslaneLevelError, kFunction, "Error from helper service creating symlink: %@",
        orUnexplained(error, __LINE__, "The helper's link request"));
}

}  // namespace

bool TNContainerRestoration::processRestoredContainerWithIdentifier(const std::string& identifier,
                                                                    TNContainerContentClass type,
                                                                    const PlistDictionary&, TNClientConnection*,
                                                                    TNErrorRef* error) {
  // The request lets 1 to 13 through; only the container kinds can be looked
  // up, and a lookup of another number has no error value to report.
  if (!HDMContainerClassIsValid(type)) {
    // Type 9, for example, lies within the request's 1 to 13 but is no container kind, so it ends
    // here with code 25 before any lookup.
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                         "Container type %ld did not correspond to a defined container content class.",
                                         static_cast<long>(type)));
    return false;
  }

  TNErrorRef lookupError;
  // App data goes through the TNDataContainer lookup and every other kind through the TNContainer
  // one; both results are held by the base pointer, which is all the structure step needs.
  std::shared_ptr<TNContainer> container =
      type == TNContainerContentClassAppData
          ? TNDataContainer::containerWithIdentifier(identifier, type, false, nullptr, &lookupError)
          : TNContainer::containerWithIdentifier(identifier, type, false, nullptr, &lookupError);
  if (!container) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 26,
                                         orUnexplained(lookupError, __LINE__, "The container lookup"), nullptr,
                                         "Failed to get container with identifier %@ of type %ld", identifier,
                                         static_cast<long>(type)));
    return false;
  }

  TNErrorRef structureError;
  if (!container->container()->recreateDefaultStructureWithError(&structureError)) {
    // Replaced before use because the value goes into the new error twice, as the underlying error
    // and in the message text.
    structureError = orUnexplained(structureError, __LINE__, "Re-creating the default structure");
    PlistDictionary extra = TNLegacyInfo("ContainerCreationFailed");
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 56, structureError, &extra,
                                         "Failed to refresh container with identifier %@ type %ld: %@", identifier,
                                         static_cast<long>(type), structureError));
    return false;
  }

  // The other container kinds are finished here. From this point on, each path returns YES because
  // the structure has already been made.
  if (type != TNContainerContentClassAppData) return true;
  TNErrorRef bundleError;
  std::shared_ptr<TNBundleContainer> bundleContainer =
      TNBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, &bundleError);
  // A data container whose app cannot be found is no failure of the restore, hence the debug level
  // and the YES.
  if (!bundleContainer) {
    TNLog(kSyslaneLevelDebug, kFunction,
          "Failed to locate app bundle corresponding to data container with identifier %@ : %@", identifier,
          orUnexplained(bundleError, __LINE__, "The app bundle container lookup"));
    return true;
  }
  const std::shared_ptr<TNExecutableBundle>& bundle = bundleContainer->bundle();
  // The null test must stay first, as the other two conditions call into the bundle. The link is
  // asked for when the bundle is a user app and not a placeholder.
  if (bundle && bundle->bundleType() == TNBundleTypeUserApp && !bundle->isPlaceholder())
    refreshCompatibilityLink(identifier);
  return true;
}
