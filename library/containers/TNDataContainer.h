// A data container: an app's, VPN plug-in's or app extension's data, or a
// group's, with the content protection class kept with it.
#pragma once

#include "library/containers/TNContainer.h"

class TNExecutableBundle;

class TNDataContainer : public TNContainer {
 public:
  static std::shared_ptr<TNDataContainer> initWithContainer(std::shared_ptr<HDMContainer> container);

  static std::shared_ptr<TNDataContainer> tempContainerWithIdentifier(const std::string& identifier,
                                                                      TNContainerContentClass contentClass,
                                                                      TNErrorRef* error);
  static std::shared_ptr<TNDataContainer> containerWithIdentifier(const std::string& identifier,
                                                                  TNContainerContentClass contentClass,
                                                                  bool createIfNeeded, bool* created,
                                                                  TNErrorRef* error);
  static std::optional<std::vector<std::shared_ptr<TNDataContainer>>> containersWithClass(
      TNContainerContentClass contentClass, TNErrorRef* error);
  // The data container of the bundle's data class: a fresh temporary one when
  // temporary, else the lookup (creating a temporary one when asked).
  static std::shared_ptr<TNDataContainer> dataContainerForExecutableBundle(
      const std::shared_ptr<TNExecutableBundle>& bundle, bool createIfNeeded, bool temporary, bool* created,
      TNErrorRef* error);

  // The stored class, or 3 when none is stored.
  int32_t contentProtectionClass();
  void setContentProtectionClass(int32_t protectionClass);

 protected:
  using TNContainer::TNContainer;
  static std::shared_ptr<TNDataContainer> _dataContainerForExecutableBundle(
      Wrap wrap, const std::shared_ptr<TNExecutableBundle>& bundle, bool createIfNeeded, bool temporary,
      bool* created, TNErrorRef* error);

 private:
  static std::shared_ptr<TNContainer> wrap(std::shared_ptr<HDMContainer> container);

  int32_t contentProtectionClass_ = 0;  // 0: not read yet
};
