// Shared pieces of the installable-bundle tests: a signed device root, the
// installable of a staged bundle, the first two stages run in order, all six
// stages run in order (RunAllStages, for any installable), a staged bundle
// installed through them, an installed app in a live bundle container, and
// the progress it reports.
#pragma once

#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/install/TNInstallableBundle.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/containers/TNBundleContainer.h"
#include "platform/holdara/Holdara.h"
#include "platform/ksv/libksv.h"
#include "platform/tallix/Tallix.h"
#include "tests/SignedBundleSupport.h"
#include "tests/TestSupport.h"

namespace installable_test {

// The six stages of an installable, in the order the installer runs them.
enum class Stage { Preflight, Verification, Installation, Postflight, Finalize, Records, None };

inline const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::Preflight: return "preflight";
    case Stage::Verification: return "verification";
    case Stage::Installation: return "installation";
    case Stage::Postflight: return "postflight";
    case Stage::Finalize: return "finalize";
    case Stage::Records: return "records";
    case Stage::None: return "none";
  }
  return "?";
}

// What a run of the six stages did: the stage that failed (None when every
// stage passed) with its error, else the registration records.
struct StagesRun {
  Stage failedStage = Stage::None;
  TNErrorRef error;
  PlistArray records;
  bool succeeded() const { return failedStage == Stage::None; }
  std::string describe() const {
    return succeeded() ? "all stages passed"
                       : std::string(StageName(failedStage)) + " failed: " + (error ? error->description() : "(no error)");
  }
};

// Runs the stages in order until one fails, as the install run does, up to
// and with last. A stage that fails without an error, or passes with one, is
// a test failure too.
inline StagesRun RunAllStages(TNInstallable& installable, Stage last = Stage::Records) {
  StagesRun run;
  auto step = [&](Stage stage, const std::function<bool(TNErrorRef*)>& body) {
    if (!run.succeeded() || stage > last) return;
    TNErrorRef error;
    bool passed = body(&error);
    EXPECT_EQ(passed, error == nullptr) << StageName(stage) << ": " << (error ? error->description() : "no error");
    if (passed) return;
    run.failedStage = stage;
    run.error = error ? error : TNError::make("test", -1);
  };
  step(Stage::Preflight, [&](TNErrorRef* e) { return installable.performPreflightWithError(e); });
  step(Stage::Verification, [&](TNErrorRef* e) { return installable.performVerificationWithError(e); });
  step(Stage::Installation, [&](TNErrorRef* e) { return installable.performInstallationWithError(e); });
  step(Stage::Postflight, [&](TNErrorRef* e) { return installable.postFlightInstallationWithError(e); });
  step(Stage::Finalize, [&](TNErrorRef* e) { return installable.finalizeInstallationWithError(e); });
  step(Stage::Records, [&](TNErrorRef* e) {
    std::optional<PlistArray> records = installable.lanvoraDictionariesWithError(e);
    if (records) run.records = std::move(*records);
    return records.has_value();
  });
  return run;
}

// The bundle container an install of identifier replaces, as the installer
// finds it (an app's, else a VPN plug-in's); nil when nothing is installed.
inline std::shared_ptr<TNBundleContainer> InstalledBundleContainer(const std::string& identifier) {
  TNErrorRef error;
  auto container = TNContainer::_bundleContainerForIdentifier(identifier, &error);
  EXPECT_TRUE(container || (error && error->code() == kHDMErrorNoSuchContainer))
      << identifier << ": " << (error ? error->description() : "");
  return container;
}

using signed_test::FullApp;
using signed_test::Signer;
using signed_test::SignedBundle;
using signed_test::Wearable;

class InstallableBundleTest : public ::testing::Test {
 public:
  signed_test::SignedDevice& device() { return *device_; }

 protected:
  void SetUp() override {
    KSV_REQUIRE_FIXTURES();
    device_ = std::make_unique<signed_test::SignedDevice>();
  }
  void TearDown() override {
    if (auto manager = HDMContainerManager::defaultManager()) manager->waitForPendingWorkForTesting();
    device_.reset();
  }

  // Starts over on a new device root: nothing of the last one is installed.
  void freshDevice() {
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    device_.reset();
    device_ = std::make_unique<signed_test::SignedDevice>();
  }

  std::shared_ptr<TNExecutableBundle> open(const std::string& path) {
    TNErrorRef error;
    auto bundle = TNExecutableBundle::bundleForURL(URL::fileURL(path, true), &error);
    EXPECT_TRUE(bundle) << path << ": " << (error ? error->description() : "");
    return bundle;
  }
  // The installable of the bundle at path, reporting into progress_.
  std::shared_ptr<TNInstallableBundle> installable(const std::string& path, const PlistDictionary& options = {},
                                                   std::shared_ptr<TNBundleContainer> existing = nullptr) {
    auto bundle = open(path);
    if (!bundle) return nullptr;
    auto result = std::make_shared<TNInstallableBundle>(bundle, bundle->bundleParentDirectoryURL(),
                                                        TNPackageFormatPayloadDirectory, options, std::move(existing));
    result->setProgressBlock([this](const std::string& status, uint32_t percent) {
      progress_.emplace_back(status, percent);
    });
    return result;
  }
  // The installable of the bundle written into a fresh staging directory,
  // against what is installed under its identifier; the package format says
  // what the staging directory is (a bare bundle directory: the bundle's own).
  std::shared_ptr<TNInstallableBundle> stage(const SignedBundle& layout, const PlistDictionary& options = {},
                                             TNPackageFormat format = TNPackageFormatPayloadDirectory) {
    std::string path = device().write(layout);
    auto bundle = open(path);
    if (!bundle) return nullptr;
    auto result = std::make_shared<TNInstallableBundle>(bundle, bundle->bundleParentDirectoryURL(), format, options,
                                                        InstalledBundleContainer(layout.identifier));
    result->setProgressBlock([this](const std::string& status, uint32_t percent) {
      progress_.emplace_back(status, percent);
    });
    return result;
  }
  // The bundle staged and run through all six stages; the installable is
  // released (its temporary containers destroyed) before this returns.
  StagesRun install(const SignedBundle& layout, const PlistDictionary& options = {},
                    TNPackageFormat format = TNPackageFormatPayloadDirectory) {
    auto installable = stage(layout, options, format);
    if (!installable) return StagesRun{Stage::Preflight, TNError::make("test", -1), {}};
    StagesRun run = RunAllStages(*installable);
    installable.reset();
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    return run;
  }
  // Preflight, then verification; the first failure's error, nullptr when both pass.
  TNErrorRef run(TNInstallableBundle& installable) {
    TNErrorRef error;
    if (!installable.performPreflightWithError(&error)) {
      EXPECT_NE(error, nullptr);
      return error ? error : TNError::make("test", -1);
    }
    if (!installable.performVerificationWithError(&error)) {
      EXPECT_NE(error, nullptr);
      return error ? error : TNError::make("test", -1);
    }
    EXPECT_EQ(error, nullptr);
    return nullptr;
  }
  // The bundle written into a live app bundle container, as an installed app.
  std::shared_ptr<TNBundleContainer> installedApp(const SignedBundle& bundle) {
    TNErrorRef error;
    bool created = false;
    auto container = HDMAppContainer::containerWithIdentifier(bundle.identifier, true, &created, &error);
    EXPECT_TRUE(container) << (error ? error->description() : "");
    if (!container) return nullptr;
    signed_test::WriteSignedBundle(bundle, container->url().path());
    auto loaded = TNBundleContainer::appBundleContainerWithIdentifier(bundle.identifier, false, &created, &error);
    EXPECT_TRUE(loaded && loaded->bundle()) << (error ? error->description() : "");
    return loaded;
  }
  // A live data container of an app extension, as an installed app left it.
  static std::shared_ptr<TNPluginDataContainer> liveExtensionData(const std::string& identifier) {
    TNErrorRef error;
    bool existed = false;
    EXPECT_TRUE(HDMExtaraPluginDataContainer::containerWithIdentifier(identifier, true, &existed, &error))
        << (error ? error->description() : "");
    auto container = TNPluginDataContainer::pluginDataContainerWithIdentifier(identifier, false, nullptr, &error);
    EXPECT_TRUE(container) << (error ? error->description() : "");
    return container;
  }
  // Installs a fixture profile as the device's own.
  static void installProfile(const std::string& name) { ASSERT_EQ(ksvtest::installFixtureProfile(name), 0u) << name; }
  static std::vector<std::string> installedProfiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(KSVProfilesDirectory(), ec))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::vector<std::pair<std::string, uint32_t>> progress_;

 private:
  std::unique_ptr<signed_test::SignedDevice> device_;
};

// Checks the error's code, its "LegacyErrorString" (legacy nullptr: not
// checked; "": the error has none) and its message (or, with prefix, the
// start of it).
inline void ExpectError(const TNErrorRef& error, int64_t code, const char* legacy, const std::string& message,
                        bool prefix = false) {
  ASSERT_NE(error, nullptr);
  EXPECT_THAT(error, HasCode(code)) << error->description();
  if (legacy && *legacy) {
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", legacy));
  } else if (legacy) {
    EXPECT_EQ(error->userInfo().find("LegacyErrorString"), nullptr) << error->description();
  }
  ASSERT_NE(error->localizedDescription(), nullptr) << error->description();
  if (prefix) {
    EXPECT_EQ(error->localizedDescription()->substr(0, message.size()), message);
  } else {
    EXPECT_EQ(*error->localizedDescription(), message);
  }
}

// The error text, for failure output.
inline std::string Described(const TNErrorRef& error) { return error ? error->description() : "(no error)"; }

// Whether the item carries the extended attribute (Linux user namespace).
inline bool HasAttribute(const std::string& path, const std::string& name) {
  return lgetxattr(path.c_str(), TNXattrName(name.c_str()).c_str(), nullptr, 0) >= 0;
}

}  // namespace installable_test
