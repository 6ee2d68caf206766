// What is live on the device after an install, for the installable-bundle
// tests: live containers by class and identifier, the bundle version an app
// container holds, marker files standing for user data, safe harbors,
// leftover temporary containers, and a fault at the nth run of one step of
// the container manager.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNContainer.h"
#include "platform/holdara/HDMStore.h"
#include "platform/holdara/Holdara.h"
#include "tests/BundleTestSupport.h"

namespace install_state {

// The file that stands for a user's data in a data container.
inline constexpr const char* kMarker = "Documents/marker.txt";

inline std::shared_ptr<HDMContainer> Live(HDMContainerClass contentClass, const std::string& identifier) {
  return HDMContainerWithIdentifier(contentClass, identifier, false, nullptr, nullptr);
}
// The live container's directory; "" when there is none.
inline std::string LivePath(HDMContainerClass contentClass, const std::string& identifier) {
  auto container = Live(contentClass, identifier);
  return container ? container->url().path() : std::string();
}
inline void WriteMarker(HDMContainerClass contentClass, const std::string& identifier, const std::string& content) {
  std::string path = LivePath(contentClass, identifier);
  ASSERT_FALSE(path.empty()) << identifier;
  bundle_test::WriteFile(path + "/" + kMarker, content);
}
// The marker in the live container; "" when the container or the marker is missing.
inline std::string Marker(HDMContainerClass contentClass, const std::string& identifier) {
  std::string path = LivePath(contentClass, identifier);
  std::ifstream in(path + "/" + kMarker);
  if (path.empty() || !in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline bool IsSafeHarbor(HDMContainerClass contentClass, const std::string& identifier) {
  auto container = Live(contentClass, identifier);
  return container && container->info().contains(kTNSafeHarborInfoKey);
}
// A safe harbor (data kept for an app that is not installed) holding a marker.
inline void MakeSafeHarbor(HDMContainerClass contentClass, const std::string& identifier, const std::string& content) {
  TNErrorRef error;
  bool existed = false;
  auto container = HDMContainerWithIdentifier(contentClass, identifier, true, &existed, &error);
  ASSERT_TRUE(container) << (error ? error->description() : "");
  ASSERT_TRUE(container->setInfoValue(PlistValue(PlistDictionary{{"Reason", "test"}}), kTNSafeHarborInfoKey, &error))
      << (error ? error->description() : "");
  bundle_test::WriteFile(container->url().path() + "/" + kMarker, content);
}
// The ZCBundleVersion of the bundle in the live app or VPN plug-in container;
// "" when there is no such container or bundle.
inline std::string LiveVersion(const std::string& identifier) {
  auto container = TNContainer::_bundleContainerForIdentifier(identifier, nullptr);
  const PlistDictionary* info = container && container->bundle() ? container->bundle()->infoPlistSubset() : nullptr;
  const std::string* version = info ? info->string("ZCBundleVersion") : nullptr;
  return version ? *version : "";
}
// Temporary containers of the class still on disk.
inline size_t TemporaryCount(HDMContainerClass contentClass) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(hdm::temporaryDirectory(contentClass), ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

// From now on the nth run of step (counting from 1) fails; nth 0 fails none.
// Answers how many runs of the step were seen.
inline std::shared_ptr<std::atomic<int>> FailNthStep(HDMStep step, int nth) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  HDMContainerManager::defaultManager()->setTestHook([step, nth, runs](HDMStep now) -> TNErrorRef {
    if (now != step || ++*runs != nth) return nullptr;
    return TNError::make(HDMErrorDomain, kHDMErrorFileSystem,
                         {{kLocalizedDescriptionKey, std::string("Injected failure of ") + HDMStepName(step)}});
  });
  return runs;
}

}  // namespace install_state
