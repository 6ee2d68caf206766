// A bundle container: the container of an app, VPN plug-in or app extension
// bundle, with the executable bundle found in it or moved into it.
#pragma once

#include "library/containers/TNContainer.h"

class TNExecutableBundle;

// The directory directly inside an app's bundle container that holds a
// parallel placeholder (the placeholder bundle's own contents) beside the
// installed app.
inline constexpr const char* kTNParallelPlaceholderDirectoryName = "com.corvane.tavrin.placeholder";

class TNBundleContainer : public TNContainer {
 public:
  // The wrapper; a live app or VPN plug-in container also loads its bundle
  // (a container whose bundle is missing is kept without one). Nil when the
  // container has no directory.
  static std::shared_ptr<TNBundleContainer> initWithContainer(std::shared_ptr<HDMContainer> container);

  static std::shared_ptr<TNBundleContainer> tempContainerWithIdentifier(const std::string& identifier,
                                                                        TNContainerContentClass contentClass,
                                                                        TNErrorRef* error);
  static std::shared_ptr<TNBundleContainer> containerWithIdentifier(const std::string& identifier,
                                                                    TNContainerContentClass contentClass,
                                                                    bool createIfNeeded, bool* created,
                                                                    TNErrorRef* error);
  static std::optional<std::vector<std::shared_ptr<TNBundleContainer>>> containersWithClass(
      TNContainerContentClass contentClass, TNErrorRef* error);

  static std::shared_ptr<TNBundleContainer> appBundleContainerWithIdentifier(const std::string& identifier,
                                                                             bool createIfNeeded, bool* created,
                                                                             TNErrorRef* error);
  static std::shared_ptr<TNBundleContainer> vpnPluginBundleContainerWithIdentifier(const std::string& identifier,
                                                                                   bool createIfNeeded, bool* created,
                                                                                   TNErrorRef* error);
  static std::shared_ptr<TNBundleContainer> extaraPluginBundleContainerWithIdentifier(const std::string& identifier,
                                                                                      bool createIfNeeded,
                                                                                      bool* created, TNErrorRef* error);
  static std::shared_ptr<TNBundleContainer> tempAppBundleContainerWithIdentifier(const std::string& identifier,
                                                                                 TNErrorRef* error);
  static std::shared_ptr<TNBundleContainer> tempVPNPluginBundleContainerWithIdentifier(const std::string& identifier,
                                                                                       TNErrorRef* error);
  static std::shared_ptr<TNBundleContainer> tempExtaraPluginBundleContainerWithIdentifier(
      const std::string& identifier, TNErrorRef* error);

  const std::shared_ptr<TNExecutableBundle>& bundle() const { return bundle_; }
  // Moves the staged bundle directory into the container under its own name;
  // the bundle then points into the container.
  [[nodiscard]] bool captureBundleByMoving(const std::shared_ptr<TNExecutableBundle>& bundle, TNErrorRef* error);
  // The base operation, then the bundle is re-pointed at the live directory.
  [[nodiscard]] bool makeContainerLiveReplacingContainer(const std::shared_ptr<TNContainer>& existing,
                                                         TNContainerReplacementReason reason,
                                                         TNErrorRef* error) override;
  // Kept as an information value once computed (0 is never kept).
  uint32_t bundleMaxLinkedSDKVersion();

 private:
  using TNContainer::TNContainer;
  static std::shared_ptr<TNContainer> wrap(std::shared_ptr<HDMContainer> container);

  std::shared_ptr<TNExecutableBundle> bundle_;
};
