// The tavrind program itself, started as a child in a temporary device root:
// it listens on its service name, serves each client through its own
// connection object, logs to "tavrin.log", and runs until it is ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "daemon/boot/TNBootTimeWork.h"
#include "daemon/service/TNClientConnection.h"
#include "library/base/TNErrors.h"
#include "tests/ProcessSupport.h"
#include "tests/library/helperclient/HelperStandIn.h"
#include "tests/platform/PiporaTestSupport.h"

namespace {

const std::string kTavrind = std::string(TN_BINARY_DIR) + "/daemon/tavrind";

// One tavrind child; start() returns once its listener is up or it has died.
class TavrindProcess : public ServiceProcess {
 public:
  bool start(const std::string& root) {
    return ServiceProcess::start(kTavrind, root, kTavrinServiceName, root + "/tavrind.output");
  }
};

class TavrindTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(access(kTavrind.c_str(), X_OK), 0) << kTavrind; }

  std::shared_ptr<KEPiporaConnection> connect() {
    TNErrorRef error;
    auto connection = KEPiporaConnection::initWithServiceName(kTavrinServiceName, &error);
    EXPECT_TRUE(connection) << (error ? error->description() : "");
    if (!connection) return nullptr;
    connection->setRemoteObjectInterface(TavrinProtocol::table().interface());
    connection->resume();
    return connection;
  }

  // One lookup-uninstalled request: its error (null on success).
  static TNErrorRef lookUpUninstalled(KEPiporaConnection& connection) {
    TNErrorRef out;
    auto proxy = connection.synchronousRemoteObjectProxyWithErrorHandler([&](TNErrorRef e) { out = e; });
    PiporaCall<&TavrinProtocol::lookupUninstalledWithOptions>(
        *proxy, PiporaValue(PlistDictionary{}), [&](PlistValue, TNErrorRef e) { out = e; });
    return out;
  }

  std::string logText() {
    std::ifstream in(root_("/private/var/tavrind/Library/Logs/Tavrin/tavrin.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ScopedDeviceRoot root_;
  TavrindProcess daemon_;
};

// A client without the entitlement is accepted; each of its requests fails
// alone with "NotEntitled", written to tavrin.log; a stop request ends the
// daemon cleanly.
TEST_F(TavrindTest, AcceptsUnentitledClientAndRefusesEachRequest) {
  ASSERT_TRUE(daemon_.start(root_.path()));
  auto connection = connect();
  ASSERT_TRUE(connection);
  for (int i = 0; i < 2; ++i) {
    TNErrorRef error = lookUpUninstalled(*connection);
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 2));
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "NotEntitled"));
  }
  connection->invalidate();
  daemon_.terminate();
  EXPECT_EQ(daemon_.waitForExit(), 0);
  std::string text = logText();
  EXPECT_NE(text.find("com.corvane.mobile.tavrind"), std::string::npos) << text;
  EXPECT_NE(text.find("LookupUninstalled"), std::string::npos) << text;
}

// Two clients are served side by side, each through its own connection
// object; an entitled client's request passes the gate, and the test-exit
// request ends the daemon.
TEST_F(TavrindTest, ServesEntitledClientsUntilEnded) {
  RegisterEntitlements(SelfExecutablePath(),
                       {{kTavrinAllowedSPIEntitlement, PlistArray{"LookupUninstalled", "UnitTestRunner"}}});
  ASSERT_TRUE(daemon_.start(root_.path()));
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(first && second);
  for (auto* connection : {first.get(), second.get()}) {
    // Past the gate: a reply, or an error of the request itself.
    TNErrorRef error = lookUpUninstalled(*connection);
    if (error) {
      EXPECT_EQ(error->domain(), TNInstallerErrorDomain) << error->description();
      EXPECT_NE(error->code(), 2) << error->description();
    }
  }
  PiporaCall<&TavrinProtocol::dieForTesting>(*first->remoteObjectProxyWithErrorHandler(nullptr));
  EXPECT_EQ(daemon_.waitForExit(), 1);
  EXPECT_NE(logText().find("requested that tavrind exit"), std::string::npos) << logText();
}

// The names in /dev/shm.
std::set<std::string> SharedMemoryNames() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
    names.insert(entry.path().filename().string());
  return names;
}

// Below a device root in a folder the daemon marks its first start since
// boot with a file among the root's own, not with a machine-wide semaphore:
// a test's device root, removed or left by a killed test, takes the mark
// with it, and /dev/shm stays as it was.
TEST_F(TavrindTest, FirstStartMarkStaysInItsDeviceRoot) {
  const std::set<std::string> before = SharedMemoryNames();
  ScopedDeviceRoot inner;
  const std::string mark = inner("/private/var/tavrind/Library/Tavrin/tavrind.firstboot_check");
  // The first-boot work is marked done only once the helper has done its part.
  auto helper = ServeHelperStandIn(std::make_shared<HelperStandIn>());
  ASSERT_TRUE(helper);
  TavrindProcess daemon;
  ASSERT_TRUE(daemon.start(inner.path()));
  daemon.terminate();
  EXPECT_EQ(daemon.waitForExit(), 0);
  helper->invalidate();
  struct stat st {};
  EXPECT_EQ(lstat(mark.c_str(), &st), 0) << "the daemon marked no first start at " << mark;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::set<std::string> made;
  for (const std::string& name : SharedMemoryNames())
    if (!before.count(name)) made.insert(name);
  EXPECT_EQ(made, std::set<std::string>{}) << "the daemon made something in /dev/shm";
}

}  // namespace
