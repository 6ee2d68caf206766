// Bundle containers: their lookups, loading the bundle of a live container,
// moving a staged bundle in, and the bundle's highest linked SDK version.
#include "library/containers/TNBundleContainer.h"

#include "library/base/TNErrors.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/base/TNFileManager.h"
#include "platform/log/Syslane.h"

// Returns null for a null container. The directory is checked only for a live app or VPN plug-in
// container; any other container returns earlier, without a bundle and without its URL being asked
// for.
std::shared_ptr<TNBundleContainer> TNBundleContainer::initWithContainer(std::shared_ptr<HDMContainer> container) {
  static constexpr const char* kFunction = "-[TNBundleContainer initWithContainer:]";
  if (!container) return nullptr;
  // The shared pointer must own the object before the bundle loads, because the bundle lookup
  // below is handed self.
  std::shared_ptr<TNBundleContainer> self(new TNBundleContainer(std::move(container)));
  TNContainerContentClass cls = self->contentClass();
  // Only a live container holds an installed bundle to load.
  if (self->status() != TNContainerStatusLive ||
      (cls != TNContainerContentClassAppBundle && cls != TNContainerContentClassVPNPluginBundle))
    return self;
  // The URL serves only as a check and as text for the log message; the bundle lookup works from
  // self.
  URL url = self->containerURL();
  if (url.empty()) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to get URL for container");
    return nullptr;
  }
  TNErrorRef error;
  // The early return above leaves just two content classes here, so anything that is not an app is
  // a VPN plug-in.
  self->bundle_ = TNExecutableBundle::initWithBundleInContainer(
      self, cls == TNContainerContentClassAppBundle ? "app" : "vpnplugin", &error);
  // A failed lookup is logged and not reported to the caller, so code that uses bundle() must be
  // ready for null.
  if (!self->bundle_)
    TNLog(kSyslaneLevelError, kFunction, "Failed to find executable bundle in container %@ : %@", url.path(), error);
  return self;
}

// Gives the base class lookups a factory with the base return type. The downcasts in the lookups
// below rely on it: an object built here is a TNBundleContainer, so a static cast is enough, and a
// null result stays null through the cast.
std::shared_ptr<TNContainer> TNBundleContainer::wrap(std::shared_ptr<HDMContainer> container) {
  return initWithContainer(std::move(container));
}

std::shared_ptr<TNBundleContainer> TNBundleContainer::tempContainerWithIdentifier(const std::string& identifier,
                                                                                  TNContainerContentClass contentClass,
                                                                                  TNErrorRef* error) {
  return std::static_pointer_cast<TNBundleContainer>(_tempContainer(&wrap, identifier, contentClass, error));
}

std::shared_ptr<TNBundleContainer> TNBundleContainer::containerWithIdentifier(const std::string& identifier,
                                                                              TNContainerContentClass contentClass,
                                                                              bool createIfNeeded, bool* created,
                                                                              TNErrorRef* error) {
  return std::static_pointer_cast<TNBundleContainer>(
      _containerWithIdentifier(&wrap, identifier, contentClass, createIfNeeded, created, error));
}

// An empty optional differs from an empty vector, so callers must test the result before walking
// it.
std::optional<std::vector<std::shared_ptr<TNBundleContainer>>> TNBundleContainer::containersWithClass(
    TNContainerContentClass contentClass, TNErrorRef* error) {
  return castAll<TNBundleContainer>(_containersWithClass(&wrap, contentClass, error));
}

std::shared_ptr<TNBundleContainer> TNBundleContainer::appBundleContainerWithIdentifier(const std::string& identifier,
                                                                                       bool createIfNeeded,
                                                                                       bool* created,
                                                                                       TNErrorRef* error) {
  return containerWithIdentifier(identifier, TNContainerContentClassAppBundle, createIfNeeded, created, error);
}

std::shared_ptr<TNBundleContainer> TNBundleContainer::vpnPluginBundleContainerWithIdentifier(
    const std::string& identifier, bool createIfNeeded, bool* created, TNErrorRef* error) {
  return containerWithIdentifier(identifier, TNContainerContentClassVPNPluginBundle, createIfNeeded, created, error);
}

// initWithContainer loads no bundle for this content class, so even a live container found here
// has a null bundle() until captureBundleByMoving sets one.
std::shared_ptr<TNBundleContainer> TNBundleContainer::extaraPluginBundleContainerWithIdentifier(
    const std::string& identifier, bool createIfNeeded, bool* created, TNErrorRef* error) {
  return containerWithIdentifier(identifier, TNContainerContentClassExtaraPluginBundle, createIfNeeded, created, error);
}

std::shared_ptr<TNBundleContainer> TNBundleContainer::tempAppBundleContainerWithIdentifier(const std::string& identifier,
                                                                                           TNErrorRef* error) {
  return tempContainerWithIdentifier(identifier, TNContainerContentClassAppBundle, error);
}

std::shared_ptr<TNBundleContainer> TNBundleContainer::tempVPNPluginBundleContainerWithIdentifier(
    const std::string& identifier, TNErrorRef* error) {
  return tempContainerWithIdentifier(identifier, TNContainerContentClassVPNPluginBundle, error);
}

std::shared_ptr<TNBundleContainer> TNBundleContainer::tempExtaraPluginBundleContainerWithIdentifier(
    const std::string& identifier, TNErrorRef* error) {
  return tempContainerWithIdentifier(identifier, TNContainerContentClassExtaraPluginBundle, error);
}

// The bundle must not be null. The members of this object and of the bundle change only after the
// move succeeds, so on failure both still describe the state before the call.
bool TNBundleContainer::captureBundleByMoving(const std::shared_ptr<TNExecutableBundle>& bundle, TNErrorRef* error) {
  static constexpr const char* kFunction = "-[TNBundleContainer captureBundleByMoving:withError:]";
  PlistDictionary legacy = TNLegacyInfo("ApplicationMoveFailed");
  URL url = containerURL();
  if (url.empty()) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 20, nullptr, &legacy,
                                         "Failed get container URL"));
    return false;
  }
  URL source = bundle->bundleURL();
  // Only the last path component is kept: a bundle at /staging/x/Foo.app moved into a container at
  // /containers/A ends up at /containers/A/Foo.app.
  URL target = url.URLByAppendingPathComponent(source.lastPathComponent(), true);
  TNErrorRef moveError;
  // The file manager's error goes into its own variable so that it can be wrapped as the
  // underlying cause of the code 20 error.
  if (!TNFileManager::defaultManager()->moveItemAtURL(source, target, &moveError)) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 20, moveError, &legacy,
                                         "Failed to move application at %@ into container path %@", source, target));
    return false;
  }
  // From here the files are already in the container, so the bundle's parent directory and
  // container must both be updated to match.
  bundle_ = bundle;
  bundle->setBundleParentDirectoryURL(url);
  // shared_from_this needs this object to be owned by a shared pointer already, which
  // initWithContainer ensures.
  bundle->setBundleContainer(std::static_pointer_cast<TNBundleContainer>(shared_from_this()));
  return true;
}

bool TNBundleContainer::makeContainerLiveReplacingContainer(const std::shared_ptr<TNContainer>& existing,
                                                            TNContainerReplacementReason reason, TNErrorRef* error) {
  // The qualified call runs the base version; an unqualified one would call this override again
  // without end.
  if (!TNContainer::makeContainerLiveReplacingContainer(existing, reason, error)) return false;
  // Making live can move the directory: the bundle follows it.
  URL url = containerURL();
  // The base operation has already succeeded here, so false from this branch does not mean that
  // nothing changed; the bundle keeps its previous parent directory.
  if (url.empty()) {
    TNSetError(error, _CreateAndLogError("-[TNBundleContainer makeContainerLiveReplacingContainer:reason:withError:]",
                                         __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Failed to get container URL from %@", container()));
    return false;
  }
  // The bundle is null when none was loaded or captured, and then there is nothing to re-point.
  if (bundle_) bundle_->setBundleParentDirectoryURL(url);
  return true;
}

// A stored number wins over the bundle, even if another bundle has been captured since. Zero
// stands for no bundle or no version found, and leaving it unstored lets a later call try again.
uint32_t TNBundleContainer::bundleMaxLinkedSDKVersion() {
  // No error is requested, so a failed read is treated like a missing value. A stored value that
  // is not a number is also passed over, and is replaced below if the bundle gives a nonzero
  // version.
  std::optional<PlistValue> cached = container()->infoValueForKey(kTNBundleMaxLinkedSDKVersionInfoKey, nullptr);
  if (cached && cached->isNumber()) return static_cast<uint32_t>(cached->uint64Value());
  uint32_t version = bundle_ ? bundle_->maxLinkedSDKVersion() : 0;
  if (version != 0) {
    TNErrorRef error;
    // Failing to store the version costs only a new computation next time, so it is logged and the
    // version is still returned.
    if (!container()->setInfoValue(PlistValue(static_cast<unsigned int>(version)), kTNBundleMaxLinkedSDKVersionInfoKey,
                                   &error))
      TNLog(kSyslaneLevelError, "-[TNBundleContainer bundleMaxLinkedSDKVersion]",
            "Failed to set SDK version in cache on %@ : %@", container(), error);
  }
  return version;
}
