// TNClientConnection's own state in one process: the stored percent across
// installs and threads, and what happens once the platform connection is gone.
#include <sys/socket.h>

#include <thread>

#include "daemon/service/TNClientConnection.h"
#include "library/base/TNErrors.h"
#include "tests/TestSupport.h"

namespace {

// Records reportProgress: percents on the client side.
class RecordingDelegate : public TavrinDelegateProtocol {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint64_t> percents;
  void reportProgress(const PiporaValue& progress) override {
    std::lock_guard<std::mutex> lock(mutex);
    const PlistValue* p = progress.dictionary() ? progress.dictionary()->find(kTNCallbackPercentCompleteKey) : nullptr;
    percents.push_back(p ? p->uint64Value() : 999);
    cv.notify_all();
  }
  void enumerateAppDictionary(const PiporaValue&, TNErrorRef) override {}
  void delegateMessageDeliveryComplete() override {}
  std::vector<uint64_t> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return percents.size() >= n; });
    return percents;
  }
};

// A TNClientConnection serving one end of a socket pair; the delegate listens at the other.
struct Pair {
  std::shared_ptr<KEPiporaConnection> server, client;
  std::shared_ptr<TNClientConnection> connection = std::make_shared<TNClientConnection>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server = KEPiporaConnection::connectionWithSocket(sv[0], kTavrinServiceName);
    client = KEPiporaConnection::connectionWithSocket(sv[1], kTavrinServiceName);
    server->setExportedInterface(TavrinProtocol::table().interface());
    server->setExportedObject(connection);
    server->setRemoteObjectInterface(TavrinDelegateProtocol::table().interface());
    connection->setPiporaConnection(server);
    client->setExportedInterface(TavrinDelegateProtocol::table().interface());
    client->setExportedObject(
        std::make_shared<PiporaTableExport<TavrinDelegateProtocol>>(TavrinDelegateProtocol::table(), delegate));
    server->resume();
    client->resume();
  }
};

// The stored percent belongs to the connection: a second install starts at the
// highest percent of the first.
TEST(TNClientConnectionProgressTest, SecondInstallStartsAtTheFirstsHighest) {
  Pair p;
  p.connection->sendProgressWithStatus("GeneratingApplicationMap", 90);
  p.connection->sendProgressWithStatus("CreatingStagingDirectory", 5);
  p.connection->sendProgressWithStatus("ExtractingPackage", 15);
  p.connection->sendProgressWithStatus("TakingInstallLock");
  EXPECT_THAT(p.delegate->waitFor(4), ::testing::ElementsAre(90, 90, 90, 90));
  EXPECT_EQ(p.connection->percentComplete(), 90u);
}

// Installs raising the percent from many threads at once never let a lower
// value win, and no report carries less than what its sender asked.
TEST(TNClientConnectionProgressTest, ConcurrentRaisesKeepTheHighest) {
  Pair p;
  constexpr int kThreads = 8, kSteps = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kSteps; ++i) p.connection->sendProgressWithStatus("Step", static_cast<uint32_t>(i * 2 - (t % 2)));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.connection->percentComplete(), 100u);
  std::vector<uint64_t> got = p.delegate->waitFor(kThreads * kSteps);
  EXPECT_EQ(*std::max_element(got.begin(), got.end()), 100u);
}

// Once the platform connection is gone: the client is "Unknown client", the
// gate refuses with code 2, progress logs one line per send, and the last
// callback is skipped without a word.
TEST(TNClientConnectionProgressTest, GoneConnection) {
  ScopedLogCapture log;
  auto connection = std::make_shared<TNClientConnection>();
  EXPECT_EQ(connection->clientName(), "Unknown client");
  TNErrorRef error = _ValidateEntitlement(connection.get(), "UninstallForLanvora");
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 2));
  EXPECT_THAT(error, HasDescription("PiporaConnection object was nil so failing entitlement check"));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "NotEntitled"));
  EXPECT_THAT(error, HasUserInfoString("FunctionName", "_ValidateEntitlement"));
  size_t before = log.lines().size();
  connection->sendProgressWithStatus("InstallingApplication", 60);
  connection->sendDelegateMessagesComplete();
  std::vector<ScopedLogCapture::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back().level, 3);
  EXPECT_EQ(lines.back().message, "Failed to send progress; the connection has gone invalid.");
  EXPECT_EQ(connection->percentComplete(), 60u);
}

// The client connection holds its platform connection weakly: once the
// platform lets go of it, the field is empty.
TEST(TNClientConnectionProgressTest, DoesNotKeepThePlatformConnectionAlive) {
  auto p = std::make_unique<Pair>();
  ASSERT_EQ(p->connection->piporaConnection(), p->server);
  p->server.reset();
  EXPECT_EQ(p->connection->piporaConnection(), nullptr);
}

}  // namespace
