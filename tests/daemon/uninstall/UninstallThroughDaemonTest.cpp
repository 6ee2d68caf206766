// Uninstalls through the real programs: tavrind in a temporary device root,
// tools/tavrin-client as its client, the apps placed in containers by this
// process (the container store is shared by every process of the device).
//
// Apps are made installed by InstallForTest, directly through the container
// model. Uninstalls of apps installed through the daemon, and installs and
// uninstalls side by side, are in tests/daemon/install/InstallThroughDaemonTest.cpp.
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>

#include "daemon/service/TavrinProtocol.h"
#include "library/base/TNErrors.h"
#include "platform/ipc/PiporaPeer.h"
#include "platform/ipc/PiporaService.h"
#include "tests/PlistLookupSupport.h"
#include "tests/ProcessSupport.h"
#include "tests/daemon/service/TavrinClientSupport.h"
#include "tests/daemon/uninstall/UninstallTestSupport.h"

using namespace plist_lookup;

namespace fs = std::filesystem;
using namespace installed_app;
using namespace uninstalltest;

namespace {

const std::string kTavrind = std::string(TN_BINARY_DIR) + "/daemon/tavrind";
const std::string kClientTool = std::string(TN_BINARY_DIR) + "/tools/tavrin-client";

std::string IdentifiersArgument(const std::vector<std::string>& identifiers) {
  std::string xml = "<array>";
  for (const std::string& id : identifiers) xml += "<string>" + id + "</string>";
  return xml + "</array>";
}

// Runs the client program to its end, printing the replies whole (--xml).
ClientResult RunClient(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), "--xml");
  args.insert(args.begin(), program);
  ChildProcess p(program, args, env);
  std::string out = p.allOutput();
  int status = p.exitStatus();
  return Parse(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
}

std::string AppIdentifier(int i) { return "com.example.app" + std::to_string(i); }

class UninstallThroughDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kTavrind.c_str(), X_OK), 0) << kTavrind;
    ResetStandIns();
    PrepareDeviceRoot();
    // The daemon's device: a known system version, so app extensions count.
    fs::create_directories(root_("/System/Library/DeviceProperties"));
    ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"ProductVersion", "14.0"}}),
                               root_("/System/Library/DeviceProperties/DeviceProperties.plist"), PlistFormat::XML,
                               nullptr));
    // The client tool under a name of its own, entitled to what the tests ask.
    fs::create_directories(root_.path() + "/bin");
    client_ = root_.path() + "/bin/tavrin-client";
    std::error_code ec;
    fs::create_hard_link(kClientTool, client_, ec);
    if (ec) fs::copy_file(kClientTool, client_, ec);
    ASSERT_FALSE(ec) << ec.message();
    PlistDictionary entitlements;
    entitlements.set(kTavrinAllowedSPIEntitlement,
                     PlistValue(PlistArray{"UninstallForLanvora", "LookupUninstalled", "InstallForLanvora"}));
    PlistDictionary registry;
    registry.set(client_, PlistValue(PlistDictionary{
                              {kPiporaRegistryUsersKey,
                               PlistValue(PlistArray{PlistValue(static_cast<unsigned long long>(geteuid()))})},
                              {kPiporaRegistryEntitlementsKey, PlistValue(entitlements)}}));
    std::string dir = PiporaEntitlementRegistryDirectory();
    fs::create_directories(dir);
    ASSERT_TRUE(PlistWriteFile(PlistValue(registry), dir + "/clients.plist", PlistFormat::Binary, nullptr));
    ASSERT_TRUE(daemon_.start(kTavrind, root_.path(), kTavrinServiceName, root_.path() + "/tavrind.output"))
        << "tavrind did not start";
  }
  void TearDown() override {
    daemon_.terminate();
    EXPECT_EQ(daemon_.waitForExit(), 0);
    ResetStandIns();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  ClientResult client(std::vector<std::string> args) {
    return RunClient(client_, std::move(args), {"TAVRIN_DEVICE_ROOT=" + root_.path()});
  }
  ClientResult uninstall(const std::vector<std::string>& identifiers, const std::string& options = "nil") {
    return client({"uninstallIdentifiers", IdentifiersArgument(identifiers), options});
  }

  // The app as installed; see the file's comment.
  void InstallForTest(const AppSpec& app) { Install(app); }

  ScopedDeviceRoot root_;
  ServiceProcess daemon_;
  std::string client_;
};

// One uninstall end to end: progress, the last callback before the reply, the
// receipt, every container gone by the time of the reply, the deletion
// announced, the transaction log and the uninstalled-app list.
TEST_F(UninstallThroughDaemonTest, UninstallRemovesTheApp) {
  AppSpec app{AppIdentifier(1)};
  app.withExtension = true;
  InstallForTest(app);
  ASSERT_TRUE(HasContainer(kHDMAppBundleClass, app.identifier));

  ClientResult r = uninstall({app.identifier});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.progress(), ::testing::ElementsAre("RemovingApplication 50", "GeneratingApplicationMap 90"));
  int last = r.indexOf("delegateMessageDeliveryComplete");
  ASSERT_GE(last, 0);
  EXPECT_LT(last, r.indexOf("reply:"));
  ASSERT_TRUE(r.result());
  EXPECT_EQ(*r.result(), (PlistDictionary{{kTNUninstallResultRemovedAppInfoArrayKey,
                                           PlistArray{PlistDictionary{{"ZCBundleIdentifier", app.identifier}}}}}));
  EXPECT_FALSE(HasContainer(kHDMAppBundleClass, app.identifier));
  EXPECT_FALSE(HasContainer(kHDMAppDataClass, app.identifier));
  EXPECT_FALSE(HasContainer(kHDMExtaraPluginDataClass, ExtensionIdentifier(app.identifier)));
  EXPECT_EQ(DeletionNotificationCount(), 1u);
  EXPECT_EQ(LogSteps(app.identifier), (std::vector<std::string>{kTNUninstallApplicationScenario + std::string("/Begin/YES"),
                                                                kTNUninstallApplicationScenario + std::string("/End/YES")}));
  ClientResult listed = client({"lookupUninstalledWithOptions", "nil"});
  ASSERT_TRUE(listed.result());
  EXPECT_TRUE(listed.result()->contains(app.identifier));
}

// The request's argument checks through the real frame, identifiers first,
// each answered after the last callback; the uninstaller's own refusal comes
// back unchanged.
TEST_F(UninstallThroughDaemonTest, RequestChecks) {
  struct Case {
    const char* name;
    std::string identifiers, options;
    int64_t code;
    const char* message;
    const char* legacy;
  };
  const std::vector<Case> cases = {
      {"number among identifiers", "<array><string>a</string><integer>3</integer></array>", "nil", 25,
       "Identifers provided was not an array of strings", "MissingApplicationIdentifier"},
      {"identifiers not an array", "<string>a</string>", "nil", 25, "Identifers provided was not an array of strings",
       "MissingApplicationIdentifier"},
      {"both bad", "<integer>1</integer>", "<array/>", 25, "Identifers provided was not an array of strings",
       "MissingApplicationIdentifier"},
      {"options not a dictionary", "<array/>", "<array/>", 25, "Options provided was not a dictionary",
       "APIInternalError"},
      {"illegal options", "<array><string>a</string></array>",
       "<dict><key>UserDataOnly</key><true/><key>Placeholder</key><true/></dict>", 25,
       "Illegal option combination passed to TavrinUninstall. Can't uninstall user stuff only and uninstall "
       "placeholders.",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientResult r = client({"uninstallIdentifiers", c.identifiers, c.options});
    EXPECT_EQ(r.exitCode, 1);
    TNErrorRef error = r.error();
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    EXPECT_THAT(error, HasDescription(c.message));
    if (c.legacy) {
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", c.legacy));
    }
    int last = r.indexOf("delegateMessageDeliveryComplete");
    EXPECT_GE(last, 0);
    EXPECT_LT(last, r.indexOf("reply:"));
  }
  // An empty list is a request like any other.
  ClientResult empty = uninstall({});
  EXPECT_EQ(empty.exitCode, 0);
  ASSERT_TRUE(empty.result());
  EXPECT_EQ(At(empty.result(), {kTNUninstallResultRemovedAppInfoArrayKey}), PlistValue(PlistArray()));
}

// An app that runs while it is uninstalled: the termination assertion ends
// its process before its containers go, and the uninstall completes.
TEST_F(UninstallThroughDaemonTest, RunningAppIsEndedAndRemoved) {
  AppSpec app{AppIdentifier(2)};
  InstallForTest(app);
  pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    for (;;) pause();
  }
  TNErrorRef error;
  ASSERT_TRUE(VitrelRegisterRunningApplication(app.identifier, running, &error)) << error->description();

  ClientResult r = uninstall({app.identifier});
  int status = 0;
  ASSERT_EQ(waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the running app was not ended";
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_TRUE(r.result());
  const PlistArray* removed = r.result()->array(kTNUninstallResultRemovedAppInfoArrayKey);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 1u);
  EXPECT_FALSE(HasContainer(kHDMAppBundleClass, app.identifier));
  EXPECT_TRUE(VitrelRunningApplicationProcesses(app.identifier).empty());
}

// Twenty clients at once uninstall overlapping sets of apps (some only their
// user data): every request finishes, each app is removed exactly once, and
// every container is either fully there (with its bundle, or its data
// container purged) or fully gone, nothing left half-deleted.
TEST_F(UninstallThroughDaemonTest, ConcurrentOverlappingUninstalls) {
  constexpr int kRemoved = 6;  // apps 0-5 are removed; apps 6 and 7 only lose their user data
  constexpr int kApps = 8;
  for (int i = 0; i < kApps; ++i) {
    AppSpec app{AppIdentifier(i)};
    app.withExtension = true;
    InstallForTest(app);
  }
  struct Request {
    std::vector<std::string> identifiers;
    bool userDataOnly;
  };
  std::vector<Request> requests;
  for (int i = 0; i < 20; ++i) {
    if (i % 5 == 4)
      requests.push_back({{AppIdentifier(6 + i % 2), AppIdentifier(i % kRemoved)}, true});
    else
      requests.push_back({{AppIdentifier(i % kRemoved), AppIdentifier((i + 2) % kRemoved)}, false});
  }
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (const Request& request : requests) {
    std::vector<std::string> args = {client_, "--xml", "uninstallIdentifiers", IdentifiersArgument(request.identifiers),
                                     request.userDataOnly ? "<dict><key>UserDataOnly</key><true/></dict>" : "nil"};
    clients.push_back(std::make_unique<ChildProcess>(client_, args,
                                                     std::vector<std::string>{"TAVRIN_DEVICE_ROOT=" + root_.path()}));
  }
  std::map<std::string, int> removals;
  for (auto& c : clients) {
    std::string out = c->allOutput();
    int status = c->exitStatus();
    ClientResult r = Parse(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    EXPECT_EQ(r.exitCode, 0) << out;
    const PlistArray* entries = r.result() ? r.result()->array(kTNUninstallResultRemovedAppInfoArrayKey) : nullptr;
    ASSERT_TRUE(entries) << out;
    for (const PlistValue& entry : *entries) ++removals[StringOrNone(entry, {"ZCBundleIdentifier"})];
  }
  for (int i = 0; i < kApps; ++i) {
    std::string id = AppIdentifier(i);
    SCOPED_TRACE(id);
    if (i < kRemoved) {
      EXPECT_EQ(removals[id], 1);
      EXPECT_FALSE(HasContainer(kHDMAppBundleClass, id));
      EXPECT_FALSE(HasContainer(kHDMAppDataClass, id));
      EXPECT_FALSE(HasContainer(kHDMExtaraPluginDataClass, ExtensionIdentifier(id)));
    } else {
      EXPECT_EQ(removals.count(id), 0u);
      TNErrorRef error;
      auto container = TNBundleContainer::appBundleContainerWithIdentifier(id, false, nullptr, &error);
      ASSERT_TRUE(container && container->bundle()) << "a kept app lost its bundle";
      EXPECT_TRUE(HasContainer(kHDMAppDataClass, id));
      EXPECT_FALSE(HasUserData(kHDMAppDataClass, id));
    }
  }
  // No container directory is left over beside the live ones, and none waits
  // for its files to be removed.
  for (HDMContainerClass c : {kHDMAppBundleClass, kHDMAppDataClass, kHDMExtaraPluginDataClass}) {
    size_t live = HDMContainerManager::defaultManager()->containersWithClass(c, nullptr)->size();
    size_t directories = 0;
    std::string kept = c == kHDMExtaraPluginDataClass ? ExtensionIdentifier(AppIdentifier(6)) : AppIdentifier(6);
    std::string classDir = fs::path(ContainerPath(c, kept)).parent_path().string();
    ASSERT_FALSE(classDir.empty()) << c;
    for (const auto& entry : fs::directory_iterator(classDir))
      if (entry.path().filename().string()[0] != '.') ++directories;
    EXPECT_EQ(directories, live) << c;
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(classDir + "/.trash", ec) || fs::is_empty(classDir + "/.trash", ec)) << c;
  }
}

}  // namespace
