// An app extension's data container, with the owning app's identifier kept
// with it.
#pragma once

#include <optional>

#include "library/containers/TNDataContainer.h"

// Wraps a platform container that holds an extension's data. The static lookups produce instances
// through wrap, and an instance then reads or stores its owning app's identifier through the
// container, with parentBundleID_ as a cache in front. Reading may therefore change the object, so
// parentBundleID can't be const.
class TNPluginDataContainer : public TNDataContainer {
 public:
  // Null for a null container, so an instance made here has one to work with.
  static std::shared_ptr<TNPluginDataContainer> initWithContainer(std::shared_ptr<HDMContainer> container);

  static std::shared_ptr<TNPluginDataContainer> tempContainerWithIdentifier(const std::string& identifier,
                                                                            TNContainerContentClass contentClass,
                                                                            TNErrorRef* error);
  static std::shared_ptr<TNPluginDataContainer> containerWithIdentifier(const std::string& identifier,
                                                                        TNContainerContentClass contentClass,
                                                                        bool createIfNeeded, bool* created,
                                                                        TNErrorRef* error);
  static std::optional<std::vector<std::shared_ptr<TNPluginDataContainer>>> containersWithClass(
      TNContainerContentClass contentClass, TNErrorRef* error);
  // Takes no content class, unlike the lookups above: the base routine is given only the bundle
  // and the flags.
  static std::shared_ptr<TNPluginDataContainer> dataContainerForExecutableBundle(
      const std::shared_ptr<TNExecutableBundle>& bundle, bool createIfNeeded, bool temporary, bool* created,
      TNErrorRef* error);
  // The lookup with content class 4.
  static std::shared_ptr<TNPluginDataContainer> pluginDataContainerWithIdentifier(const std::string& identifier,
                                                                                  bool createIfNeeded, bool* created,
                                                                                  TNErrorRef* error);

  // The stored owning-app identifier, or nothing.
  std::optional<std::string> parentBundleID();
  // Whether it was stored; a failure is logged.
  bool setParentBundleID(const std::string& parentBundleID);

 private:
  using TNDataContainer::TNDataContainer;
  static std::shared_ptr<TNContainer> wrap(std::shared_ptr<HDMContainer> container);

  // Set by a successful read or store and cleared by a failed store, so an empty value can also
  // follow a write that didn't go through.
  std::optional<std::string> parentBundleID_;  // nothing: not read yet
};
