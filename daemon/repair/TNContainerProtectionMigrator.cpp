// Built-in apps' data containers and those of their extensions, made live
// and given their data protection during a walk of the built-in places.
#include "daemon/repair/TNContainerProtectionMigrator.h"

#include "library/base/TNErrors.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "library/containers/TNContainerProtectionManager.h"
#include "library/containers/TNDataContainer.h"
#include "platform/log/Syslane.h"

namespace {

// Walks the places that hold built-in apps and makes sure each app and its extensions have a data
// container with data protection set. The walk is started by createBuiltInAppContainersWithError,
// which passes this object to the scanner as its delegate; the scanner then hands back bundles and
// whole-place failures. Trouble with one container or one extension is logged and the work goes
// on, while the first place error is remembered in firstPlaceError_ and decides the result after
// the walk.
constexpr const char* kSetUpFunction = "-[TNContainerProtectionMigrator _setUpDataContainersForBundle:withError:]";

}  // namespace

bool TNContainerProtectionMigrator::createBuiltInAppContainersWithError(TNErrorRef* error) {
  // Cleared first so that a second run on the same object does not report a place error left by an
  // earlier one.
  firstPlaceError_ = nullptr;
  std::shared_ptr<TNFilesystemScanner> scanner = TNFilesystemScanner::initWithScanOptions(kScanOptions);
  // shared_from_this throws std::bad_weak_ptr when no shared pointer owns the object.
  scanner->setDelegate(shared_from_this());
  // The walk can fail in two ways: by its own result here, or by places reported to errorOccurred
  // while performScanWithError still succeeds. Both must be checked.
  if (!scanner->performScanWithError(error)) return false;
  // A place the walk could not list left its apps without containers: the
  // data migrator must not take that for done.
  if (firstPlaceError_) {
    TNSetError(error, firstPlaceError_);
    return false;
  }
  return true;
}

bool TNContainerProtectionMigrator::scanExecutableBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                         const std::shared_ptr<TNBundleContainer>&, TNErrorRef* error) {
  return _setUpDataContainersForBundle(bundle, error);
}

void TNContainerProtectionMigrator::errorOccurred(const TNErrorRef& error) {
  // Later errors are dropped: if two places fail, the caller sees the one that was reported first.
  if (!firstPlaceError_) firstPlaceError_ = error;
}

bool TNContainerProtectionMigrator::_setUpDataContainersForBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                                  TNErrorRef* error) {
  auto protection = TNContainerProtectionManager::defaultManager();
  if (bundle->needsDataContainer()) {
    TNErrorRef containerError;
    // A failure here is logged and does not end the method, so the extensions below still get
    // their containers.
    if (std::shared_ptr<TNDataContainer> container =
            bundle->dataContainerCreatingIfNeeded(true, true, nullptr, &containerError)) {
      protection->setDataProtectionOnDataContainer(container, bundle, false);
    } else {
      TNLog(kSyslaneLevelError, kSetUpFunction, "Failed to create data container for bundle %@ : %@", bundle,
            containerError);
    }
  }

  TNErrorRef listError;
  std::optional<TNBundle::ExtaraBundles> extensions = bundle->extaraBundlesWithError(&listError);
  if (!extensions) {
    TNLog(kSyslaneLevelError, kSetUpFunction, "Failed to get plugin bundles for bundle %@ : %@", bundle, listError);
    TNSetError(error, listError);
    return false;
  }
  for (const std::shared_ptr<TNExtaraPluginBundle>& extension : *extensions) {
    // Declared inside the loop so that each extension starts without the error of the one before
    // it.
    TNErrorRef extensionError;
    if (!extension->validateBundleMetadataWithError(&extensionError)) {
      TNLog(kSyslaneLevelError, kSetUpFunction,
            "Ignoring plugin at %@ due to validation issue(s). See previous log messages for details.",
            extension->bundleURL().path());
      continue;
    }
    std::shared_ptr<TNDataContainer> container =
        extension->dataContainerCreatingIfNeeded(true, true, nullptr, &extensionError);
    if (!container) {
      TNLog(kSyslaneLevelError, kSetUpFunction, "Failed to get plugin data container for plugin %@ in bundle %@ : %@",
            extension->identifier(), bundle->identifier(), extensionError);
      continue;
    }
    // The container stays live without protection when the signature fails:
    // the class comes only from a validated record.
    if (!extension->codeSigningInfoByValidatingResources(true, false, false, &extensionError)) {
      TNLog(kSyslaneLevelError, kSetUpFunction, "Failed to validate code signing for app %@ : %@",
            bundle->bundleURL(), extensionError);
      continue;
    }
    // Reached after metadata, container and signature have all succeeded. With three extensions,
    // one with bad metadata, one with a failed signature and one sound, two get containers, one
    // gets protection, and the method still returns YES.
    protection->setDataProtectionOnDataContainer(container, extension, false);
  }
  return true;
}
