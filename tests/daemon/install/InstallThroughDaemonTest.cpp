// Installs through the real programs: tavrind in a temporary device root that
// trusts the fixture signers, the helper started on demand, and
// tools/tavrin-client under registered names as the client, over real
// sockets. Packages come from tools/make-sample-package.sh (an app with one
// app extension). Installs are stopped at a known step by the daemon's
// test-only hold (see daemon/install/TNInstallTestHooks.h), never by a timer.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/holdara/Holdara.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "tests/InstalledAppSupport.h"
#include "tests/PlistLookupSupport.h"
#include "tests/TestSupport.h"
#include "tests/daemon/install/DaemonInstallSupport.h"
#include "tests/daemon/service/TavrinClientSupport.h"

using namespace plist_lookup;

namespace fs = std::filesystem;
using namespace daemoninstall;
using installed_app::ContainerPath;
using installed_app::HasContainer;

namespace {

const std::vector<std::string> kInstaller = {"InstallForLanvora"};
const std::vector<std::string> kMigrator = {"InstallForLanvora", "InstallForDataMigrator"};

std::string AppIdentifier(int i) { return "com.example.installed" + std::to_string(i); }

// The version in the Info.plist of the live app bundle container's app, or "".
std::string InstalledVersion(const std::string& identifier) {
  std::string container = ContainerPath(kHDMAppBundleClass, identifier);
  if (container.empty()) return "";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(container, ec)) {
    if (entry.path().extension() != ".app") continue;
    std::optional<PlistValue> info = PlistReadFile(entry.path().string() + "/Info.plist", nullptr, nullptr);
    const std::string* version = info && info->dictionary() ? info->dictionary()->string("ZCBundleVersion") : nullptr;
    return version ? *version : "";
  }
  return "";
}

// The records of an install receipt.
const PlistArray* Records(const ClientResult& r) {
  return r.result() ? r.result()->array("InstalledAppInfoArray") : nullptr;
}

std::string Describe(const ClientResult& r) {
  std::string text;
  for (const std::string& line : r.lines) text += line + "\n";
  return text;
}

// Whether the staging root holds nothing but what the helper's wipe leaves.
bool StagingRootIsEmpty() {
  std::string staging = TNGlobalConfiguration::sharedInstance()->stagingRoot().path();
  std::error_code ec;
  return !fs::exists(staging, ec) || fs::is_empty(staging, ec);
}

class InstallThroughDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KSV_REQUIRE_FIXTURES();
    ASSERT_EQ(access(kTavrind.c_str(), X_OK), 0) << kTavrind;
    root_ = std::make_unique<ksvtest::DeviceRootWithAnchors>();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    device_ = std::make_unique<InstallDevice>(root_->path());
    ASSERT_TRUE(device_->prepare());
    installer_ = device_->client("installer", kInstaller);
  }
  void TearDown() override {
    if (device_) {
      int status = device_->stopDaemon();
      if (expectCleanExit_) {
        EXPECT_TRUE(status == 0 || status == -1) << "tavrind exited with " << status;
      }
      device_->stopHelper();
    }
    device_.reset();
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    root_.reset();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  std::string package(const std::string& identifier, const std::string& version,
                      PackageForm form = PackageForm::Zip) {
    std::string name = identifier + "-" + version + (form == PackageForm::Zip ? ".zip" : "");
    std::string out = root_->path() + "/packages/" + std::to_string(++packages_) + "/" + name;
    EXPECT_TRUE(MakePackage(out, identifier, version, form)) << out;
    return out;
  }
  ClientResult call(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), "--xml");
    ClientRun r = device_->run(program, std::move(args));
    return Parse(r.exitCode, r.output);
  }
  // The daemon's own handling of a package: the client hands the package
  // itself over (--move), not a copy of its own.
  ClientResult install(const std::string& path, const std::string& options = "nil",
                       const std::string& program = "") {
    return call(program.empty() ? installer_ : program, {"--move", "installURL", path, options});
  }
  std::unique_ptr<ChildProcess> startInstall(const std::string& path) {
    return device_->start(installer_, {"--xml", "--move", "installURL", path, "nil"});
  }
  static ClientResult finish(ChildProcess& p) {
    std::string out = p.allOutput();
    int status = p.exitStatus();
    return Parse(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  }
  // Installs version of the app and checks that it is live.
  void installVersion(const std::string& identifier, const std::string& version) {
    ClientResult r = install(package(identifier, version));
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    ASSERT_EQ(InstalledVersion(identifier), version);
  }
  // Writes a file into the live data container of that class (the app's,
  // or an app extension's).
  void writeData(HDMContainerClass contentClass, const std::string& identifier, const std::string& content) {
    std::string data = ContainerPath(contentClass, identifier);
    ASSERT_FALSE(data.empty()) << identifier << " has no data container";
    fs::create_directories(data + "/Documents");
    std::ofstream(data + "/Documents/notes.txt") << content;
  }
  // What that file holds now.
  std::string dataIn(HDMContainerClass contentClass, const std::string& identifier) {
    std::string data = ContainerPath(contentClass, identifier);
    if (data.empty()) return "(no live data container)";
    std::ifstream in(data + "/Documents/notes.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void writeUserData(const std::string& identifier, const std::string& content) {
    writeData(kHDMAppDataClass, identifier, content);
  }
  std::string userData(const std::string& identifier) { return dataIn(kHDMAppDataClass, identifier); }

  std::unique_ptr<ksvtest::DeviceRootWithAnchors> root_;
  std::unique_ptr<InstallDevice> device_;
  std::string installer_;
  int packages_ = 0;
  bool expectCleanExit_ = true;
};

// Each package form installs the app and its extension: progress from
// staging to the records in order, the last callback before the reply, a
// receipt with the app's record naming its containers, and live bundle, data
// and extension data containers.
TEST_F(InstallThroughDaemonTest, InstallsEachPackageForm) {
  ASSERT_TRUE(device_->startDaemon());
  struct Case {
    const char* name;
    PackageForm form;
  };
  const Case cases[] = {{"zip", PackageForm::Zip},
                        {"payload directory", PackageForm::PayloadDirectory},
                        {"bundle directory", PackageForm::BundleDirectory}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = AppIdentifier(++n);
    std::string path = package(id, "1.0", c.form);
    ClientResult r = install(path);
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    EXPECT_THAT(r.progress(),
                ::testing::IsSupersetOf({"CreatingStagingDirectory 5", "ExtractingPackage 15", "InspectingPackage 20",
                                         "PreflightingApplication 30", "VerifyingApplication 40",
                                         "CreatingContainer 50", "InstallingApplication 60",
                                         "PostflightingApplication 70", "SandboxingApplication 80",
                                         "GeneratingApplicationMap 90"}));
    int last = r.indexOf("delegateMessageDeliveryComplete");
    ASSERT_GE(last, 0);
    EXPECT_LT(last, r.indexOf("reply:"));
    const PlistArray* records = Records(r);
    ASSERT_TRUE(records && !records->empty()) << Describe(r);
    const PlistDictionary* record = (*records)[0].dictionary();
    ASSERT_TRUE(record);
    EXPECT_EQ(StringAt(record, {"ZCBundleIdentifier"}), id);
    EXPECT_EQ(InstalledVersion(id), "1.0");
    ASSERT_TRUE(record->string("Container"));
    EXPECT_EQ(StringAt(record, {"Container"}), ContainerPath(kHDMAppDataClass, id));
    EXPECT_TRUE(HasContainer(kHDMExtaraPluginDataClass, id + ".extension"));
    // The package handed over was taken: the staged copy is gone with its directory.
    EXPECT_TRUE(StagingRootIsEmpty());
  }
}

// A zip package whose app, files, folder and links have names that are not
// ASCII (flagged as UTF-8, as the archivers apps are packed with write them)
// installs whole: every name and link target as it was signed, the seal
// checked over them, and the app's record naming its bundle; it uninstalls
// whole too.
TEST_F(InstallThroughDaemonTest, InstallsPackageWithNonASCIINames) {
  ASSERT_TRUE(device_->startDaemon());
  const std::string id = AppIdentifier(1);
  const std::string path = root_->path() + "/packages/localized/" + id + ".zip";
  ASSERT_TRUE(MakePackage(path, id, "1.0", PackageForm::Zip, 0, "Prüfung", PackageNames::Localized));
  ClientResult r = install(path);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(InstalledVersion(id), "1.0");
  const std::string app = ContainerPath(kHDMAppBundleClass, id) + "/Prüfung.app";
  std::ifstream strings(app + "/日本語.lproj/Localizable.strings");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(strings), {}), "\"greeting\" = \"こんにちは\";\n");
  EXPECT_TRUE(fs::is_regular_file(app + "/Ü.png"));
  EXPECT_EQ(fs::read_symlink(app + "/Bild").string(), "Ü.png");
  EXPECT_EQ(fs::read_symlink(app + "/Sprache").string(), "日本語.lproj");
  const PlistArray* records = Records(r);
  ASSERT_TRUE(records && !records->empty()) << Describe(r);
  const PlistDictionary* record = (*records)[0].dictionary();
  ASSERT_TRUE(record && record->string("Path")) << Describe(r);
  EXPECT_EQ(fs::path(*record->string("Path")).filename().string(), "Prüfung.app");
  EXPECT_TRUE(HasContainer(kHDMExtaraPluginDataClass, id + ".extension"));
  EXPECT_TRUE(StagingRootIsEmpty());
  // And it goes whole.
  std::string remover = device_->client("remover", {"UninstallForLanvora"});
  ClientResult removed = call(remover, {"uninstallIdentifiers", "<array><string>" + id + "</string></array>", "nil"});
  EXPECT_EQ(removed.exitCode, 0) << Describe(removed);
  EXPECT_FALSE(HasContainer(kHDMAppBundleClass, id));
  EXPECT_FALSE(fs::exists(app));
}

// An upgrade replaces the bundle and keeps what the app wrote into its data
// container; installing the same version again is an upgrade too.
TEST_F(InstallThroughDaemonTest, UpgradeKeepsData) {
  ASSERT_TRUE(device_->startDaemon());
  const std::string id = AppIdentifier(1);
  ASSERT_NO_FATAL_FAILURE(installVersion(id, "1.0"));
  ASSERT_NO_FATAL_FAILURE(writeUserData(id, "written by 1.0\n"));
  ASSERT_NO_FATAL_FAILURE(installVersion(id, "2.0"));
  EXPECT_EQ(userData(id), "written by 1.0\n");
  ASSERT_NO_FATAL_FAILURE(installVersion(id, "2.0"));
  EXPECT_EQ(userData(id), "written by 1.0\n");
  std::vector<std::string> scenarios;
  for (const InstallTransactionLogEntry& e : InstallTransactionLogReadEntries())
    if (e.bundleIdentifier == id && e.description == "Begin") scenarios.push_back(e.scenario);
  EXPECT_THAT(scenarios, ::testing::ElementsAre("Install (New)", "Install (Upgrade)", "Install (Upgrade)"));
}

// Refusals leave what is installed as it was: a built-in app's update with a
// lower version than the built-in copy, a downgrade to a placeholder asked
// with a full package, a blacklisted identifier, a package whose signed
// content was changed after signing.
TEST_F(InstallThroughDaemonTest, RefusedPackagesChangeNothing) {
  // A built-in app at version 2.1.
  std::string builtIn = root_->path() + "/Applications/Clock.app";
  ASSERT_TRUE(MakePackage(builtIn, "com.corvane.clock", "2.1", PackageForm::BundleDirectory));
  ASSERT_TRUE(device_->startDaemon());
  const std::string id = AppIdentifier(1);
  ASSERT_NO_FATAL_FAILURE(installVersion(id, "1.0"));
  ASSERT_NO_FATAL_FAILURE(writeUserData(id, "kept\n"));
  std::string dataBefore = ContainerPath(kHDMAppDataClass, id);

  // Changed after signing: a byte of the executable's signed code, and a file
  // added to the sealed bundle.
  std::string tamperedCode = package(id, "2.0", PackageForm::PayloadDirectory);
  {
    std::fstream executable(tamperedCode + "/Payload/Sample.app/Sample", std::ios::in | std::ios::out | std::ios::binary);
    executable.seekg(64);
    char byte = 0;
    executable.read(&byte, 1);
    executable.seekp(64);
    byte = static_cast<char>(byte ^ 0x5a);
    executable.write(&byte, 1);
  }
  std::string tamperedSeal = package(id, "2.0", PackageForm::PayloadDirectory);
  std::ofstream(tamperedSeal + "/Payload/Sample.app/added.txt") << "not sealed";
  std::string migrator = device_->client("migrator", kMigrator);

  struct Case {
    const char* name;
    std::string path, options;
    int64_t code;
    const char* legacy;
  };
  const std::vector<Case> cases = {
      {"lower version of a built-in app", package("com.corvane.clock", "1.0"), "nil", 34,
       "ApplicationAlreadyInstalled"},
      {"downgrade to placeholder with a full package", package(id, "0.5"),
       "<dict><key>DowngradeToPlaceholder</key><true/></dict>", 25, nullptr},
      {"blacklisted identifier", package("com.corvane.Vimaro6Updater", "1.0"), "nil", 7, "AppBlacklisted"},
      {"executable changed after signing", tamperedCode, "nil", -1, nullptr},
      {"file added after signing", tamperedSeal, "nil", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientResult r = install(c.path, c.options);
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    TNErrorRef error = r.error();
    ASSERT_TRUE(error) << Describe(r);
    EXPECT_EQ(error->domain(), TNInstallerErrorDomain);
    if (c.code >= 0) {
      EXPECT_EQ(error->code(), c.code) << error->description();
    }
    if (c.legacy) {
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", c.legacy));
    }
    // The last callback still comes first.
    int last = r.indexOf("delegateMessageDeliveryComplete");
    EXPECT_GE(last, 0);
    EXPECT_LT(last, r.indexOf("reply:"));
    EXPECT_EQ(InstalledVersion(id), "1.0");
    EXPECT_EQ(ContainerPath(kHDMAppDataClass, id), dataBefore);
    EXPECT_EQ(userData(id), "kept\n");
    EXPECT_FALSE(HasContainer(kHDMAppBundleClass, "com.corvane.Vimaro6Updater"));
    EXPECT_FALSE(HasContainer(kHDMAppBundleClass, "com.corvane.clock"));
    EXPECT_TRUE(StagingRootIsEmpty());
  }
  // The blacklist is skipped only for a client that may ask it.
  ClientResult skipped = install(package("com.corvane.Vimaro6Updater", "1.0"),
                                 "<dict><key>SkipBlacklist</key><true/></dict>", migrator);
  EXPECT_EQ(skipped.exitCode, 0) << Describe(skipped);
  EXPECT_EQ(InstalledVersion("com.corvane.Vimaro6Updater"), "1.0");
}

// The request's gates through the daemon's frame, in their order: the
// entitlement values each option needs, then the arguments; none of these
// refusals sends the last callback, and none takes a slot of the limiter
// (with one slot, an install after them all still runs).
TEST_F(InstallThroughDaemonTest, RequestChecks) {
  ASSERT_TRUE(device_->setDefault("SimultaneousInstallsNumber", PlistValue(1)));
  ASSERT_TRUE(device_->startDaemon());
  std::string unentitled = device_->client("unentitled", {});
  std::string uninstaller = device_->client("uninstaller", {"UninstallForLanvora"});
  std::string migrator = device_->client("migrator", kMigrator);
  std::string local = device_->client("local", {"InstallForLanvora", "InstallLocalProvisioned"});
  const std::string zip = package(AppIdentifier(1), "1.0");
  struct Case {
    const char* name;
    std::string program, url, options;
    int64_t code;
    const char* message;  // a prefix of the description
    const char* legacy;
  };
  const std::vector<Case> cases = {
      {"no entitlement", unentitled, zip, "nil", 2, "Process unentitled (pid ", "NotEntitled"},
      {"another operation's value", uninstaller, zip, "nil", 2, "Process uninstaller (pid ", "NotEntitled"},
      {"SkipBlacklist NO still needs the migrator value", installer_, zip,
       "<dict><key>SkipBlacklist</key><false/></dict>", 2, "Process installer (pid ", "NotEntitled"},
      {"VerifyForMigrator", installer_, zip, "<dict><key>VerifyForMigrator</key><true/></dict>", 2,
       "Process installer (pid ", "NotEntitled"},
      {"AllowInstallLocalProvisioned", migrator, zip,
       "<dict><key>AllowInstallLocalProvisioned</key><true/></dict>", 2, "Process migrator (pid ", "NotEntitled"},
      {"entitlement before arguments", unentitled, "nil", "<array/>", 2, "Process unentitled (pid ",
       "NotEntitled"},
      {"an option's entitlement before the URL", installer_, "nil", "<dict><key>VerifyForMigrator</key><true/></dict>",
       2, "Process installer (pid ", "NotEntitled"},
      {"carrier bundle before the URL", migrator, "nil",
       "<dict><key>PackageType</key><string>CarrierBundle</string></dict>", 25,
       "Installation of carrier bundles is now handled directly through Telvox.", nullptr},
      {"carrier bundle", migrator, zip, "<dict><key>PackageType</key><string>CarrierBundle</string></dict>", 25,
       "Installation of carrier bundles is now handled directly through Telvox.", nullptr},
      {"no URL", installer_, "nil", "nil", 25, "URL provided to install was not a URL or was nil",
       "MissingPackagePath"},
      {"a string, not a URL", installer_, "<string>" + zip + "</string>", "nil", 25,
       "URL provided to install was not a URL or was nil", "MissingPackagePath"},
      {"options an array", installer_, zip, "<array><string>SkipBlacklist</string></array>", 25,
       "Options provided was not a dictionary", "APIInternalError"},
      {"options a string", local, zip, "<string>VerifyForMigrator</string>", 25,
       "Options provided was not a dictionary", "APIInternalError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientResult r = call(c.program, {"installURL", c.url, c.options});
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    TNErrorRef error = r.error();
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, c.code));
    ASSERT_TRUE(error && error->localizedDescription());
    EXPECT_EQ(error->localizedDescription()->rfind(c.message, 0), 0u) << *error->localizedDescription();
    if (c.legacy) {
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", c.legacy));
    } else {
      EXPECT_FALSE(error->userInfo().contains("LegacyErrorString"));
    }
    EXPECT_EQ(r.indexOf("delegateMessageDeliveryComplete"), -1);
    EXPECT_TRUE(r.progress().empty());
  }
  // A package type that is not a string is no carrier bundle; options the
  // client may give pass their gates.
  ClientResult r = install(zip, "<dict><key>PackageType</key><integer>3</integer></dict>");
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
  ClientResult verified = install(package(AppIdentifier(2), "1.0"), "<dict><key>VerifyForMigrator</key><false/></dict>",
                                  migrator);
  EXPECT_EQ(verified.exitCode, 0) << Describe(verified);
}

// The work queue: user-initiated (and said so in the log) when the
// configuration does not lower install priority or the client asks for it
// with "IsUserInitiated"; utility, with no line, otherwise.
TEST_F(InstallThroughDaemonTest, QueueChoice) {
  struct Case {
    std::optional<bool> lowerInstallPriority;
    const char* options;
    bool userInitiated;
  };
  const Case cases[] = {
      {std::nullopt, "nil", false},
      {std::nullopt, "<dict><key>IsUserInitiated</key><true/></dict>", true},
      {true, "<dict><key>IsUserInitiated</key><false/></dict>", false},
      {false, "nil", true},
      {false, "<dict><key>IsUserInitiated</key><true/></dict>", true},
  };
  const std::string log = root_->path() + "/private/var/tavrind/Library/Logs/Tavrin/tavrin.log";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.lowerInstallPriority ? *c.lowerInstallPriority ? " lower" : " not lower" : ""));
    if (c.lowerInstallPriority) {
      ASSERT_TRUE(device_->setDefault("LowerInstallPriority", PlistValue(*c.lowerInstallPriority)));
    }
    ASSERT_TRUE(device_->startDaemon());
    // A package that is not there: the request is admitted and its body runs.
    std::string path = root_->path() + "/packages/absent-" + std::to_string(++n) + ".zip";
    ClientResult r = install(path, c.options);
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    ASSERT_EQ(device_->stopDaemon(), 0);
    // The priority line, if any, comes right before the body's first line.
    std::ifstream in(log);
    std::string line, previous;
    bool found = false, userInitiated = false;
    while (std::getline(in, line)) {
      if (line.find("Install of \"" + path + "\"") != std::string::npos) {
        found = true;
        userInitiated = previous.find("Running installation as QOS_CLASS_USER_INITIATED") != std::string::npos;
      }
      if (line.find("Running installation") != std::string::npos || line.find("Install of") != std::string::npos)
        previous = line;
    }
    EXPECT_TRUE(found) << "no body line for " << path;
    EXPECT_EQ(userInitiated, c.userInitiated);
  }
}

// A package that is not there is refused by the staging step, its error
// passed on unchanged after the last callback. (Whose items the helper
// stages is the helper's own check, tested with it.)
TEST_F(InstallThroughDaemonTest, StagingRefusalComesBackUnchanged) {
  ASSERT_TRUE(device_->startDaemon());
  ClientResult r = install(root_->path() + "/packages/absent.zip");
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  TNErrorRef error = r.error();
  ASSERT_TRUE(error) << Describe(r);
  EXPECT_EQ(error->domain(), TNInstallerErrorDomain);
  EXPECT_NE(error->code(), 4) << error->description();
  int last = r.indexOf("delegateMessageDeliveryComplete");
  EXPECT_GE(last, 0);
  EXPECT_LT(last, r.indexOf("reply:"));
  EXPECT_TRUE(StagingRootIsEmpty());
}

// A fault that throws inside the run becomes error 4 after the last
// callback; the limiter's one slot and the identifier's lock come back, so
// the next install of the same app runs.
TEST_F(InstallThroughDaemonTest, ThrownFaultGivesBackSlotAndLock) {
  ASSERT_TRUE(device_->setDefault("SimultaneousInstallsNumber", PlistValue(1)));
  ASSERT_TRUE(device_->startDaemon({"TAVRIN_TEST_THROW_AT_STATUS=VerifyingApplication"}));
  const std::string id = AppIdentifier(1);
  ClientResult thrown = install(package(id, "1.0"));
  EXPECT_EQ(thrown.exitCode, 1) << Describe(thrown);
  TNErrorRef error = thrown.error();
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  ASSERT_TRUE(error && error->localizedDescription());
  EXPECT_EQ(error->localizedDescription()->rfind("Got exception: ", 0), 0u) << *error->localizedDescription();
  int last = thrown.indexOf("delegateMessageDeliveryComplete");
  EXPECT_GE(last, 0);
  EXPECT_LT(last, thrown.indexOf("reply:"));
  EXPECT_FALSE(HasContainer(kHDMAppBundleClass, id));

  ASSERT_NO_FATAL_FAILURE(installVersion(id, "1.0"));
}

// With the limiter at its count, that many installs run at once and never
// more: each install is held at its first step after staging, and the
// daemon's count of running install bodies is read at each arrival.
TEST_F(InstallThroughDaemonTest, LimiterBoundsSimultaneousInstalls) {
  struct Case {
    int limit, installs;
  };
  for (const Case& c : {Case{4, 8}, Case{1, 3}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    ASSERT_TRUE(device_->setDefault("SimultaneousInstallsNumber", PlistValue(c.limit)));
    StageHold hold(root_->path() + "/hold-" + std::to_string(c.limit));
    ASSERT_TRUE(hold.ok());
    ASSERT_TRUE(device_->startDaemon(hold.env("CreatingStagingDirectory")));
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < c.installs; ++i)
      clients.push_back(startInstall(package(AppIdentifier(c.limit * 10 + i), "1.0")));
    // The first limit arrive with nothing released.
    for (int i = 0; i < c.limit; ++i) {
      std::optional<StageHold::Arrival> a = hold.next();
      ASSERT_TRUE(a);
      EXPECT_LE(a->runningInstalls, c.limit);
    }
    // Each release lets one more in, never past the limit.
    for (int i = c.limit; i < c.installs; ++i) {
      ASSERT_TRUE(hold.release());
      std::optional<StageHold::Arrival> a = hold.next();
      ASSERT_TRUE(a);
      EXPECT_LE(a->runningInstalls, c.limit);
    }
    ASSERT_TRUE(hold.release(c.limit));
    for (int i = 0; i < c.installs; ++i) {
      ClientResult r = finish(*clients[static_cast<size_t>(i)]);
      EXPECT_EQ(r.exitCode, 0) << Describe(r);
      EXPECT_EQ(InstalledVersion(AppIdentifier(c.limit * 10 + i)), "1.0");
    }
    EXPECT_EQ(device_->stopDaemon(), 0);
  }
}

// Verification compares the seal with the digests the copier took as it
// wrote each file, and still refuses a file changed after the extraction,
// here by root (nobody else can write the staging tree): a byte of a large
// resource (hashed on the copier's own thread) changed in place, its
// modification time put back, while the install waits to be verified.
TEST_F(InstallThroughDaemonTest, FileChangedAfterExtractionIsRefused) {
  const std::string id = AppIdentifier(1);
  std::string path = root_->path() + "/packages/large/" + id + ".zip";
  ASSERT_TRUE(MakePackage(path, id, "1.0", PackageForm::Zip, 2));
  StageHold hold(root_->path() + "/hold");
  ASSERT_TRUE(hold.ok());
  ASSERT_TRUE(device_->startDaemon(hold.env("VerifyingApplication")));
  auto running = startInstall(path);
  std::optional<StageHold::Arrival> arrival = hold.next();
  ASSERT_TRUE(arrival);
  ASSERT_EQ(arrival->status, "VerifyingApplication");
  std::string resource;
  for (const auto& e : fs::recursive_directory_iterator(TNGlobalConfiguration::sharedInstance()->stagingRoot().path()))
    if (e.path().filename() == "Resources.bin") resource = e.path().string();
  ASSERT_FALSE(resource.empty()) << "no staged resource";
  struct stat before {};
  ASSERT_EQ(lstat(resource.c_str(), &before), 0);
  ASSERT_GE(before.st_size, 1 << 20);
  {
    std::fstream file(resource, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(4096);
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(4096);
    byte = static_cast<char>(byte ^ 0x5a);
    file.write(&byte, 1);
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, resource.c_str(), times, 0), 0);
  ASSERT_TRUE(hold.release());
  ClientResult r = finish(*running);
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  TNErrorRef error = r.error();
  ASSERT_TRUE(error) << Describe(r);
  EXPECT_EQ(error->domain(), TNInstallerErrorDomain);
  EXPECT_EQ(error->code(), 13) << error->description();
  EXPECT_NE(error->description().find("A sealed resource was modified"), std::string::npos) << error->description();
  EXPECT_FALSE(HasContainer(kHDMAppBundleClass, id));

  // The same package untouched installs: the digests describe what was signed.
  std::string again = root_->path() + "/packages/again/" + id + ".zip";
  ASSERT_TRUE(MakePackage(again, id, "1.0", PackageForm::Zip, 2));
  auto second = startInstall(again);
  arrival = hold.next();
  ASSERT_TRUE(arrival);
  ASSERT_TRUE(hold.release());
  ClientResult ok = finish(*second);
  EXPECT_EQ(ok.exitCode, 0) << Describe(ok);
  EXPECT_EQ(InstalledVersion(id), "1.0");
}

// Two installs of one identifier at once: the second passes its lock step
// only after the first has ended, so their transaction-log entries never
// interleave and the second version is the one left installed.
TEST_F(InstallThroughDaemonTest, SameIdentifierInstallsAreSerialised) {
  const std::string id = AppIdentifier(1);
  std::string first = package(id, "1.0"), second = package(id, "2.0");
  StageHold hold(root_->path() + "/hold");
  ASSERT_TRUE(hold.ok());
  ASSERT_TRUE(device_->startDaemon(hold.env("TakingInstallLock,PreflightingApplication")));
  auto a = startInstall(first);
  std::optional<StageHold::Arrival> arrival = hold.next();
  ASSERT_TRUE(arrival);
  ASSERT_EQ(arrival->status, "TakingInstallLock");
  ASSERT_TRUE(hold.release());
  arrival = hold.next();
  ASSERT_TRUE(arrival);
  ASSERT_EQ(arrival->status, "PreflightingApplication");  // the first holds the lock
  auto b = startInstall(second);
  arrival = hold.next();
  ASSERT_TRUE(arrival);
  ASSERT_EQ(arrival->status, "TakingInstallLock");
  EXPECT_EQ(arrival->runningInstalls, 2);
  // The second now waits for the lock; the first goes on and ends.
  ASSERT_TRUE(hold.release(2));
  arrival = hold.next();
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->status, "PreflightingApplication");
  std::vector<std::string> steps;
  for (const InstallTransactionLogEntry& e : InstallTransactionLogReadEntries())
    if (e.bundleIdentifier == id && (e.description == "Begin" || e.description == "End"))
      steps.push_back(e.scenario + "/" + e.description + "/" + (e.success ? "YES" : "NO"));
  EXPECT_THAT(steps, ::testing::ElementsAre("Install (New)/Begin/YES", "Install (New)/End/YES",
                                            "Install (Upgrade)/Begin/YES"))
      << "the second install began before the first ended";
  ASSERT_TRUE(hold.release());
  ClientResult ra = finish(*a), rb = finish(*b);
  EXPECT_EQ(ra.exitCode, 0) << Describe(ra);
  EXPECT_EQ(rb.exitCode, 0) << Describe(rb);
  EXPECT_EQ(InstalledVersion(id), "2.0");
}

// The daemon killed (SIGKILL) during each of the six stages of an upgrade,
// and at each step inside finalize, then started again: one version of the
// app is live (the old one, or the new one once finalize has made its bundle
// container live), the files the app and its extension wrote before the
// upgrade are in the live data containers, the staging root is empty, and
// the upgrade runs again to its end.
TEST_F(InstallThroughDaemonTest, KilledDuringEachStage) {
  expectCleanExit_ = false;
  struct Case {
    const char* status;  // reported inside the stage, or a step of finalize
    const char* liveAfterRestart;
  };
  const Case cases[] = {
      {"PreflightingApplication", "1.0"},   {"VerifyingApplication", "1.0"},
      {"InstallingApplication", "1.0"},     {"PostflightingApplication", "1.0"},
      {"SandboxingApplication", "1.0"},     {"FinalizeAppDataMoved", "1.0"},
      {"FinalizeAppDataLive", "1.0"},       {"FinalizeExtensionDataLive", "1.0"},
      {"FinalizeBundleLive", "2.0"},        {"FinalizeSafeHarborsTaken", "2.0"},
      {"FinalizeDone", "2.0"},              {"GeneratingApplicationMap", "2.0"},
  };
  const int count = static_cast<int>(std::size(cases));
  ASSERT_TRUE(device_->startDaemon());
  int n = 0;
  for (n = 1; n <= count; ++n) ASSERT_NO_FATAL_FAILURE(installVersion(AppIdentifier(n), "1.0"));
  for (n = 1; n <= count; ++n) {
    ASSERT_NO_FATAL_FAILURE(writeUserData(AppIdentifier(n), "before the crash\n"));
    ASSERT_NO_FATAL_FAILURE(
        writeData(kHDMExtaraPluginDataClass, AppIdentifier(n) + ".extension", "extension's, before the crash\n"));
  }
  ASSERT_EQ(device_->stopDaemon(), 0);

  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = AppIdentifier(++n);
    StageHold hold(root_->path() + "/hold-" + std::to_string(n));
    ASSERT_TRUE(hold.ok());
    ASSERT_TRUE(device_->startDaemon(hold.env(c.status)));
    std::string upgrade = package(id, "2.0");
    auto client = startInstall(upgrade);
    std::optional<StageHold::Arrival> arrival = hold.next();
    ASSERT_TRUE(arrival);
    ASSERT_EQ(arrival->status, c.status);
    device_->killDaemon();
    ClientResult lost = finish(*client);
    EXPECT_EQ(lost.exitCode, 2) << Describe(lost);

    ASSERT_TRUE(device_->startDaemon());
    EXPECT_TRUE(StagingRootIsEmpty());
    EXPECT_EQ(InstalledVersion(id), c.liveAfterRestart);
    EXPECT_EQ(userData(id), "before the crash\n");
    EXPECT_EQ(dataIn(kHDMExtaraPluginDataClass, id + ".extension"), "extension's, before the crash\n");
    ClientResult again = install(package(id, "2.0"));
    EXPECT_EQ(again.exitCode, 0) << Describe(again);
    EXPECT_EQ(InstalledVersion(id), "2.0");
    EXPECT_EQ(userData(id), "before the crash\n");
    EXPECT_EQ(dataIn(kHDMExtaraPluginDataClass, id + ".extension"), "extension's, before the crash\n");
    EXPECT_EQ(device_->stopDaemon(), 0);
  }
}

// Install then uninstall through the client: the receipt's app, then every
// container of it and of its extension gone.
TEST_F(InstallThroughDaemonTest, InstallThenUninstall) {
  ASSERT_TRUE(device_->startDaemon());
  std::string program = device_->client("installer", {"InstallForLanvora", "UninstallForLanvora"});
  const std::string id = AppIdentifier(1);
  ASSERT_NO_FATAL_FAILURE(installVersion(id, "1.0"));
  ASSERT_TRUE(HasContainer(kHDMExtaraPluginDataClass, id + ".extension"));
  ClientResult removed = call(program, {"uninstallIdentifiers", "<array><string>" + id + "</string></array>", "nil"});
  EXPECT_EQ(removed.exitCode, 0) << Describe(removed);
  EXPECT_FALSE(HasContainer(kHDMAppBundleClass, id));
  EXPECT_FALSE(HasContainer(kHDMAppDataClass, id));
  EXPECT_FALSE(HasContainer(kHDMExtaraPluginDataClass, id + ".extension"));
}

// Twenty installs and uninstalls of overlapping identifiers side by side:
// all finish, and each app ends fully installed or fully gone.
TEST_F(InstallThroughDaemonTest, ConcurrentInstallsAndUninstalls) {
  ASSERT_TRUE(device_->startDaemon());
  std::string program = device_->client("installer", {"InstallForLanvora", "UninstallForLanvora"});
  constexpr int kApps = 5;
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < 20; ++i) {
    std::string a = AppIdentifier(i % kApps), b = AppIdentifier((i + 1) % kApps);
    std::vector<std::string> args =
        i % 2 == 0 ? std::vector<std::string>{"installURL", package(a, "1." + std::to_string(i)), "nil"}
                   : std::vector<std::string>{"uninstallIdentifiers",
                                              "<array><string>" + a + "</string><string>" + b + "</string></array>",
                                              "nil"};
    clients.push_back(device_->start(program, args));
  }
  for (auto& c : clients) {
    ClientResult r = finish(*c);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << Describe(r);
  }
  for (int i = 0; i < kApps; ++i) {
    std::string id = AppIdentifier(i);
    SCOPED_TRACE(id);
    if (HasContainer(kHDMAppBundleClass, id)) {
      EXPECT_FALSE(InstalledVersion(id).empty()) << "installed without its bundle";
      EXPECT_TRUE(HasContainer(kHDMAppDataClass, id));
    } else {
      EXPECT_FALSE(HasContainer(kHDMAppDataClass, id)) << "left its data behind";
      EXPECT_FALSE(HasContainer(kHDMExtaraPluginDataClass, id + ".extension")) << "left its extension's data behind";
    }
  }
}

// A delta package against the installed version (tools/make-delta.py over
// the installed bundle and the new one): the patch step runs, the rebuilt
// bundle is the new version, the app's data is kept, and the transaction log
// names the patch upgrade.
TEST_F(InstallThroughDaemonTest, InstallsDeltaPatch) {
  ASSERT_TRUE(device_->startDaemon());
  const std::string id = AppIdentifier(1);
  ASSERT_NO_FATAL_FAILURE(installVersion(id, "1.0"));
  ASSERT_NO_FATAL_FAILURE(writeUserData(id, "kept across the patch\n"));
  std::string newVersion = package(id, "2.0", PackageForm::BundleDirectory);
  std::string delta = root_->path() + "/packages/delta";
  fs::create_directories(delta + "/Payload");
  std::string command = "python3 " + Quote(std::string(TN_SOURCE_DIR) + "/tools/make-delta.py") + " " +
                        Quote(ContainerPath(kHDMAppBundleClass, id) + "/Sample.app") + " " + Quote(newVersion) + " " +
                        Quote(delta + "/Payload/Sample.app") + " " +
                        Quote(delta + "/com.corvane.deltainstallcommands." + id);
  ASSERT_EQ(system(command.c_str()), 0) << command;

  ClientResult r = install(delta);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_THAT(r.progress(), ::testing::Contains("PatchingApplication 35"));
  EXPECT_EQ(InstalledVersion(id), "2.0");
  EXPECT_EQ(userData(id), "kept across the patch\n");
  std::vector<std::string> scenarios;
  for (const InstallTransactionLogEntry& e : InstallTransactionLogReadEntries())
    if (e.bundleIdentifier == id && e.description == "Begin") scenarios.push_back(e.scenario);
  EXPECT_THAT(scenarios, ::testing::ElementsAre("Install (New)", "Install (Patch Upgrade)"));
}

// What a package holds: each item's path below it, with a file's bytes or a
// link's target.
std::map<std::string, std::string> PackageContents(const std::string& package) {
  std::map<std::string, std::string> contents;
  auto describe = [](const fs::path& p) -> std::string {
    if (fs::is_symlink(p)) return "link " + fs::read_symlink(p).string();
    if (fs::is_directory(p)) return "directory";
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  contents["."] = describe(package);
  if (fs::is_directory(package) && !fs::is_symlink(package))
    for (const auto& entry : fs::recursive_directory_iterator(package))
      contents[fs::relative(entry.path(), package).string()] = describe(entry.path());
  return contents;
}

// The client's folders for its copies of packages in folder.
std::vector<std::string> ClientCopyFolders(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".tavrin-client.", 0) == 0) found.push_back(entry.path().string());
  return found;
}

// The client keeps the user's package: it hands the daemon a copy of its own,
// so the package is there and unchanged after an install that succeeded and
// after one the daemon refused, and the client's folder for the copy is gone
// with it. A refusal is one line on standard error that names the package as
// the user gave it, never the daemon's staging copy or the client's.
TEST_F(InstallThroughDaemonTest, ClientKeepsTheUsersPackage) {
  ASSERT_TRUE(device_->startDaemon());
  std::string tampered = package(AppIdentifier(4), "1.0", PackageForm::PayloadDirectory);
  std::ofstream(tampered + "/Payload/Sample.app/added.txt") << "not sealed";
  std::string notAZip = root_->path() + "/packages/garbage/Garbage.zip";
  fs::create_directories(fs::path(notAZip).parent_path());
  std::ofstream(notAZip) << "these bytes are no zip archive";
  struct Case {
    const char* name;
    std::string package;
    int exitCode;
    const char* says;  // a part of the error line
  };
  const std::vector<Case> cases = {
      {"zip archive", package(AppIdentifier(1), "1.0"), 0, nullptr},
      {"directory with a Payload folder", package(AppIdentifier(2), "1.0", PackageForm::PayloadDirectory), 0, nullptr},
      {"bundle directory", package(AppIdentifier(3), "1.0", PackageForm::BundleDirectory), 0, nullptr},
      {"blacklisted identifier", package("com.corvane.Vimaro6Updater", "1.0"), 1, "7, AppBlacklisted)"},
      {"file added after signing", tampered, 1, "(TNInstallerErrorDomain "},
      {"not a zip archive", notAZip, 1, "(TNInstallerErrorDomain "},
  };
  std::string errors = root_->path() + "/client.stderr";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> before = PackageContents(c.package);
    ChildProcess client("/bin/sh", {"sh", "-c", "exec \"$0\" \"$@\" 2>" + Quote(errors), installer_, "install", c.package},
                        {"TAVRIN_DEVICE_ROOT=" + root_->path()});
    std::string out = client.allOutput();
    int status = client.exitStatus();
    std::ifstream in(errors);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << out << err;
    EXPECT_EQ(PackageContents(c.package), before);
    EXPECT_TRUE(ClientCopyFolders(fs::path(c.package).parent_path().string()).empty());
    EXPECT_TRUE(StagingRootIsEmpty());
    if (c.exitCode == 0) {
      EXPECT_EQ(err, "");
      EXPECT_THAT(out, ::testing::HasSubstr("reply: installed 2 bundles\n"));
      continue;
    }
    EXPECT_THAT(err, ::testing::StartsWith("error: "));
    EXPECT_THAT(err, ::testing::HasSubstr(c.says));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("com.corvane.mobile.tavrind.staging"), std::string::npos) << err;
    EXPECT_EQ(err.find(".tavrin-client."), std::string::npos) << err;
    EXPECT_EQ(out.find("<plist"), std::string::npos) << "the whole reply only with --xml or --json: " << out;
  }
}

}  // namespace
