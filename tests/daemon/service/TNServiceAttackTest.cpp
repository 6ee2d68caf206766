// Attacks on the daemon's request frame, each by processes of their own
// (tools/pipora-peer) against tools/tavrin-test-server: a request written
// before the program now holding the socket ran, a socket handed to another
// process, and a process that ran another program after its handshake. Each
// is served with nothing entitled, and the service goes on serving others.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "daemon/service/TavrinProtocol.h"
#include "library/base/TNErrors.h"
#include "tests/ProcessSupport.h"
#include "tests/platform/PiporaTestSupport.h"

namespace {

const std::string kTestServer = std::string(TN_BINARY_DIR) + "/tools/tavrin-test-server";
constexpr const char* kLookup = "lookupUninstalledWithOptions:completion:";

PlistDictionary Allowed(PlistArray values) {
  return PlistDictionary{{kTavrinAllowedSPIEntitlement, PlistValue(std::move(values))}};
}

class ServiceAttackTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const { return {"TAVRIN_DEVICE_ROOT=" + root_.path()}; }

  // The test server; with a listening socket, it takes that one over as
  // systemd would hand it.
  void startServer(int listening = -1) {
    if (listening < 0) {
      server_ = std::make_unique<ChildProcess>(kTestServer, std::vector<std::string>{"tavrin-test-server"}, env());
    } else {
      server_ = std::make_unique<ChildProcess>(
          "/bin/sh",
          std::vector<std::string>{"sh", "-c",
                                   std::string("LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=") + kTavrinServiceName +
                                       " exec " + kTestServer},
          env(), listening);
    }
    ASSERT_TRUE(server_->waitForLine("READY")) << "the test server did not start";
  }

  PeerOutcome peer(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    ChildProcess p(program, args, env());
    return ParsePeerOutput(p.allOutput());
  }

  // The registered program asks once on a connection of its own.
  void expectServedEntitled(const std::string& registered) {
    PeerOutcome ok = peer(registered, {"call", kLookup, "nil"});
    ASSERT_TRUE(ok.reply) << ::testing::PrintToString(ok.lines);
    TNErrorRef e = ok.error();
    EXPECT_FALSE(e && e->code() == 2) << e->description();
  }

  ScopedDeviceRoot root_;
  ScopedRegistry registry_;
  std::unique_ptr<ChildProcess> server_;
};

// A process connects, writes a request and then runs a registered program,
// which keeps the socket: the service, which first looks at its peer when it
// takes the connection, finds the registered program there. The request was
// written before the service's hello, so it closes the connection unserved.
// The service only takes the connection once the exec has happened (it is
// started then, on a socket made beforehand, as systemd starts it).
TEST_F(ServiceAttackTest, RequestWrittenBeforeTheExecCountsForNothing) {
  std::string registered = InstallProgramCopy(kPiporaPeerTool, "registered-peer");
  registry_.add(registered, Allowed({"UnitTestRunner", "LookupUninstalled"}));

  std::string dir = PiporaRuntimeDirectory();
  std::filesystem::create_directories(dir);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/" + kTavrinServiceName;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(s, 16), 0);

  ChildProcess attacker(kPiporaPeerTool,
                        {"pipora-peer", "call-then-exec", "dieForTesting", "--", registered, "watch", "3"}, env());
  ASSERT_TRUE(attacker.waitForLine("WATCHING"));  // the registered program holds the socket now
  startServer(s);
  close(s);
  std::string out = attacker.allOutput();
  EXPECT_NE(out.find("FRAME H\nCLOSED"), std::string::npos) << out;
  EXPECT_EQ(out.find("FRAME R"), std::string::npos) << out;
  // dieForTesting was not taken: the service answers the registered program.
  expectServedEntitled(registered);
}

// An entitled process hands its socket on: to its child once it has ended,
// or to a process of another user. What the other process sends is served
// as anyone's, while the first request of the connection was granted.
TEST_F(ServiceAttackTest, HandedOverSocketServesNothingEntitled) {
  startServer();
  std::string registered = InstallProgramCopy(kPiporaPeerTool, "registered-peer");
  registry_.add(registered, Allowed({"LookupUninstalled"}));
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool needsRoot;
  };
  const Case cases[] = {
      {"to its child, once it ended", {}, false},
      {"to a process of another user", {"--to-user", "65534"}, true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;  // switching users needs root
    std::vector<std::string> args = {"hand-over"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {kLookup, "nil"});
    PeerOutcome r = peer(registered, args);
    std::string text;
    for (const std::string& l : r.lines) text += l + "\n";
    size_t second = text.find("SECOND\n");
    ASSERT_NE(second, std::string::npos) << c.name << ": " << text;
    PeerOutcome first = ParsePeerOutput(text.substr(0, second));
    PeerOutcome after = ParsePeerOutput(text.substr(second));
    ASSERT_TRUE(first.reply) << c.name << ": " << text;
    EXPECT_FALSE(first.error() && first.error()->code() == 2) << c.name;
    EXPECT_THAT(after.error(), HasUserInfoString("LegacyErrorString", "NotEntitled")) << c.name << ": " << text;
  }
  expectServedEntitled(registered);
}

// The registered program does the handshake and then runs another program
// in its process, which keeps the socket and asks: the peer no longer runs
// what it ran when it connected, so it holds nothing.
TEST_F(ServiceAttackTest, ProcessThatRanAnotherProgramHoldsNothing) {
  startServer();
  std::string registered = InstallProgramCopy(kPiporaPeerTool, "registered-peer");
  registry_.add(registered, Allowed({"LookupUninstalled"}));
  PeerOutcome r = peer(registered, {"handshake-then-exec", "--", kPiporaPeerTool, "call-on", "3", kLookup, "nil"});
  ASSERT_TRUE(r.reply) << ::testing::PrintToString(r.lines);
  EXPECT_THAT(r.error(), HasUserInfoString("LegacyErrorString", "NotEntitled"));
  expectServedEntitled(registered);
}

// A service may look at the executables of its own user's processes: one of
// them that hides its executable (made non-dumpable) is not taken at its
// user's word, whichever program it runs, while the registered program that
// does not hide is served.
TEST_F(ServiceAttackTest, PeerThatHidesItsExecutableFromAServiceOfItsUserHoldsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service and its peers as another user";
  constexpr uid_t kNobody = 65534;
  std::string why;
  const std::string server = ProgramReachableByOtherUsers(kTestServer, root_.path(), &why);
  if (server.empty()) GTEST_SKIP() << why;
  const std::string registered = InstallProgramCopy(kPiporaPeerTool, "registered-peer");
  const std::string other = InstallProgramCopy(kPiporaPeerTool, "other-peer");
  registry_.add(registered, Allowed({"LookupUninstalled"}), {kNobody});
  // The service's runtime directory is its own user's.
  const std::string dir = PiporaRuntimeDirectory();
  std::filesystem::create_directories(dir);
  for (std::filesystem::path p = dir; p.string().size() > root_.path().size(); p = p.parent_path())
    chmod(p.c_str(), 0755);
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> serverArgv = asNobody;
  serverArgv.push_back(server);
  server_ = std::make_unique<ChildProcess>("/usr/bin/setpriv", serverArgv, env());
  ASSERT_TRUE(server_->waitForLine("READY")) << "the test server did not start";

  auto ask = [&](const std::string& program, bool hide) {
    std::vector<std::string> argv = asNobody;
    argv.push_back(program);
    if (hide) argv.push_back("--non-dumpable");
    argv.insert(argv.end(), {"call", kLookup, "nil"});
    ChildProcess p("/usr/bin/setpriv", argv, env());
    return ParsePeerOutput(p.allOutput());
  };
  const struct {
    const char* name;
    std::string program;
    bool hide;
    bool granted;
  } cases[] = {
      {"the registered program", registered, false, true},
      {"the registered program, hidden", registered, true, false},
      {"another program, hidden", other, true, false},
      {"another program", other, false, false},
  };
  for (const auto& c : cases) {
    PeerOutcome r = ask(c.program, c.hide);
    ASSERT_TRUE(r.reply) << c.name << ": " << ::testing::PrintToString(r.lines);
    TNErrorRef e = r.error();
    EXPECT_EQ(!(e && e->code() == 2), c.granted) << c.name << (e ? ": " + e->description() : "");
  }
}

}  // namespace
