// Who may reach the helper, tried as an attacker on the same machine would,
// each attacker a process of its own: only the daemon's program running as the
// daemon's user (or root) is served. Another program of that user, the daemon's
// program run by another user, another file bind-mounted over the daemon's path
// in a namespace of one's own, and code preloaded into the daemon's program by
// another user are all refused, and the root-owned file they asked to have
// staged stays where it is. A flood of refused peers neither fills the log nor
// stops the helper serving the daemon. Nor does a connection the helper
// accepted from the daemon serve anything once another process writes on it,
// or once the daemon's process runs another program.
#include <sys/stat.h>

#include "tests/ProcessSupport.h"
#include "tests/helper/HelperProcessSupport.h"

namespace helpertest {
namespace {

using filetest::readFile;
using filetest::writeFile;

const std::string kProbe = std::string(TN_BINARY_DIR) + "/tools/libpipora-probe.so";
constexpr uid_t kDaemonUser = 33;
constexpr uid_t kNobody = 65534;

class HelperAccessTest : public HelperProcessTest {
 protected:
  void SetUp() override {
    HelperProcessTest::SetUp();
    if (HasFatalFailure()) return;
    // The helper, started from here, takes the daemon's user from this setting.
    if (geteuid() == 0) daemonUser_.emplace("TAVRIN_DAEMON_UID", std::to_string(kDaemonUser));
    ASSERT_TRUE(client()->wipeStagingRootWithError(nullptr));  // the helper runs, started by root
    daemonProgram_ = InstallProgramCopy(kPiporaPeerTool, "tavrind");
    attacker_ = InstallProgramCopy(kPiporaPeerTool, "attacker");
    // Preloaded into programs of other users: a copy they reach, wherever the checkout lies.
    probe_ = InstallProgramCopy(kProbe, "libpipora-probe.so");
    registry_.add(daemonProgram_, {{kTavrinHelperServiceEntitlement, PlistValue(true)}}, {kDaemonUser});
    // A file only root may read, which an attacker would like staged as root's.
    inbox_ = path("/inbox");
    std::filesystem::create_directories(inbox_);
    secret_ = inbox_ + "/secret";
    writeFile(secret_, "root's own");
    chmod(secret_.c_str(), 0600);
  }

  std::vector<std::string> env() const {
    return {"TAVRIN_DEVICE_ROOT=" + root_.path(), "PATH=/usr/bin:/bin"};
  }

  // Runs argv as uid (through setpriv), collecting what it prints. The extra
  // settings reach argv alone, not setpriv (a preloaded probe would otherwise
  // ask from setpriv, still root).
  PeerOutcome runAs(uid_t uid, std::vector<std::string> argv, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> full = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                     "--clear-groups", "/usr/bin/env"};
    full.insert(full.end(), extraEnv.begin(), extraEnv.end());
    full.insert(full.end(), argv.begin(), argv.end());
    ChildProcess p("/usr/bin/setpriv", full, env());
    return ParsePeerOutput(p.allOutput());
  }

  std::vector<std::string> stageSecret(const std::string& program) const {
    return {program, "--service", kTavrinHelperServiceName, "call", "stageItemAtURL:forClientUID:completion:",
            "url:" + secret_, "int:0"};
  }

  void expectSecretInPlace() {
    struct stat st {};
    ASSERT_EQ(lstat(secret_.c_str(), &st), 0) << "the root-owned file was moved";
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(secret_), "root's own");
  }

  // The helper still serves its daemon.
  void expectServingTheDaemon() {
    PeerOutcome ok = runAs(kDaemonUser, {daemonProgram_, "--service", kTavrinHelperServiceName, "call",
                                         "wipeStagingRootWithCompletion:"});
    ASSERT_TRUE(ok.reply) << ::testing::PrintToString(ok.lines);
    EXPECT_EQ(ok.error(), nullptr);
  }

  std::string socketPath() const { return PiporaRuntimeDirectory() + "/" + kTavrinHelperServiceName; }
  // A sanitized build would insist on being loaded first; the probe comes first here on purpose.
  static std::string probeASanOptions() {
    const char* asan = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  }

  std::string daemonProgram_, attacker_, probe_, inbox_, secret_;
  ScopedRegistry registry_{"daemon.plist"};
};

// The daemon's program as the daemon's user is served; another program of
// that user, the daemon's program as another user, and code preloaded into
// the daemon's program by another user (on a connection of its own, or on one
// it kept across the exec into that program) are refused at once.
TEST_F(HelperAccessTest, OnlyTheDaemonsProgramAsTheDaemonsUserIsServed) {
  TN_REQUIRE_ROOT();
  expectServingTheDaemon();

  PlistData call;
  PiporaMessage m;
  m.type = PiporaMessage::Type::Call;
  m.identifier = 1;
  m.selector = "stageItemAtURL:forClientUID:completion:";
  m.arguments = {PiporaValue(URL::fileURL(secret_, false)), PiporaValue(PlistValue(0))};
  ASSERT_TRUE(PiporaEncodeFrame(m, &call, nullptr));
  const std::string frameFile = path("/call.frame");
  writeFile(frameFile, std::string(call.begin(), call.end()));
  chmod(frameFile.c_str(), 0644);
  const std::vector<std::string> preloadEnv = {"LD_PRELOAD=" + probe_, "PIPORA_PROBE_FRAME=" + frameFile,
                                               probeASanOptions()};

  struct Case {
    const char* name;
    uid_t uid;
    std::vector<std::string> argv;
    std::vector<std::string> extraEnv;
    const char* refusal;  // what the peer prints when refused
  };
  const std::vector<Case> cases = {
      {"another program of the daemon's user", kDaemonUser, stageSecret(attacker_), {}, "CLOSED"},
      {"the daemon's program as another user", kNobody, stageSecret(daemonProgram_), {}, "CLOSED"},
      {"code preloaded into the daemon's program by another user", kNobody, {daemonProgram_},
       {preloadEnv[0], preloadEnv[1], preloadEnv[2], "PIPORA_PROBE_SOCKET=" + socketPath()}, "PROBE CLOSED"},
      {"the socket kept across an exec into the daemon's program, with preloaded code", kNobody,
       {attacker_, "--service", kTavrinHelperServiceName, "connect-then-exec", "--", daemonProgram_},
       {preloadEnv[0], preloadEnv[1], preloadEnv[2], "PIPORA_PROBE_FD=3"}, "PROBE CLOSED"},
  };
  for (const Case& c : cases) {
    PeerOutcome r = runAs(c.uid, c.argv, c.extraEnv);
    EXPECT_TRUE(r.said(c.refusal)) << c.name << ": " << ::testing::PrintToString(r.lines);
    EXPECT_FALSE(r.reply) << c.name;
    expectSecretInPlace();
  }
  expectServingTheDaemon();
}

// The daemon's user, running the daemon's program, is accepted; then what it
// accepted for goes elsewhere: code preloaded into the daemon's program does
// the handshake and runs another program in the same process, which asks; or
// the daemon's program passes the socket (SCM_RIGHTS) to another process of
// that user and stays alive while that one asks. Neither is served: the
// helper closes the connection unanswered, root's 0600 file stays where and
// as it is, and the daemon is still served.
TEST_F(HelperAccessTest, AcceptedConnectionServesNothingForAnotherSender) {
  TN_REQUIRE_ROOT();
  const std::vector<std::string> stage = {"stageItemAtURL:forClientUID:completion:", "url:" + secret_, "int:0"};
  std::string askOnDescriptor3 = "exec " + attacker_ + " call-on 3";
  for (const std::string& a : stage) askOnDescriptor3 += " " + a;
  std::vector<std::string> passOn = {daemonProgram_, "--service", kTavrinHelperServiceName, "pass-on", "--",
                                     attacker_,      "call-received", "3"};
  passOn.insert(passOn.end(), stage.begin(), stage.end());
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> extraEnv;
  };
  const std::vector<Case> cases = {
      {"preloaded code in the daemon's program, which then runs another program",
       {daemonProgram_},
       {"LD_PRELOAD=" + probe_, "PIPORA_PROBE_SOCKET=" + socketPath(), "PIPORA_PROBE_EXEC=" + askOnDescriptor3,
        probeASanOptions()}},
      {"the daemon's program passing the socket to another process", passOn, {}},
  };
  for (const Case& c : cases) {
    PeerOutcome r = runAs(kDaemonUser, c.argv, c.extraEnv);
    EXPECT_TRUE(r.said("CLOSED")) << c.name << ": " << ::testing::PrintToString(r.lines);
    EXPECT_FALSE(r.reply) << c.name;
    expectSecretInPlace();
  }
  EXPECT_NE(helperLog().find("request stageItemAtURL:forClientUID:completion: on the connection of pid"),
            std::string::npos)
      << helperLog();
  expectServingTheDaemon();
}

// In a user and mount namespace of its own (open to any user), a process of
// the daemon's user lays another program over the daemon's path and runs it:
// the path it shows is the daemon's, the file it runs is not, and it is refused.
TEST_F(HelperAccessTest, AnotherFileOnTheDaemonsPathIsRefused) {
  TN_REQUIRE_ROOT();
  ChildProcess check("/usr/bin/setpriv", {"setpriv", "--reuid=33", "--regid=33", "--clear-groups", "unshare", "-Urm",
                                          "sh", "-c", "mount --bind /bin/true /bin/false && echo NAMESPACE"},
                     env());
  if (check.allOutput().find("NAMESPACE") == std::string::npos)
    GTEST_SKIP() << "this machine gives unprivileged users no mount namespace";
  std::string script = "mount --bind " + attacker_ + " " + daemonProgram_ + " && exec " + daemonProgram_ +
                       " --service " + kTavrinHelperServiceName +
                       " call stageItemAtURL:forClientUID:completion: url:" + secret_ + " int:0";
  PeerOutcome r = runAs(kDaemonUser, {"unshare", "-Urm", "sh", "-c", script});
  EXPECT_TRUE(r.said("CLOSED")) << ::testing::PrintToString(r.lines);
  EXPECT_FALSE(r.reply);
  expectSecretInPlace();
  EXPECT_NE(helperLog().find("missing entitlement"), std::string::npos) << helperLog();
  expectServingTheDaemon();
}

// 3,000 refused connections cost the log one line and no rotation, and the
// helper goes on serving.
TEST_F(HelperAccessTest, RefusalFloodKeepsTheLogAndTheService) {
  ChildProcess flood(attacker_, {attacker_, "--service", kTavrinHelperServiceName, "hold", "3000"}, env());
  EXPECT_TRUE(flood.waitForLine("HELD 0 3000"));
  std::string log = helperLog();
  size_t lines = 0;
  for (size_t at = log.find("connection attempt from"); at != std::string::npos;
       at = log.find("connection attempt from", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 2u) << log;
  for (const auto& entry : std::filesystem::directory_iterator(path("/private/var/tavrind/Library/Logs/Tavrin")))
    EXPECT_EQ(entry.path().filename(), "tavrin_helper.log") << "the log was rotated";
  TNErrorRef error;
  EXPECT_TRUE(client()->wipeStagingRootWithError(&error)) << (error ? error->description() : "");
}

}  // namespace
}  // namespace helpertest
