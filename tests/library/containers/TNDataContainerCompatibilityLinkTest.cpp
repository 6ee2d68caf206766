// The compatibility link in an app's data container over real containers of
// the container-manager stand-in: made, kept, renamed and removed by the SDK
// version; a correct link left alone however it is spelled; and links and
// recorded names the app may have changed, which never remove anything but
// the link itself.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "library/base/TNGlobalConfiguration.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "tests/BundleTestSupport.h"
#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;

struct App {
  std::string identifier;
  std::shared_ptr<TNBundleContainer> bundleContainer;
  std::shared_ptr<TNDataContainer> data;
  std::string dataDir;
  std::string bundlePath;
};

class TNDataContainerCompatibilityLinkTest : public ::testing::Test {
 protected:
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
  void SetUp() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    // Another app's data, which nothing here may touch.
    neighbour_ = HDMContainerWithIdentifier(2, "com.example.neighbour", true, nullptr, nullptr);
    ASSERT_TRUE(neighbour_);
    bundle_test::WriteFile(neighbour_->url().path() + "/Documents/keep.txt", "neighbour's");
  }
  void TearDown() override {
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // A user app: a live bundle container holding bundleName (sdk kept as its
  // linked SDK version unless 0) and a live data container with a document.
  App makeApp(const std::string& identifier, const std::string& bundleName, uint32_t sdk) {
    App app;
    app.identifier = identifier;
    auto bundleHDM = HDMContainerWithIdentifier(1, identifier, true, nullptr, nullptr);
    EXPECT_TRUE(bundleHDM);
    app.bundlePath = bundle_test::WriteBundle({bundleName, identifier}, bundleHDM->url().path());
    if (sdk != 0) {
      EXPECT_TRUE(bundleHDM->setInfoValue(PlistValue(sdk), kTNBundleMaxLinkedSDKVersionInfoKey, nullptr));
    }
    TNErrorRef error;
    app.bundleContainer = TNBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, &error);
    EXPECT_TRUE(app.bundleContainer && app.bundleContainer->bundle());
    EXPECT_TRUE(HDMContainerWithIdentifier(2, identifier, true, nullptr, nullptr));
    app.data = TNDataContainer::containerWithIdentifier(identifier, 2, false, nullptr, &error);
    EXPECT_TRUE(app.data);
    app.dataDir = app.data->containerURL().path();
    bundle_test::WriteFile(app.dataDir + "/Documents/mine.txt", "app's own");
    return app;
  }
  static void link(const App& app, const std::string& name, const std::string& content) {
    ASSERT_EQ(symlink(content.c_str(), (app.dataDir + "/" + name).c_str()), 0) << name;
  }
  static void record(const App& app, const PlistValue& name) {
    ASSERT_TRUE(app.data->container()->setInfoValue(name, kTNWorkaroundBundleSymlinkNameInfoKey, nullptr));
  }
  // The link's content, "" for no link, "<not a link>" for anything else.
  static std::string linkAt(const App& app, const std::string& name) {
    std::string path = app.dataDir + "/" + name;
    fs::file_status status = fs::symlink_status(path);
    if (!fs::exists(status)) return "";
    if (!fs::is_symlink(status)) return "<not a link>";
    return fs::read_symlink(path).string();
  }
  static std::optional<std::string> recorded(const App& app) {
    std::optional<PlistValue> v = app.data->container()->infoValueForKey(kTNWorkaroundBundleSymlinkNameInfoKey, nullptr);
    if (!v || !v->string()) return std::nullopt;
    return *v->string();
  }
  // Nothing but the link was touched: the app's document, the neighbour's
  // data and the containers' directories are all still there.
  void expectOnlyTheLinkTouched(const App& app) {
    EXPECT_EQ(readFile(app.dataDir + "/Documents/mine.txt"), "app's own");
    EXPECT_EQ(readFile(neighbour_->url().path() + "/Documents/keep.txt"), "neighbour's");
    EXPECT_TRUE(fs::is_directory(app.bundlePath));
    EXPECT_TRUE(fs::is_directory(fs::path(app.dataDir).parent_path()));
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ScopedDeviceRoot root_;
  std::shared_ptr<HDMContainer> neighbour_;
  int next_ = 0;
  std::string nextIdentifier() { return "com.example.app" + std::to_string(next_++); }
};

// The link follows the SDK version the bundle was linked against, and the
// recorded name follows the link.
TEST_F(TNDataContainerCompatibilityLinkTest, LinkFollowsTheSDKVersion) {
  struct Case {
    const char* what;
    uint32_t sdk;
    std::string bundleName;
    std::function<void(const App&)> before;
    std::map<std::string, std::string> links;  // name -> content ("" none, "BUNDLE" the bundle's path)
    std::optional<std::string> recordedAfter;
  };
  const std::vector<Case> cases = {
      {"old SDK, no link yet", 0x70100, "Foo.app", [](const App&) {}, {{"Foo.app", "BUNDLE"}}, "Foo.app"},
      {"new SDK removes the link", 0x80000, "Foo.app",
       [](const App& a) {
         link(a, "Foo.app", a.bundlePath);
         record(a, PlistValue("Foo.app"));
       },
       {{"Foo.app", ""}}, std::nullopt},
      {"unknown SDK removes the link", 0, "Foo.app",
       [](const App& a) {
         link(a, "Foo.app", a.bundlePath);
         record(a, PlistValue("Foo.app"));
       },
       {{"Foo.app", ""}}, std::nullopt},
      {"renamed bundle", 0x70100, "New.app",
       [](const App& a) {
         link(a, "Old.app", fs::path(a.bundlePath).parent_path().string() + "/Old.app");
         record(a, PlistValue("Old.app"));
       },
       {{"Old.app", ""}, {"New.app", "BUNDLE"}}, "New.app"},
      {"recorded link gone, new SDK", 0x90000, "Foo.app", [](const App& a) { record(a, PlistValue("Foo.app")); },
       {{"Foo.app", ""}}, "Foo.app"},
      {"app data named like the bundle", 0x70100, "Foo.app",
       [](const App& a) { bundle_test::WriteFile(a.dataDir + "/Foo.app/saved", "data"); },
       {{"Foo.app", "<not a link>"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    App app = makeApp(nextIdentifier(), c.bundleName, c.sdk);
    c.before(app);
    ScopedLogCapture log;
    app.data->makeSymlinkToBundleInContainerIfNeeded(app.bundleContainer);
    for (const auto& [name, content] : c.links)
      EXPECT_EQ(linkAt(app, name), content == "BUNDLE" ? app.bundlePath : content) << name;
    EXPECT_EQ(recorded(app), c.recordedAfter);
    expectOnlyTheLinkTouched(app);
    for (const std::string& m : log.messages()) EXPECT_EQ(m.find("Failed to determine destination"), std::string::npos);
  }
  App app = makeApp(nextIdentifier(), "Foo.app", 0x70100);
  bundle_test::WriteFile(app.dataDir + "/Foo.app/saved", "data");
  app.data->makeSymlinkToBundleInContainerIfNeeded(app.bundleContainer);
  EXPECT_EQ(readFile(app.dataDir + "/Foo.app/saved"), "data");
}

// A link that already points to the bundle, however its content spells the
// path, is left as it is; one longer than 1,024 bytes too, which leads
// elsewhere when cut short.
TEST_F(TNDataContainerCompatibilityLinkTest, CorrectLinkIsLeftAlone) {
  std::string longSuffix;
  for (int i = 0; i < 600; ++i) longSuffix += "/x";
  for (int i = 0; i < 600; ++i) longSuffix += "/..";
  for (const std::string& suffix : {std::string(), std::string("/"), std::string("/."), std::string("/../Foo.app"),
                                    longSuffix}) {
    SCOPED_TRACE(suffix.size() > 20 ? "a suffix of " + std::to_string(suffix.size()) + " bytes" : suffix);
    App app = makeApp(nextIdentifier(), "Foo.app", 0x70100);
    link(app, "Foo.app", app.bundlePath + suffix);
    record(app, PlistValue("Foo.app"));
    struct stat before {};
    ASSERT_EQ(lstat((app.dataDir + "/Foo.app").c_str(), &before), 0);
    app.data->makeSymlinkToBundleInContainerIfNeeded(app.bundleContainer);
    struct stat after {};
    ASSERT_EQ(lstat((app.dataDir + "/Foo.app").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(linkAt(app, "Foo.app"), app.bundlePath + suffix);
  }
}

// The app rewrote its link to lead elsewhere ("..", ".", "/x/..", its own
// container or its parent): only the link goes, and with an old SDK a
// correct one takes its place.
TEST_F(TNDataContainerCompatibilityLinkTest, RewrittenLinkRemovesNothingButTheLink) {
  const std::vector<std::string> contents = {"..", ".", "/x/..", "../..", "CONTAINER", "CONTAINER/..", "/"};
  for (uint32_t sdk : {0x70100u, 0x80000u}) {
    for (const std::string& content : contents) {
      SCOPED_TRACE(content + " with SDK " + std::to_string(sdk));
      App app = makeApp(nextIdentifier(), "Foo.app", sdk);
      std::string spelled = content;
      if (spelled.rfind("CONTAINER", 0) == 0) spelled = app.dataDir + spelled.substr(9);
      link(app, "Foo.app", spelled);
      record(app, PlistValue("Foo.app"));
      app.data->makeSymlinkToBundleInContainerIfNeeded(app.bundleContainer);
      expectOnlyTheLinkTouched(app);
      EXPECT_TRUE(fs::is_directory(app.dataDir + "/Library"));
      if (sdk < kTNCompatibilityLinkSDKThreshold) {
        EXPECT_EQ(linkAt(app, "Foo.app"), app.bundlePath);
        EXPECT_EQ(recorded(app), "Foo.app");
      } else {
        EXPECT_EQ(linkAt(app, "Foo.app"), "");
        EXPECT_EQ(recorded(app), std::nullopt);
      }
    }
  }
}

// A recorded name that is not one path component, or that names the app's
// own data, removes nothing; with an old SDK the right link is made.
TEST_F(TNDataContainerCompatibilityLinkTest, RecordedNameNeverRemovesAnythingButALink) {
  const std::vector<PlistValue> names = {PlistValue(".."),       PlistValue("."),      PlistValue("a/../.."),
                                         PlistValue(""),         PlistValue("/"),      PlistValue("Documents"),
                                         PlistValue("Library"),  PlistValue(12)};
  for (uint32_t sdk : {0x70100u, 0x90000u}) {
    for (const PlistValue& name : names) {
      SCOPED_TRACE(name.description() + " with SDK " + std::to_string(sdk));
      App app = makeApp(nextIdentifier(), "Foo.app", sdk);
      link(app, "Foo.app", "..");
      record(app, name);
      app.data->makeSymlinkToBundleInContainerIfNeeded(app.bundleContainer);
      expectOnlyTheLinkTouched(app);
      EXPECT_TRUE(fs::is_directory(app.dataDir + "/Library"));
      if (sdk < kTNCompatibilityLinkSDKThreshold) {
        EXPECT_EQ(linkAt(app, "Foo.app"), app.bundlePath);
        EXPECT_EQ(recorded(app), "Foo.app");
      }
    }
  }
}

}  // namespace
