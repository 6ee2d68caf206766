// The executable bundle as the container model sees it: the operations that
// the containers call on the bundle they hold or look up. The bundle model
// itself (its fields, Info.plist subset, type rule, children, code signing)
// belongs with the definition of these operations; until it is there, only
// the declarations below exist.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"

class TNBundleContainer;
class TNDataContainer;

class TNExecutableBundle {
 public:
  // The first bundle with the extension in the container's directory; the
  // bundle keeps a weak reference to the container.
  static std::shared_ptr<TNExecutableBundle> initWithBundleInContainer(
      const std::shared_ptr<TNBundleContainer>& container, const std::string& extension, TNErrorRef* error);
  // The bundle at url.
  static std::shared_ptr<TNExecutableBundle> bundleForURL(const URL& url, TNErrorRef* error);

  std::string identifier() const;
  URL bundleURL() const;
  void setBundleParentDirectoryURL(const URL& url);
  void setBundleContainer(const std::shared_ptr<TNBundleContainer>& container);
  // The highest SDK version any slice was linked against; 0 when unreadable.
  uint32_t maxLinkedSDKVersion();
  // 2 for apps, 6 for VPN plug-ins, 4 for app extensions, 0 for none.
  int32_t dataContainerContentClass();
  // The existing data container, or nil with the lookup's error.
  std::shared_ptr<TNDataContainer> dataContainerWithError(TNErrorRef* error);
  std::optional<std::vector<std::string>> vpnPluginIdentifiers();
  // The app-extension children.
  std::optional<std::vector<std::shared_ptr<TNExecutableBundle>>> extaraBundlesWithError(TNErrorRef* error);
  std::string description() const;
};
