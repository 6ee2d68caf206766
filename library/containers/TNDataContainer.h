// A data container: an app's, VPN plug-in's or app extension's data, or a
// group's, with the content protection class kept with it.
#pragma once

#include "library/containers/TNContainer.h"

class TNBundleContainer;
class TNExecutableBundle;

// Apps linked against an SDK older than this expect their bundle to be
// reachable from their data container.
inline constexpr uint32_t kTNCompatibilityLinkSDKThreshold = 0x80000;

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

  // Creates, refreshes or removes the link in this container, named like the
  // app's bundle directory and pointing to it, that apps linked against an
  // old SDK need. The container belongs to the app, which may rewrite the
  // link: the old link is found by the name recorded with the container (one
  // path component), never by its content, and only symbolic links are ever
  // removed. Every failure is logged.
  void makeSymlinkToBundleInContainerIfNeeded(const std::shared_ptr<TNBundleContainer>& bundleContainer);
  // The bundle's URL when the app needs the link, else an empty URL.
  URL _compatibilityLinkDestinationForBundleContainer(const std::shared_ptr<TNBundleContainer>& bundleContainer);
  // What the recorded link points to; an empty URL when there is none.
  URL _oldCompatiblityLinkDestination();

 protected:
  using TNContainer::TNContainer;
  static std::shared_ptr<TNDataContainer> _dataContainerForExecutableBundle(
      Wrap wrap, const std::shared_ptr<TNExecutableBundle>& bundle, bool createIfNeeded, bool temporary,
      bool* created, TNErrorRef* error);

 private:
  static std::shared_ptr<TNContainer> wrap(std::shared_ptr<HDMContainer> container);
  // The recorded link name when it is one path component; nothing otherwise.
  std::optional<std::string> _compatibilityLinkName();
  URL _destinationOfCompatibilityLinkNamed(const std::string& name);

  int32_t contentProtectionClass_ = 0;  // 0: not read yet
};
