// Data containers: lookups, the data container of an executable bundle and
// the content protection class kept with the container.
#include "library/containers/TNDataContainer.h"

#include "library/base/TNErrors.h"
#include "library/bundles/TNExecutableBundle.h"
#include "platform/log/Syslane.h"

namespace {
// What a data container reports when no class was stored with it.
constexpr int32_t kDefaultContentProtectionClass = 3;
}  // namespace

std::shared_ptr<TNDataContainer> TNDataContainer::initWithContainer(std::shared_ptr<HDMContainer> container) {
  if (!container) return nullptr;
  return std::shared_ptr<TNDataContainer>(new TNDataContainer(std::move(container)));
}

std::shared_ptr<TNContainer> TNDataContainer::wrap(std::shared_ptr<HDMContainer> container) {
  return initWithContainer(std::move(container));
}

std::shared_ptr<TNDataContainer> TNDataContainer::tempContainerWithIdentifier(const std::string& identifier,
                                                                              TNContainerContentClass contentClass,
                                                                              TNErrorRef* error) {
  return std::static_pointer_cast<TNDataContainer>(_tempContainer(&wrap, identifier, contentClass, error));
}

std::shared_ptr<TNDataContainer> TNDataContainer::containerWithIdentifier(const std::string& identifier,
                                                                          TNContainerContentClass contentClass,
                                                                          bool createIfNeeded, bool* created,
                                                                          TNErrorRef* error) {
  return std::static_pointer_cast<TNDataContainer>(
      _containerWithIdentifier(&wrap, identifier, contentClass, createIfNeeded, created, error));
}

std::optional<std::vector<std::shared_ptr<TNDataContainer>>> TNDataContainer::containersWithClass(
    TNContainerContentClass contentClass, TNErrorRef* error) {
  return castAll<TNDataContainer>(_containersWithClass(&wrap, contentClass, error));
}

std::shared_ptr<TNDataContainer> TNDataContainer::dataContainerForExecutableBundle(
    const std::shared_ptr<TNExecutableBundle>& bundle, bool createIfNeeded, bool temporary, bool* created,
    TNErrorRef* error) {
  return _dataContainerForExecutableBundle(&wrap, bundle, createIfNeeded, temporary, created, error);
}

std::shared_ptr<TNDataContainer> TNDataContainer::_dataContainerForExecutableBundle(
    Wrap wrap, const std::shared_ptr<TNExecutableBundle>& bundle, bool createIfNeeded, bool temporary,
    bool* created, TNErrorRef* error) {
  int32_t contentClass = bundle->dataContainerContentClass();
  if (contentClass == 0) {
    TNSetError(error, _CreateAndLogError(
                          "+[TNDataContainer dataContainerForExecutableBundle:createIfNeeded:temporary:created:error:]",
                          __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                          "Can't get data container for bundle %@", bundle));
    if (created) *created = false;
    return nullptr;
  }
  if (temporary) {
    auto fresh = std::static_pointer_cast<TNDataContainer>(_tempContainer(wrap, bundle->identifier(), contentClass, error));
    // "Created" only when there is a container to show for it.
    if (created) *created = fresh != nullptr;
    return fresh;
  }
  return std::static_pointer_cast<TNDataContainer>(
      _containerWithIdentifier(wrap, bundle->identifier(), contentClass, createIfNeeded, created, error));
}

int32_t TNDataContainer::contentProtectionClass() {
  if (contentProtectionClass_ != 0) return contentProtectionClass_;
  std::optional<PlistValue> stored = container()->infoValueForKey(kTNContentProtectionClassInfoKey, nullptr);
  if (!stored || !stored->isNumber()) return kDefaultContentProtectionClass;
  contentProtectionClass_ = static_cast<int32_t>(stored->int64Value());
  return contentProtectionClass_;
}

void TNDataContainer::setContentProtectionClass(int32_t protectionClass) {
  TNErrorRef error;
  if (!container()->setInfoValue(PlistValue(protectionClass), kTNContentProtectionClassInfoKey, &error)) {
    TNLog(kSyslaneLevelError, "-[TNDataContainer setContentProtectionClass:]",
          "Failed to save content protection class value on data container %@ : %@", container()->identifier(), error);
    return;
  }
  contentProtectionClass_ = protectionClass;
}
