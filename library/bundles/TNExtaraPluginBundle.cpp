// App-extension bundles: their data-container class and the plain "PlugIns" listing.
#include "library/bundles/TNExtaraPluginBundle.h"

#include "library/containers/TNPluginDataContainer.h"

namespace {

std::shared_ptr<TNDataContainer> pluginDataContainerLookup(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                           bool createIfNeeded, bool temporary, bool* created,
                                                           TNErrorRef* error) {
  return TNPluginDataContainer::dataContainerForExecutableBundle(bundle, createIfNeeded, temporary, created, error);
}

}  // namespace

TNExecutableBundle::DataContainerLookup TNExtaraPluginBundle::dataContainerClass() const {
  return &pluginDataContainerLookup;
}

std::optional<TNBundle::ExecutableBundles> TNExtaraPluginBundle::_extaraBundlesInParentBundle(const TNBundle& parent,
                                                                                             TNErrorRef* error) {
  auto children = _bundlesInParentBundle<TNExtaraPluginBundle>(
      parent, "PlugIns", [](const URL& entry) { return entry.pathExtension() == "appex"; }, error);
  if (!children) return std::nullopt;
  return ExecutableBundles(children->begin(), children->end());
}
