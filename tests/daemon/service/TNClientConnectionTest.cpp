// The daemon's request frame end to end: a server process serving
// TavrinProtocol through TNClientConnection (tools/tavrin-test-server) and
// client processes (tools/tavrin-client under registered names) over real sockets.
#include "daemon/service/TNClientConnection.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>

#include "library/base/TNErrors.h"
#include "platform/ipc/PiporaPeer.h"
#include "platform/ipc/PiporaService.h"
#include "platform/plist/PlistSerialization.h"
#include "tests/ProcessSupport.h"
#include "tests/TestSupport.h"
#include "tests/daemon/service/TavrinClientSupport.h"

namespace fs = std::filesystem;

namespace {

// Runs the daemon's request handling across process boundaries. In the fixture tests a server
// process is up, client() registers a program name with chosen entitlements, run() starts it with
// one request, and the test reads the exit code, the error and the order of the printed lines. Two
// tests go below that: one passes a connected socket to another process, one writes a message
// frame by hand. The last test has no server at first and lets the registry files start one. Most
// checks on refusals rest on code 2 and its text, which names the client process.
const std::string kTools = std::string(TN_BINARY_DIR) + "/tools/";

class TNClientConnectionTest : public TavrinTestServerTest {
 protected:
  // The frame's replies whole: with --xml an error reply is printed too.
  ClientResult run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), "--xml");
    return TavrinTestServerTest::run(program, std::move(args));
  }
};

// Property-list text for an array of one identifier. The client program takes its arguments as
// strings, so structured values are written this way and a missing one as "nil".
const char* kIds = "<array><string>com.example.a</string></array>";

// The allowed-SPI entitlement grants for the exact string or an array holding
// it, and refuses another operation's string, other values and no value.
TEST_F(TNClientConnectionTest, EntitlementTable) {
  struct Case {
    const char* name;
    // No value means a program without a registry entry, which is a different case from an entry
    // whose dictionary lacks the key.
    std::optional<PlistDictionary> entitlements;
    bool granted;
  };
  // The near misses matter most here: the right string as a dictionary key, a plain true, and the
  // right string under another entitlement's name must all be refused, so neither truthiness nor a
  // loose search can count as a grant.
  const std::vector<Case> cases = {
      {"same-string", allowed("UninstallForLanvora"), true},
      {"array-holding-it", allowed(PlistArray{"InstallForLanvora", "UninstallForLanvora"}), true},
      {"other-operation", allowed("InstallForLanvora"), false},
      {"array-without-it", allowed(PlistArray{"InstallForLanvora", PlistValue(1)}), false},
      {"number", allowed(PlistValue(1)), false},
      {"dictionary", allowed(PlistDictionary{{"UninstallForLanvora", true}}), false},
      {"boolean", allowed(PlistValue(true)), false},
      {"absent", PlistDictionary{{"other.entitlement", "UninstallForLanvora"}}, false},
      {"unregistered", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The case name becomes the program's file name, and the refusal text quotes that name, so it
    // is used again in the pattern below.
    std::string program = client(c.name, c.entitlements);
    ClientResult r = run(program, {"uninstallIdentifiers", kIds, "nil"});
    if (c.granted) {
      EXPECT_EQ(r.exitCode, 0) << c.name;
      // ASSERT ends the whole test, not just this case, because the next check dereferences the
      // result.
      ASSERT_TRUE(r.result()) << c.name;
      EXPECT_TRUE(r.result()->array("UninstalledAppInfoArray")) << c.name;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.name;
      TNErrorRef e = r.error();
      EXPECT_THAT(e, HasDomainAndCode(TNInstallerErrorDomain, 2)) << c.name;
      EXPECT_THAT(e, HasUserInfoString("LegacyErrorString", "NotEntitled")) << c.name;
      ASSERT_TRUE(e && e->localizedDescription());
      // The pattern must match the entire description. The pid varies, so it is matched as digits,
      // and the literal parentheses are escaped. The case name goes in unescaped, so a new case
      // needs a name without regex characters; hyphens are fine.
      EXPECT_THAT(*e->localizedDescription(),
                  ::testing::MatchesRegex(std::string("Process ") + c.name +
                                          " \\(pid [0-9]+\\) is required to have an entitlement named "
                                          "\"com.corvane.private.tavrin.allowedSPI\" with an array "
                                          "containing \"UninstallForLanvora\" to call the Tavrin SPI."));
    }
  }
}

// An uninstall-shaped request sends the last callback before its entitlement
// failure; an install-shaped one does not.
TEST_F(TNClientConnectionTest, LastCallbackOnEntitlementFailure) {
  std::string program = client("unentitled", PlistDictionary{});
  ClientResult uninstall = run(program, {"uninstallIdentifiers", kIds, "nil"});
  int last = uninstall.indexOf("delegateMessageDeliveryComplete");
  ASSERT_GE(last, 0);
  EXPECT_LT(last, uninstall.indexOf("reply:"));
  EXPECT_THAT(uninstall.error(), HasCode(2));

  ClientResult install = run(program, {"--move", "installURL", "/tmp/x.zip", "nil"});
  EXPECT_EQ(install.indexOf("delegateMessageDeliveryComplete"), -1);
  EXPECT_THAT(install.error(), HasCode(2));

  for (const char* op : {"enumerateInstalledAppsWithOptions", "processRestoredContainerWithIdentifier"}) {
    std::vector<std::string> args = {op};
    if (std::string(op) == "enumerateInstalledAppsWithOptions") args.push_back("nil");
    else args.insert(args.end(), {"com.example.a", "2", "nil"});
    ClientResult r = run(program, args);
    EXPECT_GE(r.indexOf("delegateMessageDeliveryComplete"), 0) << op;
    EXPECT_THAT(r.error(), HasCode(2)) << op;
  }
}

// Progress asked as 30, 20, 40 is sent as 30, 30, 40; a step without a
// percent, or with 0, repeats the stored one; the last callback precedes the reply.
TEST_F(TNClientConnectionTest, ProgressNeverGoesDown) {
  std::string program = client("installer", allowed("InstallForLanvora"));
  ClientResult r = run(program, {"--move", "installURL", "/tmp/x.zip",
                                 "<dict><key>Progress</key><array>"
                                 "<array><string>PreflightingApplication</string><integer>30</integer></array>"
                                 "<array><string>Lower</string><integer>20</integer></array>"
                                 "<array><string>InstallingEmbeddedProfile</string><integer>0</integer></array>"
                                 "<array><string>VerifyingApplication</string><integer>40</integer></array>"
                                 "<array><string>TakingInstallLock</string></array>"
                                 "</array></dict>"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.progress(), ::testing::ElementsAre("PreflightingApplication 30", "Lower 30",
                                                   "InstallingEmbeddedProfile 30",
                                                   "VerifyingApplication 40", "TakingInstallLock 40"));
  EXPECT_LT(r.indexOf("delegateMessageDeliveryComplete"), r.indexOf("reply:"));
}

// A client whose executable path cannot be found (the process that connected
// has ended) is named "Unknown Process Name (pid N)".
TEST_F(TNClientConnectionTest, ClientWithUnknownExecutablePath) {
  std::string program = client("orphan", std::nullopt);
  std::string socketPath = PiporaRuntimeDirectory() + "/" + kTavrinServiceName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  std::string fdArg = "3";
  std::vector<std::string> argvStrings = {program, "--xml", "--fd", fdArg, "fetchInstalledAppsWithOptions", "nil"};
  std::vector<char*> argv;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string envRoot = "TAVRIN_DEVICE_ROOT=" + root_.path();
  char* envp[] = {envRoot.data(), nullptr};
  int go[2], out[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(out), 0);

  // The connecting process hands its socket to a child and ends; the child
  // then asks, once the connector is gone.
  pid_t connector = fork();
  ASSERT_GE(connector, 0);
  if (connector == 0) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    pid_t asker = fork();
    if (asker < 0) _exit(4);
    if (asker == 0) {
      char b;
      close(go[1]);
      if (read(go[0], &b, 1) != 1) _exit(5);
      dup2(s, 3);
      dup2(out[1], 1);
      execve(program.c_str(), argv.data(), envp);
      _exit(6);
    }
    _exit(0);
  }
  close(out[1]);
  close(go[0]);
  int status = 0;
  ASSERT_EQ(waitpid(connector, &status, 0), connector);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  ClientResult r = Parse(0, text);
  TNErrorRef e = r.error();
  ASSERT_THAT(e, HasCode(2)) << text;
  EXPECT_THAT(*e->localizedDescription(),
              ::testing::StartsWith("Process Unknown Process Name (pid " + std::to_string(connector) + ")"));
}

// A client that goes away in the middle of a request costs at most one logged
// line, and the server goes on serving.
TEST_F(TNClientConnectionTest, ClientLeavingMidRequest) {
  // The first value is for the request that is cut off, the second for the later fetch that shows
  // the server still answers.
  std::string program = client("leaver", allowed(PlistArray{"EnumerateInstalledAppsForLanvora", "CopyInstalledAppsForLanvora"}));
  {
    ChildProcess leaver(program, {program, "enumerateInstalledAppsWithOptions",
                                  "<dict><key>WaitForClientToLeave</key><true/></dict>"},
                        env());
    // Both waits are needed before the kill: the first shows the client has received a batch, the
    // second that the server is paused inside the request. SIGKILL gives the client no chance to
    // close its connection in an orderly way.
    ASSERT_TRUE(leaver.waitForLine("enumerateAppDictionary:"));
    ASSERT_TRUE(server_->waitForLine("WAITING"));
    kill(leaver.pid(), SIGKILL);
  }
  ASSERT_TRUE(server_->waitForLine("REQUEST DONE"));
  std::vector<std::string> lines = server_->lines();
  // Only log lines between the two marks belong to the interrupted request. Both marks have been
  // waited for above, so both searches find their line.
  auto waiting = std::find(lines.begin(), lines.end(), "WAITING");
  auto done = std::find(lines.begin(), lines.end(), "REQUEST DONE");
  long logged = std::count_if(waiting, done, [](const std::string& l) { return l.rfind("LOG ", 0) == 0; });
  EXPECT_LE(logged, 1);

  ClientResult r = run(program, {"fetchInstalledAppsWithOptions", "nil"});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_TRUE(r.result());
  EXPECT_THAT(*r.result()->string("ClientName"), ::testing::StartsWith("leaver (pid "));
}

// dieForTesting ends the server with status 1 for an entitled client only.
TEST_F(TNClientConnectionTest, DieForTestingNeedsTheEntitlement) {
  // The outsider goes first, because the entitled call ends the server that this test shares. It
  // holds a value for another operation, so the refusal is not merely due to a missing entry.
  std::string outsider = client("outsider", allowed("UninstallForLanvora"));
  ClientResult ignored = run(outsider, {"dieForTesting"});
  EXPECT_THAT(ignored.lines, ::testing::Contains("dieForTesting: the service is still running"));

  std::string runner = client("runner", allowed(PlistArray{"UnitTestRunner"}));
  ClientResult died = run(runner, {"dieForTesting"});
  EXPECT_THAT(died.lines, ::testing::Contains("dieForTesting: the service ended"));
  int status = server_->exitStatus();
  // The status is the raw wait status, so a death by signal is ruled out before the exit code is
  // taken from it.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(server_->waitForLine([](const std::string& l) {
    return l.find("Unit test client runner (pid ") != std::string::npos &&
           l.find(") requested that tavrind exit. Exiting.") != std::string::npos;
  }));
}

// A thrown exception in a body becomes one code-4 reply (not an internal build).
TEST_F(TNClientConnectionTest, ExceptionBecomesCode4) {
  std::string program = client("thrower", allowed("LookupUninstalled"));
  ClientResult r = run(program, {"lookupUninstalledWithOptions", "<dict><key>Throw</key><true/></dict>"});
  EXPECT_EQ(r.exitCode, 1);
  TNErrorRef e = r.error();
  EXPECT_THAT(e, HasDomainAndCode(TNInstallerErrorDomain, 4));
  ASSERT_TRUE(e && e->localizedDescription());
  EXPECT_THAT(*e->localizedDescription(), ::testing::StartsWith("Got exception: thrown on request : "));
  EXPECT_THAT(e, HasUserInfoString("FunctionName", "-[TNClientConnection lookupUninstalledWithOptions:completion:]"));
}

// Entitlements written into a message (here in the options, the only place a
// message has room for them) are not taken: only the registry speaks for a program.
TEST_F(TNClientConnectionTest, ForgedEntitlementInMessageIsIgnored) {
  TNErrorRef error;
  // The test process is itself the client here, and nothing in this test registers it, so the only
  // grant in sight is the one in the message.
  int fd = PiporaConnectToService(kTavrinServiceName, &error);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PiporaPerformHandshake(fd, &error)) << error->description();
  PiporaMessage call;
  call.type = PiporaMessage::Type::Call;
  call.identifier = 7;
  // The selector names three parts but the message carries two arguments: the completion is
  // represented by the identifier, which the reply repeats.
  call.selector = "uninstallIdentifiers:withOptions:completion:";
  PlistDictionary forged = allowed("UninstallForLanvora");
  // The claim is made twice, once as a top-level key of the options and once nested under
  // "Entitlements".
  forged.set("Entitlements", allowed("UninstallForLanvora"));
  call.arguments = {PiporaValue(PlistArray{"com.example.a"}), PiporaValue(forged)};
  PlistData frame;
  ASSERT_TRUE(PiporaEncodeFrame(call, &frame, nullptr));
  ASSERT_TRUE(PiporaWriteAll(fd, frame.data(), frame.size(), nullptr));
  // The last callback comes first, then the reply.
  PiporaMessage m;
  ASSERT_EQ(PiporaReadMessage(fd, &m, nullptr), PiporaReadResult::Message);
  EXPECT_EQ(m.selector, "delegateMessageDeliveryComplete");
  ASSERT_EQ(PiporaReadMessage(fd, &m, nullptr), PiporaReadResult::Message);
  ASSERT_EQ(m.type, PiporaMessage::Type::Reply);
  EXPECT_EQ(m.identifier, 7u);
  // A reply holds the completion's two parameters in order, the result and then the error.
  ASSERT_EQ(m.arguments.size(), 2u);
  EXPECT_THAT(m.arguments[1].error(), HasCode(2));
  close(fd);
}

}  // namespace

namespace {

// The entitlement registry is keyed by executable path, so the test needs its own to give itself
// an entry.
std::string SelfPath() {
  std::string path;
  EXPECT_TRUE(PiporaCopyExecutablePath(getpid(), &path, nullptr));
  return path;
}

// The mode is set with chmod after writing so that the umask cannot alter it; the test below
// depends on the exact write bits. A failed ASSERT leaves only this helper, not the calling test.
void WriteTrusted(const std::string& dir, const std::string& name, const PlistValue& value, mode_t mode) {
  fs::create_directories(dir);
  ASSERT_TRUE(PlistWriteFile(value, dir + "/" + name, PlistFormat::Binary, nullptr));
  chmod((dir + "/" + name).c_str(), mode);
}

// The first connection to a registered service that nothing serves starts its
// program; a registry entry anyone could have written starts nothing.
TEST(TNClientConnectionOnDemandTest, FirstConnectionStartsTheService) {
  ScopedDeviceRoot root;
  WriteTrusted(PiporaServiceRegistryDirectory(), std::string(kTavrinServiceName) + ".plist",
               PlistValue(PlistDictionary{{"Program", kTools + "tavrin-test-server"}}), 0666);
  TNErrorRef error;
  EXPECT_EQ(KEPiporaConnection::initWithServiceName(kTavrinServiceName, &error), nullptr);
  EXPECT_THAT(error, HasCode(ENOENT));

  // Only the mode changes from 0666 to 0644 while the content stays the same, so the write
  // permission alone explains why the first attempt failed with ENOENT and the next one succeeds.
  chmod((PiporaServiceRegistryDirectory() + "/" + kTavrinServiceName + ".plist").c_str(), 0644);
  WriteTrusted(PiporaEntitlementRegistryDirectory(), "self.plist",
               PlistValue(PlistDictionary{{SelfPath(), OwnEntry(PlistDictionary{
                   {kTavrinAllowedSPIEntitlement, PlistValue(PlistArray{"CopyInstalledAppsForLanvora", "UnitTestRunner"})}})}}),
               0644);
  auto c = KEPiporaConnection::initWithServiceName(kTavrinServiceName, &error);
  ASSERT_TRUE(c) << error->description();
  c->setRemoteObjectInterface(TavrinProtocol::table().interface());
  c->resume();
  TNErrorRef layerError;
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([&](TNErrorRef e) { layerError = e; });
  PlistValue result;
  // The proxy is synchronous: the completion has run by the time the call returns, so result can
  // be read straight away. If the connection fails, the error handler fills layerError instead.
  PiporaCall<&TavrinProtocol::fetchInstalledAppsWithOptions>(*proxy, PiporaValue(),
                                                               [&](PlistValue r, TNErrorRef) { result = r; });
  ASSERT_TRUE(result.dictionary()) << (layerError ? layerError->description() : "no reply");
  EXPECT_THAT(*result.dictionary()->string("ClientName"), ::testing::StartsWith("daemon_tests (pid "));

  // Stop it again: the next request finds the connection gone.
  PiporaCall<&TavrinProtocol::dieForTesting>(*proxy);
  // No reply may arrive any more, so the completion itself is the failure, and the handler given
  // to the proxy earlier must report the interruption.
  PiporaCall<&TavrinProtocol::fetchInstalledAppsWithOptions>(*proxy, PiporaValue(),
                                                               [&](PlistValue, TNErrorRef) { ADD_FAILURE(); });
  EXPECT_THAT(layerError, HasCode(kPiporaErrorConnectionInterrupted));
}

}  // namespace
