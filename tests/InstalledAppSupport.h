// Installed apps for tests, made without the install road: real bundles
// (tests/BundleTestSupport.h) moved into live bundle containers through the
// container model, with their data containers, VPN plug-ins, app-extension
// data, placeholders and parallel placeholders, and built-in apps in the
// device root's system apps directory. Call within a device root that the
// test owns (ScopedDeviceRoot) and after TNGlobalConfiguration was reset for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "platform/holdara/Holdara.h"
#include "platform/root/DeviceRoot.h"
#include "tests/BundleTestSupport.h"

namespace installed_app {

using bundle_test::BundleSpec;

// The name of the file put into each data container's Documents, so that a
// test can tell a purged container from a kept one.
inline constexpr const char* kDataMarker = "Documents/marker.txt";

// Called on a staged bundle directory before it goes into its container (a
// signer, say).
using BundleHook = std::function<void(const std::string& bundlePath)>;

struct VPNPluginSpec {
  std::string identifier;
  BundleHook prepare = {};
  bool withData = true;
};

struct AppSpec {
  std::string identifier;
  // Where the app's bundle lives: in a bundle container, or only among the
  // built-in apps (builtIn without bundleContainer), or both (a built-in
  // app's placeholder or update in a container).
  bool bundleContainer = true;
  bool builtIn = false;
  bool placeholder = false;          // the container's bundle is a placeholder
  bool parallelPlaceholder = false;  // a parallel placeholder beside it
  bool withData = true;
  bool withExtension = false;        // one app extension with its data container
  // Plug-ins installed beside the app; all are named in its Info.plist.
  std::vector<VPNPluginSpec> vpnPlugins = {};
  // Further identifiers the Info.plist names as its VPN plug-ins (installed
  // or not, by someone else).
  std::vector<std::string> namedVPNPlugins = {};
  std::string executableSource = {};  // empty: a small script
  BundleHook prepare = {};
};

inline std::string ExtensionIdentifier(const std::string& app) { return app + ".extension"; }

// A place below the device root for bundles on their way into containers.
inline std::string StagingDirectory() {
  std::string dir = TNDevicePath("/tmp/installed-app-staging");
  std::filesystem::create_directories(dir);
  char tmpl[4096];
  snprintf(tmpl, sizeof tmpl, "%s/XXXXXX", dir.c_str());
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

// Moves the staged bundle into a fresh container of the class and makes it
// live; answers the live container as a lookup now finds it.
inline std::shared_ptr<TNBundleContainer> InstallBundle(const std::string& bundlePath,
                                                        TNContainerContentClass contentClass) {
  TNErrorRef error;
  auto bundle = TNExecutableBundle::initWithBundleURL(URL::fileURL(bundlePath, true), &error);
  EXPECT_TRUE(bundle) << bundlePath << ": " << (error ? error->description() : "");
  if (!bundle) return nullptr;
  auto staged = TNBundleContainer::tempContainerWithIdentifier(bundle->identifier(), contentClass, &error);
  EXPECT_TRUE(staged) << (error ? error->description() : "");
  if (!staged) return nullptr;
  EXPECT_TRUE(staged->captureBundleByMoving(bundle, &error)) << (error ? error->description() : "");
  EXPECT_TRUE(staged->makeContainerLiveWithError(&error)) << (error ? error->description() : "");
  auto live = TNBundleContainer::containerWithIdentifier(bundle->identifier(), contentClass, false, nullptr, &error);
  EXPECT_TRUE(live && live->bundle()) << (error ? error->description() : "");
  return live;
}

// A live data container of the class with the marker file in it.
inline std::shared_ptr<TNDataContainer> InstallData(const std::string& identifier,
                                                    TNContainerContentClass contentClass) {
  TNErrorRef error;
  auto staged = TNDataContainer::tempContainerWithIdentifier(identifier, contentClass, &error);
  EXPECT_TRUE(staged) << (error ? error->description() : "");
  if (!staged) return nullptr;
  bundle_test::WriteFile(staged->containerURL().path() + "/" + kDataMarker, "user data\n");
  EXPECT_TRUE(staged->makeContainerLiveWithError(&error)) << (error ? error->description() : "");
  return TNDataContainer::containerWithIdentifier(identifier, contentClass, false, nullptr, &error);
}

// The live container's directory, or "" when there is none.
inline std::string ContainerPath(HDMContainerClass contentClass, const std::string& identifier) {
  auto container = HDMContainerWithIdentifier(contentClass, identifier, false, nullptr, nullptr);
  return container ? container->url().path() : std::string();
}
inline bool HasContainer(HDMContainerClass contentClass, const std::string& identifier) {
  return !ContainerPath(contentClass, identifier).empty();
}
// Whether the data container is there and still holds its marker.
inline bool HasUserData(HDMContainerClass contentClass, const std::string& identifier) {
  std::string path = ContainerPath(contentClass, identifier);
  return !path.empty() && std::filesystem::exists(path + "/" + kDataMarker);
}

inline std::string ParallelPlaceholderPath(const std::string& identifier) {
  std::string path = ContainerPath(kHDMAppBundleClass, identifier);
  return path.empty() ? path : path + "/" + kTNParallelPlaceholderDirectoryName;
}

// A VPN plug-in in its own bundle and data containers.
inline void InstallVPNPlugin(const VPNPluginSpec& plugin, const std::string& executableSource = {}) {
  std::string staging = StagingDirectory();
  BundleSpec specifier{plugin.identifier + ".vpnplugin", plugin.identifier};
  specifier.executableSource = executableSource;
  specifier.extraInfo.set("ZCBundleVersion", "1.0");
  std::string path = bundle_test::WriteBundle(specifier, staging);
  if (plugin.prepare) plugin.prepare(path);
  InstallBundle(path, TNContainerContentClassVPNPluginBundle);
  if (plugin.withData) InstallData(plugin.identifier, TNContainerContentClassVPNPluginData);
}

inline BundleSpec AppBundleSpec(const AppSpec& app) {
  BundleSpec specifier{"App.app", app.identifier};
  specifier.executableSource = app.executableSource;
  specifier.extraInfo.set("ZCBundleVersion", "1.0");
  PlistArray plugins;
  for (const VPNPluginSpec& plugin : app.vpnPlugins) plugins.push_back(PlistValue(plugin.identifier));
  for (const std::string& named : app.namedVPNPlugins) plugins.push_back(PlistValue(named));
  if (!plugins.empty()) specifier.extraInfo.set("VPNPlugin", PlistValue(plugins));
  if (app.withExtension) {
    BundleSpec extension{"Extension.appex", ExtensionIdentifier(app.identifier)};
    extension.extraInfo = PlistDictionary{
        {"ZCBundleVersion", "1"},
        {"ZCBundleName", "Extension"},
        {"KEExtension", PlistDictionary{{"KEExtensionPointIdentifier", "com.test.plain"},
                                        {"KEExtensionPrincipalClass", "Principal"}}}};
    specifier.plugIns.push_back(extension);
  }
  return specifier;
}

// Installs the app as the specifier says.
inline void Install(const AppSpec& app) {
  auto configuration = TNGlobalConfiguration::sharedInstance();
  if (app.builtIn) {
    std::string directory = configuration->systemAppsDirectory().path();
    std::filesystem::create_directories(directory);
    BundleSpec specifier = AppBundleSpec(app);
    specifier.name = app.identifier + ".app";
    std::string path = bundle_test::WriteBundle(specifier, directory);
    if (app.prepare) app.prepare(path);
    configuration->reScanSystemApps();
  }
  for (const VPNPluginSpec& plugin : app.vpnPlugins) InstallVPNPlugin(plugin, app.executableSource);
  if (app.bundleContainer) {
    std::string path = bundle_test::WriteBundle(AppBundleSpec(app), StagingDirectory());
    if (app.prepare) app.prepare(path);
    if (app.placeholder) {
      TNErrorRef error;
      EXPECT_TRUE(TNFileManager::defaultManager()->markBundleAsPlaceholder(URL::fileURL(path, true), &error))
          << (error ? error->description() : "");
    }
    auto container = InstallBundle(path, TNContainerContentClassAppBundle);
    if (container && app.parallelPlaceholder) {
      BundleSpec placeholder{kTNParallelPlaceholderDirectoryName, app.identifier};
      placeholder.extraInfo.set("ZCBundleVersion", "2.0");
      bundle_test::WriteBundle(placeholder, container->containerURL().path());
    }
  }
  if (app.withData) InstallData(app.identifier, TNContainerContentClassAppData);
  if (app.withExtension) InstallData(ExtensionIdentifier(app.identifier), TNContainerContentClassExtaraPluginData);
}

}  // namespace installed_app
