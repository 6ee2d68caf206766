// How long the helper, started on demand, lives: once it has had no
// connection for its idle time ($TAVRIN_HELPER_IDLE_EXIT_MS) it exits, and the
// next call starts it again; and once the process it served first (the daemon
// that started it) has ended it takes no new connection, serves those it has
// to their end and exits, so that a later daemon gets a helper of its own.
// Started by systemd on a socket it holds, the helper leaves that socket
// listening when it exits, so that systemd can start it again.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "library/helperclient/TavrinHelperServiceProtocol.h"
#include "tests/ProcessSupport.h"
#include "tests/helper/HelperProcessSupport.h"

namespace helpertest {
namespace {

class HelperLifetimeTest : public HelperProcessTest {
 protected:
  // A connection of this program to the helper (starting it when it does not
  // run) and a pidfd of the helper process behind it.
  struct HelperConnection {
    std::shared_ptr<KEPiporaConnection> connection;
    pid_t pid = -1;
    int pidfd = -1;
    ~HelperConnection() {
      if (connection) connection->invalidate();
      if (pidfd >= 0) close(pidfd);
    }
  };
  static std::unique_ptr<HelperConnection> connect() {
    auto h = std::make_unique<HelperConnection>();
    TNErrorRef error;
    h->connection = KEPiporaConnection::initWithServiceName(kTavrinHelperServiceName, &error);
    EXPECT_TRUE(h->connection) << (error ? error->description() : "");
    if (!h->connection) return h;
    h->connection->setRemoteObjectInterface(TavrinHelperServiceProtocol::table().interface());
    h->connection->resume();
    h->pid = h->connection->processIdentifier();
    // Opened while the connection keeps the helper alive, so the pid is still its own.
    h->pidfd = static_cast<int>(syscall(SYS_pidfd_open, h->pid, 0));
    EXPECT_GE(h->pidfd, 0);
    return h;
  }
  // One call on the connection: true when the helper answered it without an error.
  static bool served(HelperConnection& h) {
    bool answered = false;
    TNErrorRef replyError;
    auto proxy = h.connection->synchronousRemoteObjectProxyWithErrorHandler([&](TNErrorRef e) { replyError = e; });
    PiporaCall<&TavrinHelperServiceProtocol::wipeStagingRootWithCompletion>(*proxy, [&](TNErrorRef e) {
      answered = true;
      replyError = e;
    });
    return answered && !replyError;
  }
  // Waits for the helper process to end (its pidfd becomes readable).
  static void waitForExit(const HelperConnection& h) {
    pollfd p{h.pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
  }
};

// With a short idle time the helper exits once this program's connection has
// closed; the next call is served by a helper started anew.
TEST_F(HelperLifetimeTest, ExitsWhenIdleAndIsStartedAgainOnDemand) {
  ScopedEnvironmentVariable idle("TAVRIN_HELPER_IDLE_EXIT_MS", "50");
  auto first = connect();
  ASSERT_GE(first->pidfd, 0);
  EXPECT_TRUE(served(*first));
  first->connection->invalidate();
  waitForExit(*first);

  auto second = connect();
  ASSERT_TRUE(second->connection);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_TRUE(served(*second));
}

// A registered program (standing in for the daemon) starts the helper and
// keeps its connection; this program connects too. Once the first has ended,
// this program's connection is still served; when it closes, the helper exits
// (its idle time is an hour), and the next call starts a new one.
TEST_F(HelperLifetimeTest, ExitsOnceTheProcessItServedFirstHasEnded) {
  ScopedEnvironmentVariable idle("TAVRIN_HELPER_IDLE_EXIT_MS", "3600000");
  ScopedRegistry registry("daemon.plist");
  const std::string daemon = InstallProgramCopy(kPiporaPeerTool, "tavrind");
  registry.add(daemon, {{kTavrinHelperServiceEntitlement, PlistValue(true)}});
  // The stand-in connects (starting the helper), does the handshake and then
  // waits, holding the connection, until its standard input closes.
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const std::string command = "exec " + daemon + " --service " + kTavrinHelperServiceName +
                              " handshake-then-exec -- /bin/sh -c 'echo BOUND; exec cat >/dev/null' 0<&3";
  ChildProcess standIn("/bin/sh", {"sh", "-c", command}, {"TAVRIN_DEVICE_ROOT=" + root_.path()}, input[0]);
  close(input[0]);
  ASSERT_TRUE(standIn.waitForLine("BOUND")) << ::testing::PrintToString(standIn.lines());

  auto mine = connect();
  ASSERT_GE(mine->pidfd, 0);
  EXPECT_TRUE(served(*mine));
  close(input[1]);
  (void)standIn.exitStatus();

  EXPECT_TRUE(served(*mine)) << "a connection it had was dropped";
  mine->connection->invalidate();
  waitForExit(*mine);

  auto next = connect();
  ASSERT_TRUE(next->connection);
  EXPECT_NE(next->pid, mine->pid);
  EXPECT_TRUE(served(*next));
}

// Socket-activated (the socket made beforehand and handed over as systemd
// does), the helper exits when idle with status 0; a connection made after
// that waits on the socket, and the helper started again on it serves it.
TEST_F(HelperLifetimeTest, SocketActivatedHelperLeavesItsSocketListening) {
  TNErrorRef error;
  int lock = -1;
  int socket = PiporaListenForService(kTavrinHelperServiceName, &lock, &error);
  ASSERT_GE(socket, 0) << error->description();
  const std::string command = std::string("LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=") + kTavrinHelperServiceName +
                              " exec " + kHelperProgram;
  const std::vector<std::string> env = {"TAVRIN_DEVICE_ROOT=" + root_.path(), "TAVRIN_HELPER_IDLE_EXIT_MS=50",
                                        std::string("PIPORA_SERVICE_NAME=") + kTavrinHelperServiceName};
  {
    ChildProcess helper("/bin/sh", {"sh", "-c", command}, env, socket);
    // (Whoever made the socket is the peer the kernel names: here, this program.)
    auto mine = connect();
    EXPECT_TRUE(served(*mine));
    mine.reset();
    int status = helper.exitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Connected while nothing serves: the socket's backlog holds it.
  TNErrorRef connectError;
  auto waiting = KEPiporaConnection::initWithServiceName(kTavrinHelperServiceName, &connectError);
  ASSERT_TRUE(waiting) << connectError->description();
  waiting->setRemoteObjectInterface(TavrinHelperServiceProtocol::table().interface());
  waiting->resume();
  {
    ChildProcess helper("/bin/sh", {"sh", "-c", command}, env, socket);
    HelperConnection h;
    h.connection = waiting;
    EXPECT_TRUE(served(h));
    h.connection.reset();
    waiting->invalidate();
    (void)helper.exitStatus();
  }
  // Nothing is left under the helper's name for the fixture to stop.
  unlink((PiporaRuntimeDirectory() + "/" + kTavrinHelperServiceName).c_str());
  close(socket);
  if (lock >= 0) close(lock);
}

}  // namespace
}  // namespace helpertest
