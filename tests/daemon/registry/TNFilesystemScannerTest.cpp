// The walk over installed bundles with a recording delegate: its order, what
// it skips, failed places and items, the exclusive all-identifiers lock.
#include "daemon/registry/TNFilesystemScanner.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/daemon/registry/RegistryTestSupport.h"

using namespace registry_test;

namespace {

// Notes each bundle it is handed ("container <identifier>" or the bundle's
// path below the device root) and each reported error.
class RecordingDelegate : public TNFilesystemScannerDelegate {
 public:
  explicit RecordingDelegate(const std::string& root) : root_(root) {}
  bool scanExecutableBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                            const std::shared_ptr<TNBundleContainer>& container, TNErrorRef*) override {
    if (onVisit) onVisit();
    std::string path = bundle->bundleURL().path();
    visits.push_back(container ? "container " + bundle->identifier() : path.substr(root_.size()));
    return container ? answerForContainers : true;
  }
  void errorOccurred(const TNErrorRef& error) override { errors.push_back(error); }

  std::vector<std::string> visits;
  std::vector<TNErrorRef> errors;
  bool answerForContainers = true;
  std::function<void()> onVisit;

 private:
  std::string root_;
};

class TNFilesystemScannerTest : public RegistryTest {
 protected:
  // An unsigned bundle with a small executable in a device directory.
  std::string plain(const std::string& directory, const std::string& name, const std::string& identifier) {
    return bundle_test::WriteBundle(BundleSpec{.name = name, .identifier = identifier}, root(directory));
  }
  std::shared_ptr<RecordingDelegate> walk(TNScanOptions options, std::shared_ptr<TNFilesystemScanner>* out = nullptr) {
    auto delegate = std::make_shared<RecordingDelegate>(root.path());
    auto scanner = TNFilesystemScanner::initWithScanOptions(options);
    scanner->setDelegate(delegate);
    EXPECT_TRUE(scanner->performScanWithError(nullptr));
    if (out) *out = scanner;
    return delegate;
  }
};

// Bundle containers come first (apps, then VPN plug-ins), then the system,
// Fundry and internal apps, the frameworks and the disk-image apps. Without
// the two container bits no container is visited.
TEST_F(TNFilesystemScannerTest, WalkOrder) {
  plain("/Developer/Applications", "Tool.app", "com.example.tool");
  plain("/CorvaneInternal/Frameworks", "Inner.framework", "com.example.inner");
  plain("/System/Library/Frameworks", "Kit.framework", "com.example.kit");
  plain("/CorvaneInternal/Applications", "Debug.app", "com.example.debug");
  plain("/System/Library/Fundry", "Shop.app", "com.example.shop");
  plain("/Applications", "Clock.app", "com.example.clock");
  plain("/System/Library/PrivateFrameworks", "Core.framework", "com.example.core");
  InstallApp(bundle_test::WriteBundle(BundleSpec{.name = "Tunnel.vpnplugin", .identifier = "com.example.vpn"}, staging()));
  InstallApp(bundle_test::WriteBundle(BundleSpec{.name = "B.app", .identifier = "com.example.b"}, staging()));
  InstallApp(bundle_test::WriteBundle(BundleSpec{.name = "A.app", .identifier = "com.example.a"}, staging()));

  std::shared_ptr<TNFilesystemScanner> scanner;
  auto delegate = walk(TNScanEverything, &scanner);
  EXPECT_EQ(delegate->visits,
            (std::vector<std::string>{"container com.example.a", "container com.example.b", "container com.example.vpn",
                                      "/Applications/Clock.app", "/System/Library/Fundry/Shop.app",
                                      "/CorvaneInternal/Applications/Debug.app",
                                      "/System/Library/Frameworks/Kit.framework",
                                      "/System/Library/PrivateFrameworks/Core.framework",
                                      "/CorvaneInternal/Frameworks/Inner.framework",
                                      "/Developer/Applications/Tool.app"}));
  EXPECT_TRUE(delegate->errors.empty());
  EXPECT_FALSE(scanner->errorOccurredWhileScanningBundleContainers());
  EXPECT_FALSE(scanner->errorOccurredWhileScanningDirectories());

  auto noContainers = walk(TNScanEverything & ~(TNScanUserAppBundleContainers | TNScanVPNPluginBundleContainers),
                           &scanner);
  ASSERT_EQ(noContainers->visits.size(), 7u);
  EXPECT_EQ(noContainers->visits.front(), "/Applications/Clock.app");
  EXPECT_FALSE(scanner->errorOccurredWhileScanningBundleContainers());
}

// What a directory walk passes over, silently or with a log line, and what
// it still hands out.
TEST_F(TNFilesystemScannerTest, SkipRulesOfDirectories) {
  plain("/Applications", "Good.app", "com.example.good");
  plain("/Applications", "Loud.APP", "com.example.loud");
  std::filesystem::create_symlink(root("/Applications/Good.app"), root("/Applications/Link.app"));
  bundle_test::WriteBundle(BundleSpec{.name = "NoExe.app", .identifier = "com.example.noexe", .writeExecutable = false},
                           root("/Applications"));
  bundle_test::WriteBundle(BundleSpec{.name = "Nameless.app", .identifier = ""}, root("/Applications"));
  bundle_test::WriteFile(root("/Applications/notes.app.txt"), "text");
  bundle_test::WriteBundle(BundleSpec{.name = "Bare.framework", .identifier = "com.example.bare",
                                      .writeExecutable = false},
                           root("/System/Library/Frameworks"));
  plain("/System/Library/Frameworks", "Pipora.framework", "com.example.service-framework");

  ScopedLogCapture logs;
  auto delegate = walk(TNScanSystemApps | TNScanFrameworks);
  EXPECT_EQ(delegate->visits,
            (std::vector<std::string>{"/Applications/Good.app", "/System/Library/Frameworks/Bare.framework"}));
  EXPECT_TRUE(delegate->errors.empty());
  EXPECT_TRUE(logs.contains("Skipping app with no bundle executable at " + root("/Applications/NoExe.app/exe")));
  for (const std::string& m : logs.messages())
    EXPECT_EQ(m.find("Failed to create TNExecutableBundle instance"), std::string::npos) << m;
}

// A bundle container without its bundle is reported with code 36 and marks
// the walk; so does a container bundle the delegate refuses, without a
// report; a refused directory bundle leaves no mark.
TEST_F(TNFilesystemScannerTest, FailedContainerItems) {
  Installed emptied = InstallApp(bundle_test::WriteBundle(BundleSpec{.name = "E.app", .identifier = "com.example.e"},
                                                          staging()));
  InstallApp(bundle_test::WriteBundle(BundleSpec{.name = "F.app", .identifier = "com.example.f"}, staging()));
  plain("/Applications", "Clock.app", "com.example.clock");
  std::filesystem::remove_all(emptied.bundleContainer->containerURL().path() + "/E.app");

  std::shared_ptr<TNFilesystemScanner> scanner;
  auto delegate = walk(TNScanEverything, &scanner);
  EXPECT_EQ(delegate->visits, (std::vector<std::string>{"container com.example.f", "/Applications/Clock.app"}));
  ASSERT_EQ(delegate->errors.size(), 1u);
  EXPECT_THAT(delegate->errors[0], HasDomainAndCode(TNInstallerErrorDomain, 36));
  EXPECT_THAT(delegate->errors[0],
              HasDescription("No bundle found in container " + emptied.bundleContainer->container()->containerID() +
                             "; skipping."));
  EXPECT_TRUE(scanner->errorOccurredWhileScanningBundleContainers());

  std::filesystem::remove_all(emptied.bundleContainer->containerURL().path());
  auto refusing = std::make_shared<RecordingDelegate>(root.path());
  refusing->answerForContainers = false;
  scanner = TNFilesystemScanner::init();
  scanner->setDelegate(refusing);
  EXPECT_TRUE(scanner->performScanWithError(nullptr));
  EXPECT_TRUE(scanner->errorOccurredWhileScanningBundleContainers());
  EXPECT_TRUE(refusing->errors.empty());

  scanner = TNFilesystemScanner::initWithScanOptions(TNScanSystemApps);
  scanner->setDelegate(refusing);
  EXPECT_TRUE(scanner->performScanWithError(nullptr));
  EXPECT_FALSE(scanner->errorOccurredWhileScanningBundleContainers());
}

// A place that cannot be listed is reported and marks the walk, and the
// places after it are still walked; a place that does not exist is empty.
TEST_F(TNFilesystemScannerTest, FailedLocations) {
  std::filesystem::remove_all(root("/System/Library/Fundry"));
  std::filesystem::remove_all(root("/Applications"));
  bundle_test::WriteFile(root("/Applications"), "not a directory");
  plain("/CorvaneInternal/Applications", "Debug.app", "com.example.debug");
  InstallApp(bundle_test::WriteBundle(BundleSpec{.name = "A.app", .identifier = "com.example.a"}, staging()));

  std::shared_ptr<TNFilesystemScanner> scanner;
  auto delegate = walk(TNScanEverything, &scanner);
  EXPECT_EQ(delegate->visits, (std::vector<std::string>{"container com.example.a",
                                                        "/CorvaneInternal/Applications/Debug.app"}));
  ASSERT_EQ(delegate->errors.size(), 1u);
  EXPECT_THAT(delegate->errors[0], HasDomainAndCode(TNInstallerErrorDomain, 27));
  EXPECT_THAT(delegate->errors[0],
              HasDescription(TNFormat("Failed to enumerate %@", TNGlobalConfiguration::sharedInstance()->systemAppsDirectory())));
  EXPECT_TRUE(delegate->errors[0]->underlyingError());
  EXPECT_TRUE(scanner->errorOccurredWhileScanningDirectories());
  EXPECT_FALSE(scanner->errorOccurredWhileScanningBundleContainers());

  // The container store cannot be read: both classes fail, the VPN plug-ins'
  // error is the one reported, and the directories are still walked.
  std::string lock = root("/private/var/containers/Holdara/store.lock");
  ASSERT_TRUE(std::filesystem::exists(lock)) << lock;
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);
  delegate = walk(TNScanEverything, &scanner);
  std::filesystem::remove(lock);
  EXPECT_EQ(delegate->visits, (std::vector<std::string>{"/CorvaneInternal/Applications/Debug.app"}));
  ASSERT_EQ(delegate->errors.size(), 2u);
  EXPECT_THAT(delegate->errors[0], HasDescription("Failed to scan for bundle containers of content class 5"));
  EXPECT_THAT(delegate->errors[0], HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_THAT(delegate->errors[1], HasDomainAndCode(TNInstallerErrorDomain, 27));
  EXPECT_TRUE(scanner->errorOccurredWhileScanningBundleContainers());
}

// While the walk runs no identifier can be locked for writing: a writer
// waits until the walk has ended.
TEST_F(TNFilesystemScannerTest, WriterWaitsForTheWalk) {
  plain("/Applications", "Clock.app", "com.example.clock");
  std::mutex mutex;
  std::condition_variable changed;
  bool writerWaiting = false;
  bool writerHasLock = false;
  TNSetLockWaitHookForTesting([&](TNLockWait wait, const std::string&) {
    if (wait != TNLockWait::AllIdentifiersFreeToWrite) return;
    std::lock_guard<std::mutex> lock(mutex);
    writerWaiting = true;
    changed.notify_all();
  });
  std::thread writer;
  auto delegate = std::make_shared<RecordingDelegate>(root.path());
  delegate->onVisit = [&] {
    writer = std::thread([&] {
      lock_identifier_for_writing("com.example.clock");
      std::lock_guard<std::mutex> lock(mutex);
      writerHasLock = true;
    });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return writerWaiting; });
    EXPECT_FALSE(writerHasLock);
  };
  auto scanner = TNFilesystemScanner::initWithScanOptions(TNScanSystemApps);
  scanner->setDelegate(delegate);
  EXPECT_TRUE(scanner->performScanWithError(nullptr));
  writer.join();
  EXPECT_TRUE(writerHasLock);
  unlock_identifier("com.example.clock");
  EXPECT_EQ(delegate->visits.size(), 1u);
}

// An exception thrown by the delegate leaves the walk, is logged, and the
// all-identifiers lock is free again.
TEST_F(TNFilesystemScannerTest, ExceptionFromTheDelegateReleasesTheLock) {
  plain("/Applications", "Clock.app", "com.example.clock");
  auto delegate = std::make_shared<RecordingDelegate>(root.path());
  delegate->onVisit = [] { throw TNException("TestException", "the delegate gave up"); };
  auto scanner = TNFilesystemScanner::init();
  scanner->setDelegate(delegate);
  ScopedLogCapture logs;
  EXPECT_THROW((void)scanner->performScanWithError(nullptr), TNException);
  EXPECT_EQ(TNInstallationLocksSnapshotForTesting().allReaderWriterState, 0);
  bool logged = false;
  for (const std::string& m : logs.messages()) logged = logged || m.rfind("Got an exception: TestException", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
