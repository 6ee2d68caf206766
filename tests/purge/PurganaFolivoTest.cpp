// End-to-end tests of the purge service: the PurganaFolivo program as its own
// process, called the way the cache-deletion service calls it, over a real
// books folder; and the registered callbacks in this process for a cancel
// that arrives while a purge runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/livrana/Livrana.h"
#include "platform/purgana/Purgana.h"
#include "purge/LVPurgana.h"
#include "tests/ProcessSupport.h"
#include "tests/TestSupport.h"
#include "platform/ipc/PiporaConnection.h"
#include "platform/ipc/PiporaService.h"
#include "tests/platform/PiporaTestSupport.h"

namespace {

const std::string kProgram = std::string(TN_BINARY_DIR) + "/purge/PurganaFolivo";
const std::string kCallTool = std::string(TN_BINARY_DIR) + "/tools/purgana-call";
const char* kName = kPurganaFolivoRegistrationName;
const char* kUnknownUrgency = "Unknown urgency value, defaulting to low.";

// One PurganaFolivo child; start() returns once it serves its name.
class PurgeServiceProcess : public ServiceProcess {
 public:
  bool start(const std::string& root) {
    output_ = root + "/purge.output";
    return ServiceProcess::start(kProgram, root, kName, output_);
  }
  // How many times the program has written the unknown-urgency line so far.
  size_t unknownUrgencyLines() const {
    std::ifstream in(output_);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.find(kUnknownUrgency) != std::string::npos;
    return n;
  }

 private:
  std::string output_;
};

class PurgeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kProgram.c_str(), X_OK), 0) << kProgram;
    RegisterEntitlements(SelfExecutablePath(), PlistDictionary{{kPurganaCallerEntitlement, PlistValue(true)}});
    std::filesystem::create_directories(LVLibraryBooksDirectory());
    PlistArray items;
    for (const auto& [name, urgency, periodic, size] : kShelf) {
      std::ofstream(book(name), std::ios::binary) << std::string(size, 'b');
      items.push_back(PlistValue(PlistDictionary{{"Name", PlistValue(name)},
                                                 {"Urgency", PlistValue(urgency)},
                                                 {"Periodic", PlistValue(periodic)}}));
    }
    ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"Items", PlistValue(items)}}),
                               book(kLVLibraryIndexName), PlistFormat::Binary, nullptr));
  }
  void TearDown() override { LVLibrary::setPurgeStepHookForTesting(nullptr); }

  std::string book(const std::string& name) const { return LVLibraryBooksDirectory() + "/" + name; }
  bool exists(const std::string& name) const { return access(book(name).c_str(), F_OK) == 0; }

  // One call as the cache-deletion service makes it; the reply's amount, checking its shape.
  int64_t call(PurganaInfoCall which, int32_t urgency, const PlistDictionary& info) {
    PlistDictionary reply;
    TNErrorRef error;
    EXPECT_TRUE(PurganaCallInfoCallback(kName, which, urgency, info, &reply, &error))
        << (error ? error->description() : "");
    EXPECT_EQ(reply.size(), 2u);
    const std::string* volume = reply.string(kPurganaVolumeKey);
    EXPECT_TRUE(volume && *volume == "/private/var");
    const PlistValue* amount = reply.find(kPurganaAmountKey);
    EXPECT_TRUE(amount && amount->isInteger());
    return amount ? amount->int64Value() : -1;
  }

  struct Shelved {
    const char* name;
    int urgency;
    bool periodic;
    size_t size;
  };
  const std::vector<Shelved> kShelf = {
      {"low.epub", 1, true, 100}, {"mid.epub", 2, false, 200}, {"high.epub", 3, true, 400}, {"urgent.epub", 4, false, 800}};
  const PlistDictionary kVolume = {{kPurganaVolumeKey, PlistValue("/private/var")}};
  ScopedDeviceRoot root_;
};

// The purgeable callback answers per urgency; 0 and 5 are answered as 1 with one log line per call.
TEST_F(PurgeServiceTest, PurgeableAcrossUrgencies) {
  PurgeServiceProcess service;
  ASSERT_TRUE(service.start(root_.path()));
  const struct { int32_t urgency; int64_t amount; } cases[] = {
      {1, 100}, {2, 300}, {3, 700}, {4, 1500}, {0, 100}, {5, 100}};
  size_t expectedLines = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(call(PurganaInfoCall::Purgeable, c.urgency, kVolume), c.amount) << c.urgency;
    expectedLines += (c.urgency < 1 || c.urgency > 4);
    EXPECT_EQ(service.unknownUrgencyLines(), expectedLines) << c.urgency;
  }
  EXPECT_TRUE(exists("low.epub"));
}

// Purge frees real files: up to the amount needed, or everything of its urgency without one.
TEST_F(PurgeServiceTest, PurgeFreesFiles) {
  PurgeServiceProcess service;
  ASSERT_TRUE(service.start(root_.path()));
  PlistDictionary withAmount = kVolume;
  withAmount.set(kPurganaAmountKey, PlistValue(150));
  EXPECT_EQ(call(PurganaInfoCall::Purge, 4, withAmount), 300);
  EXPECT_FALSE(exists("low.epub"));
  EXPECT_FALSE(exists("mid.epub"));
  EXPECT_TRUE(exists("high.epub"));
  EXPECT_EQ(call(PurganaInfoCall::Purge, 3, kVolume), 400);
  EXPECT_TRUE(exists("urgent.epub"));
  EXPECT_EQ(call(PurganaInfoCall::Purgeable, 4, kVolume), 800);
}

// The periodic callback reaches only housekeeping: the non-periodic books stay.
TEST_F(PurgeServiceTest, PeriodicReachesPeriodicPurge) {
  PurgeServiceProcess service;
  ASSERT_TRUE(service.start(root_.path()));
  EXPECT_EQ(call(PurganaInfoCall::Periodic, 4, kVolume), 500);
  EXPECT_FALSE(exists("low.epub"));
  EXPECT_TRUE(exists("mid.epub"));
  EXPECT_FALSE(exists("high.epub"));
  EXPECT_TRUE(exists("urgent.epub"));
}

// Cancel answers nothing but arrives, and the service goes on serving.
TEST_F(PurgeServiceTest, CancelArrivesAndServiceGoesOn) {
  PurgeServiceProcess service;
  ASSERT_TRUE(service.start(root_.path()));
  TNErrorRef error;
  EXPECT_TRUE(PurganaCallCancelCallback(kName, &error)) << (error ? error->description() : "");
  // A cancel ends only purges running at the time: a later purge runs whole.
  EXPECT_EQ(call(PurganaInfoCall::Purge, 4, kVolume), 1500);
}

// Runs purgana-call with its standard output and error in a file, read once
// it has ended (a service it starts on demand inherits the file, not a pipe
// whose end this test would wait for).
std::pair<int, std::string> RunCallTool(const std::vector<std::string>& args, const std::string& root) {
  std::string outputFile = root + "/purgana-call.output";
  std::string command = "exec '" + kCallTool + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  ChildProcess tool("/bin/sh", {"sh", "-c", command + " >'" + outputFile + "' 2>&1"}, {"TAVRIN_DEVICE_ROOT=" + root});
  (void)tool.allOutput();
  int status = tool.exitStatus();
  std::ifstream in(outputFile);
  std::stringstream output;
  output << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output.str()};
}

// A caller without the caller entitlement is refused with a reply that says
// so (not a dropped connection), for each callback, and nothing is removed.
TEST_F(PurgeServiceTest, CallerWithoutEntitlementIsRefused) {
  PurgeServiceProcess service;
  ASSERT_TRUE(service.start(root_.path()));
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"purge", "4", "/private/var"}, {"purgeable", "4", "/private/var"}, {"periodic", "4", "/private/var"},
           {"cancel"}}) {
    SCOPED_TRACE(args[0]);
    auto [status, output] = RunCallTool(args, root_.path());
    EXPECT_EQ(status, 1);
    EXPECT_THAT(output, ::testing::MatchesRegex("purgana-call: Process [0-9]+ is not entitled to call the callbacks "
                                                "registered as com.corvane.mobile.purgana_folivo: it needs the "
                                                "entitlement com.corvane.private.purgana.caller \\(true\\)\n"));
  }
  EXPECT_TRUE(exists("low.epub"));
  RegisterEntitlements(kCallTool, PlistDictionary{{kPurganaCallerEntitlement, PlistValue(true)}}, "tool.plist");
  auto [status, output] = RunCallTool({"purgeable", "2", "/private/var"}, root_.path());
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find("<integer>300</integer>"), std::string::npos) << output;
}

// Each call is judged by the process that sent it: an entitled program that
// connects and then runs another program holds nothing for that program's calls.
TEST_F(PurgeServiceTest, CallAfterExecIsRefused) {
  PurgeServiceProcess service;
  ASSERT_TRUE(service.start(root_.path()));
  std::string entitled = InstallProgramCopy(kPiporaPeerTool, "entitled-peer");
  std::string other = InstallProgramCopy(kPiporaPeerTool, "other-peer");
  RegisterEntitlements(entitled, PlistDictionary{{kPurganaCallerEntitlement, PlistValue(true)}}, "peer.plist");
  ChildProcess peer(entitled,
                    {entitled, "--service", kName, "handshake-then-exec", "--", other, "call-on", "3",
                     "purge:info:reply:", "int:4", "<dict><key>PURGANA_VOLUME</key><string>/private/var</string></dict>"},
                    {"TAVRIN_DEVICE_ROOT=" + root_.path()});
  PeerOutcome outcome = ParsePeerOutput(peer.allOutput());
  (void)peer.exitStatus();
  TNErrorRef error = outcome.error();
  ASSERT_TRUE(error) << ::testing::PrintToString(outcome.lines);
  EXPECT_EQ(error->code(), EPERM);
  for (const auto& shelved : kShelf) EXPECT_TRUE(exists(shelved.name)) << shelved.name;
}

// Registered in the service registry (as the embedded default registers it),
// the service is started on demand by its first caller.
TEST_F(PurgeServiceTest, StartedOnDemandFromItsServiceEntry) {
  WriteRegistryFile(PiporaServiceRegistryDirectory(), std::string(kName) + ".plist",
                    PlistValue(PlistDictionary{{"Program", kProgram}}));
  RegisterEntitlements(kCallTool, PlistDictionary{{kPurganaCallerEntitlement, PlistValue(true)}}, "tool.plist");
  auto [status, output] = RunCallTool({"purgeable", "2", "/private/var"}, root_.path());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("<integer>300</integer>"), std::string::npos) << output;
  // The started service goes with the test.
  std::shared_ptr<KEPiporaConnection> c = KEPiporaConnection::initWithServiceName(kName);
  ASSERT_TRUE(c);
  pid_t pid = c->processIdentifier();
  c->invalidate();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
}

// The service runs as root for the mobile user's books. A books folder
// reached through a link (at Books or at a folder on the way), or one that is
// not the mobile user's, is no books folder: nothing in it is counted or
// removed, so the owner of the media folder cannot have the service delete
// files it could not delete itself.
TEST_F(PurgeServiceTest, BooksFolderMustBeTheMobileUsersOwnWithoutLinks) {
  PurgeServiceProcess service;
  ASSERT_TRUE(service.start(root_.path()));
  const bool root = geteuid() == 0;
  const uid_t kMobile = 4242;
  const std::string home = root_("/private/var/mobile");
  const std::string media = home + "/Media";
  const std::string books = LVLibraryBooksDirectory();
  // A sticky folder everyone may write, holding a file its owner alone may remove.
  auto stickyFolderWithVictim = [&](const std::string& folder) {
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 01777);
    std::ofstream(folder + "/victim.epub", std::ios::binary) << std::string(64, 'v');
    PlistArray items{PlistValue(PlistDictionary{{"Name", "victim.epub"}, {"Urgency", 1}})};
    ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"Items", PlistValue(items)}}),
                               folder + "/" + kLVLibraryIndexName, PlistFormat::Binary, nullptr));
  };
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<std::string()> make;  // the folder holding the victim
  };
  const std::vector<Case> cases = {
      {"Books is a link to a sticky folder", false,
       [&] {
         std::string shared = root_("/private/var/shared");
         stickyFolderWithVictim(shared);
         EXPECT_EQ(symlink(shared.c_str(), books.c_str()), 0);
         return shared;
       }},
      {"Media is a link to a folder holding Books", false,
       [&] {
         std::string elsewhere = root_("/private/var/elsewhere");
         stickyFolderWithVictim(elsewhere + "/Books");
         std::filesystem::remove_all(media);
         EXPECT_EQ(symlink(elsewhere.c_str(), media.c_str()), 0);
         return elsewhere + "/Books";
       }},
      {"Books belongs to another user than the mobile user", true,
       [&] {
         stickyFolderWithVictim(books);
         EXPECT_EQ(lchown(home.c_str(), kMobile, kMobile), 0);
         EXPECT_EQ(lchown(media.c_str(), kMobile, kMobile), 0);
         return books;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    for (const char* p : {"/private/var/mobile", "/private/var/shared", "/private/var/elsewhere"})
      std::filesystem::remove_all(root_(p));
    std::filesystem::create_directories(media);
    std::string victimFolder = c.make();
    EXPECT_EQ(call(PurganaInfoCall::Purgeable, 4, kVolume), 0);
    EXPECT_EQ(call(PurganaInfoCall::Purge, 4, kVolume), 0);
    EXPECT_TRUE(std::filesystem::exists(victimFolder + "/victim.epub"));
  }
  // The mobile user's own folder is purged as before.
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(books);
  std::ofstream(book("mine.epub"), std::ios::binary) << std::string(32, 'm');
  PlistArray items{PlistValue(PlistDictionary{{"Name", "mine.epub"}, {"Urgency", 1}})};
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"Items", PlistValue(items)}}), book(kLVLibraryIndexName),
                             PlistFormat::Binary, nullptr));
  if (root) {
    for (const std::string& p : {home, media, books, book("mine.epub"), book(kLVLibraryIndexName)})
      EXPECT_EQ(lchown(p.c_str(), kMobile, kMobile), 0) << p;
  }
  EXPECT_EQ(call(PurganaInfoCall::Purge, 4, kVolume), 32);
  EXPECT_FALSE(exists("mine.epub"));
}

// Calling a name that nobody serves fails with an error value.
TEST_F(PurgeServiceTest, UnservedNameFails) {
  PlistDictionary reply;
  TNErrorRef error;
  EXPECT_FALSE(PurganaCallInfoCallback(kName, PurganaInfoCall::Purgeable, 1, kVolume, &reply, &error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(reply.empty());
}

// A cancel that comes through its own callback while a purge callback runs
// stops that purge, although it reaches a fresh book-library object.
TEST_F(PurgeServiceTest, CancelDuringPurgeStopsIt) {
  TNErrorRef error;
  ASSERT_TRUE(LVPurganaRegisterCallbacks(&error)) << (error ? error->description() : "");
  EXPECT_FALSE(LVPurganaRegisterCallbacks(&error));  // the name is taken
  std::vector<std::string> removed;
  LVLibrary::setPurgeStepHookForTesting([&](const std::string& name) {
    removed.push_back(name);
    TNErrorRef cancelError;
    EXPECT_TRUE(PurganaCallCancelCallback(kName, &cancelError));
  });
  EXPECT_EQ(call(PurganaInfoCall::Purge, 4, kVolume), 100);
  LVLibrary::setPurgeStepHookForTesting(nullptr);
  PurganaUnregisterInfoCallbacks(kName);
  EXPECT_EQ(removed, std::vector<std::string>{"low.epub"});
  EXPECT_TRUE(exists("mid.epub"));
}

}  // namespace
