// Group containers: lookups, and the group's container made live on request.
#include "library/containers/TNGroupContainer.h"

// Gives the base class's container lookups the group type. Each lookup passes wrap to a shared
// base routine as the factory for its results, then casts what comes back to TNGroupContainer; the
// cast is unchecked, so it relies on those objects coming from wrap. groupContainerWithIdentifier
// builds on the ordinary lookup and hands out a group only once it has been made live.
std::shared_ptr<TNGroupContainer> TNGroupContainer::initWithContainer(std::shared_ptr<HDMContainer> container) {
  if (!container) return nullptr;
  return std::shared_ptr<TNGroupContainer>(new TNGroupContainer(std::move(container)));
}

// Returns the base pointer type, which lets the base routines call it without knowing this class;
// a null container passes through as null.
std::shared_ptr<TNContainer> TNGroupContainer::wrap(std::shared_ptr<HDMContainer> container) {
  return initWithContainer(std::move(container));
}

std::shared_ptr<TNGroupContainer> TNGroupContainer::tempContainerWithIdentifier(const std::string& identifier,
                                                                                TNContainerContentClass contentClass,
                                                                                TNErrorRef* error) {
  return std::static_pointer_cast<TNGroupContainer>(_tempContainer(&wrap, identifier, contentClass, error));
}

std::shared_ptr<TNGroupContainer> TNGroupContainer::containerWithIdentifier(const std::string& identifier,
                                                                            TNContainerContentClass contentClass,
                                                                            bool createIfNeeded, bool* created,
                                                                            TNErrorRef* error) {
  return std::static_pointer_cast<TNGroupContainer>(
      _containerWithIdentifier(&wrap, identifier, contentClass, createIfNeeded, created, error));
}

std::optional<std::vector<std::shared_ptr<TNGroupContainer>>> TNGroupContainer::containersWithClass(
    TNContainerContentClass contentClass, TNErrorRef* error) {
  return castAll<TNGroupContainer>(_containersWithClass(&wrap, contentClass, error));
}

std::shared_ptr<TNGroupContainer> TNGroupContainer::groupContainerWithIdentifier(const std::string& identifier,
                                                                                 bool createIfNeeded,
                                                                                 TNErrorRef* error) {
  // Null for created: the caller isn't told whether the container is new, and a new and an
  // existing one go through the same next step.
  auto group = containerWithIdentifier(identifier, TNContainerContentClassSharedData, createIfNeeded, nullptr, error);
  if (!group || !group->makeContainerLiveWithError(error)) return nullptr;
  return group;
}
