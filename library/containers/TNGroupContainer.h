// A group container: data shared by the apps and extensions of one group.
#pragma once

#include "library/containers/TNDataContainer.h"

class TNGroupContainer : public TNDataContainer {
 public:
  static std::shared_ptr<TNGroupContainer> initWithContainer(std::shared_ptr<HDMContainer> container);

  static std::shared_ptr<TNGroupContainer> tempContainerWithIdentifier(const std::string& identifier,
                                                                       TNContainerContentClass contentClass,
                                                                       TNErrorRef* error);
  static std::shared_ptr<TNGroupContainer> containerWithIdentifier(const std::string& identifier,
                                                                   TNContainerContentClass contentClass,
                                                                   bool createIfNeeded, bool* created,
                                                                   TNErrorRef* error);
  static std::optional<std::vector<std::shared_ptr<TNGroupContainer>>> containersWithClass(
      TNContainerContentClass contentClass, TNErrorRef* error);
  // The group's container (class 7), made live; a missing one is created
  // when asked. An existing one gets its default structure re-made.
  static std::shared_ptr<TNGroupContainer> groupContainerWithIdentifier(const std::string& identifier,
                                                                        bool createIfNeeded, TNErrorRef* error);

 private:
  using TNDataContainer::TNDataContainer;
  static std::shared_ptr<TNContainer> wrap(std::shared_ptr<HDMContainer> container);
};
