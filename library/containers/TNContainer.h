// The container model's base: one platform container with its status, the
// lookups and fresh temporary containers of every kind, making a container
// live in place of the old one, purging, measuring and collecting all
// containers of an app.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/holdara/Holdara.h"

// The kind of a container, in the platform's numbering.
using TNContainerContentClass = int32_t;
enum : TNContainerContentClass {
  TNContainerContentClassAppBundle = 1,
  TNContainerContentClassAppData = 2,
  TNContainerContentClassExtaraPluginBundle = 3,
  TNContainerContentClassExtaraPluginData = 4,
  TNContainerContentClassVPNPluginBundle = 5,
  TNContainerContentClassVPNPluginData = 6,
  TNContainerContentClassSharedData = 7,
  TNContainerContentClassFramework = 8,
};

using TNContainerStatus = uint32_t;
enum : TNContainerStatus {
  TNContainerStatusLive = 1,
  TNContainerStatusTemporary = 2,
  TNContainerStatusSafeHarbor = 3,
};

using TNContainerReplacementReason = uint32_t;
enum : TNContainerReplacementReason {
  TNContainerReplacementReasonDowngradeToPlaceholder = 1,
  TNContainerReplacementReasonReplace = 2,
  TNContainerReplacementReasonNewContainer = 3,
};

using TNContainerQueryOptions = uint32_t;
enum : TNContainerQueryOptions {
  TNContainerQueryBundleContainers = 1,
  TNContainerQueryDataContainers = 2,
  TNContainerQueryBundleContainerRequired = 4,
  TNContainerQueryGroupContainers = 8,
};

// Information values kept with containers.
inline constexpr const char* kTNSafeHarborInfoKey = "com.corvane.Holdara.SafeHarborInfo";
inline constexpr const char* kTNParentBundleIDInfoKey = "com.corvane.Tavrin.ParentBundleID";
inline constexpr const char* kTNContentProtectionClassInfoKey = "com.corvane.Tavrin.ContentProtectionClass";
inline constexpr const char* kTNBundleMaxLinkedSDKVersionInfoKey = "com.corvane.Tavrin.BundleMaxLinkedSDKVersion";
// The name of a data container's compatibility link to its app's bundle.
inline constexpr const char* kTNWorkaroundBundleSymlinkNameInfoKey = "com.corvane.Tavrin.WorkaroundBundleSymlinkName";

// Posted when an app's downgrade to a placeholder has finished.
inline constexpr const char* kTNDemotionCompleteNotificationName = "TavrinDemotionCompleteNotification";
inline constexpr const char* kTNDemotionCompleteErrorOccurredKey = "TavrinDemotionCompleteErrorOccurred";

class TNBundleContainer;
class TNExecutableBundle;

class TNContainer : public std::enable_shared_from_this<TNContainer> {
 public:
  virtual ~TNContainer() = default;
  TNContainer(const TNContainer&) = delete;
  TNContainer& operator=(const TNContainer&) = delete;

  // The wrapper of a platform container; nil for none.
  static std::shared_ptr<TNContainer> initWithContainer(std::shared_ptr<HDMContainer> container);

  // Class operations; each subclass has its own, answering its own kind.
  static std::shared_ptr<TNContainer> tempContainerWithIdentifier(const std::string& identifier,
                                                                  TNContainerContentClass contentClass,
                                                                  TNErrorRef* error);
  static std::shared_ptr<TNContainer> containerWithIdentifier(const std::string& identifier,
                                                              TNContainerContentClass contentClass,
                                                              bool createIfNeeded, bool* created, TNErrorRef* error);
  static std::optional<std::vector<std::shared_ptr<TNContainer>>> containersWithClass(
      TNContainerContentClass contentClass, TNErrorRef* error);

  static std::optional<std::vector<std::shared_ptr<TNContainer>>> allContainersForIdentifier(
      const std::string& identifier, TNContainerQueryOptions options, TNErrorRef* error);
  static std::shared_ptr<TNBundleContainer> _bundleContainerForIdentifier(const std::string& identifier,
                                                                          TNErrorRef* error);
  static std::optional<std::vector<std::string>> _groupContainerIdentifiersForBundleId(const std::string& identifier);
  // The bundle of the built-in app with the identifier, from the system,
  // internal and disk-image maps in that order; nil (logged) when none has it.
  static std::shared_ptr<TNExecutableBundle> _builtInAppBundleForIdentifier(const std::string& identifier);

  const std::shared_ptr<HDMContainer>& container() const { return container_; }
  TNContainerStatus status() const { return status_; }
  URL containerURL() const;
  TNContainerContentClass contentClass() const;

  [[nodiscard]] bool makeContainerLiveWithError(TNErrorRef* error);
  [[nodiscard]] virtual bool makeContainerLiveReplacingContainer(const std::shared_ptr<TNContainer>& existing,
                                                                 TNContainerReplacementReason reason,
                                                                 TNErrorRef* error);
  [[nodiscard]] bool purgeContentWithError(TNErrorRef* error);
  uint64_t diskUsage();
  [[nodiscard]] bool captureStoreDataFromDirectory(const URL& directory, bool doCopy, bool failureIsFatal,
                                                   TNErrorRef* error);

  std::string description() const;

 protected:
  explicit TNContainer(std::shared_ptr<HDMContainer> container);

  // How a class operation makes instances of the class it was sent to.
  using Wrap = std::shared_ptr<TNContainer> (*)(std::shared_ptr<HDMContainer> container);
  static std::shared_ptr<TNContainer> _tempContainer(Wrap wrap, const std::string& identifier,
                                                     TNContainerContentClass contentClass, TNErrorRef* error);
  static std::shared_ptr<TNContainer> _containerWithIdentifier(Wrap wrap, const std::string& identifier,
                                                               TNContainerContentClass contentClass,
                                                               bool createIfNeeded, bool* created, TNErrorRef* error);
  static std::optional<std::vector<std::shared_ptr<TNContainer>>> _containersWithClass(
      Wrap wrap, TNContainerContentClass contentClass, TNErrorRef* error);

  template <class T>
  static std::optional<std::vector<std::shared_ptr<T>>> castAll(
      std::optional<std::vector<std::shared_ptr<TNContainer>>> all) {
    if (!all) return std::nullopt;
    std::vector<std::shared_ptr<T>> out;
    out.reserve(all->size());
    for (auto& c : *all) out.push_back(std::static_pointer_cast<T>(std::move(c)));
    return out;
  }

 private:
  std::shared_ptr<HDMContainer> container_;
  TNContainerStatus status_ = 0;
};
