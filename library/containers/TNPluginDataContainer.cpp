// App-extension data containers and the owning app's identifier kept with them.
#include "library/containers/TNPluginDataContainer.h"

#include "platform/log/Syslane.h"

// Puts the extension type on the base class's container lookups and keeps the owning app's
// identifier as an information value on the container. Lookups pass wrap to a base routine as the
// factory and cast the results back without a check, which holds as long as those objects come
// from wrap. parentBundleID and setParentBundleID share one cached copy, which is filled only
// after the container has given or taken the value.
std::shared_ptr<TNPluginDataContainer> TNPluginDataContainer::initWithContainer(
    std::shared_ptr<HDMContainer> container) {
  if (!container) return nullptr;
  return std::shared_ptr<TNPluginDataContainer>(new TNPluginDataContainer(std::move(container)));
}

std::shared_ptr<TNContainer> TNPluginDataContainer::wrap(std::shared_ptr<HDMContainer> container) {
  return initWithContainer(std::move(container));
}

std::shared_ptr<TNPluginDataContainer> TNPluginDataContainer::tempContainerWithIdentifier(
    const std::string& identifier, TNContainerContentClass contentClass, TNErrorRef* error) {
  return std::static_pointer_cast<TNPluginDataContainer>(_tempContainer(&wrap, identifier, contentClass, error));
}

std::shared_ptr<TNPluginDataContainer> TNPluginDataContainer::containerWithIdentifier(
    const std::string& identifier, TNContainerContentClass contentClass, bool createIfNeeded, bool* created,
    TNErrorRef* error) {
  return std::static_pointer_cast<TNPluginDataContainer>(
      _containerWithIdentifier(&wrap, identifier, contentClass, createIfNeeded, created, error));
}

std::optional<std::vector<std::shared_ptr<TNPluginDataContainer>>> TNPluginDataContainer::containersWithClass(
    TNContainerContentClass contentClass, TNErrorRef* error) {
  return castAll<TNPluginDataContainer>(_containersWithClass(&wrap, contentClass, error));
}

std::shared_ptr<TNPluginDataContainer> TNPluginDataContainer::dataContainerForExecutableBundle(
    const std::shared_ptr<TNExecutableBundle>& bundle, bool createIfNeeded, bool temporary, bool* created,
    TNErrorRef* error) {
  return std::static_pointer_cast<TNPluginDataContainer>(
      _dataContainerForExecutableBundle(&wrap, bundle, createIfNeeded, temporary, created, error));
}

std::shared_ptr<TNPluginDataContainer> TNPluginDataContainer::pluginDataContainerWithIdentifier(
    const std::string& identifier, bool createIfNeeded, bool* created, TNErrorRef* error) {
  return containerWithIdentifier(identifier, TNContainerContentClassExtaraPluginData, createIfNeeded, created, error);
}

// Asks the container only while nothing is cached. A failed read isn't cached, so the next call
// tries again; after a success, later changes made through another object aren't seen here.
std::optional<std::string> TNPluginDataContainer::parentBundleID() {
  if (parentBundleID_) return parentBundleID_;
  TNErrorRef error;
  std::optional<PlistValue> stored = container()->infoValueForKey(kTNParentBundleIDInfoKey, &error);
  // A stored value that isn't a string counts as a failed read, the same as a missing one.
  if (stored && stored->string()) {
    parentBundleID_ = *stored->string();
    return parentBundleID_;
  }
  TNLog(kSyslaneLevelError, "-[TNPluginDataContainer parentBundleID]",
        "Failed to get parent bundle ID for plugin data container %@ : %@", container()->identifier(), error);
  return std::nullopt;
}

bool TNPluginDataContainer::setParentBundleID(const std::string& parentBundleID) {
  TNErrorRef error;
  // The container is written first, so the cache never holds an identifier that was not stored.
  if (container()->setInfoValue(PlistValue(parentBundleID), kTNParentBundleIDInfoKey, &error)) {
    parentBundleID_ = parentBundleID;
    return true;
  }
  // After a failed write the old cached value is dropped too, so the next parentBundleID asks the
  // container what it really holds.
  parentBundleID_.reset();
  TNLog(kSyslaneLevelError, "-[TNPluginDataContainer setParentBundleID:]",
        "Failed to save parent bundle ID on plugin data container %@ : %@", container()->identifier(), error);
  return false;
}
