// The tavrind program under load from a user's processes (tools/pipora-peer):
// thousands of idle connections, descriptors running out, and 64 MiB of
// hostile frames leave it serving a well-behaved client, with few threads and
// bounded memory (its peak resident size is printed for the record). And the
// daemon as it is deployed: as its own user (33), on a socket handed over by
// systemd, serving clients of other users, and serving root and its own user
// while other users hold all the connections a low descriptor limit lets them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "daemon/service/TavrinProtocol.h"
#include "library/base/TNErrors.h"
#include "tests/ProcessSupport.h"
#include "tests/platform/PiporaTestSupport.h"

extern char** environ;

namespace {

const std::string kTavrind = std::string(TN_BINARY_DIR) + "/daemon/tavrind";
constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemonUser = 33;

// A tavrind child started through a command line (setpriv, a shell setting
// limits), on the socket `listening` as descriptor 3 when given, telling its
// readiness on descriptor 4.
class Daemon {
 public:
  // program: the daemon's executable (a copy other users reach, for one run
  // as the daemon's own user).
  explicit Daemon(std::string program = kTavrind) : program_(std::move(program)) {}
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
  }

  bool start(const std::string& root, uid_t asUser, const std::string& shellPrefix, int listening,
             const std::vector<std::string>& extraEnv = {}) {
    std::string command = shellPrefix;
    if (listening >= 0)
      command += std::string(" LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=") + kTavrinServiceName;
    command += " exec " + program_;
    std::vector<std::string> argv;
    if (asUser != static_cast<uid_t>(-1))
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(asUser), "--regid=" + std::to_string(asUser),
              "--clear-groups"};
    argv.insert(argv.end(), {"/bin/sh", "-c", command});
    const char* asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {"TAVRIN_DEVICE_ROOT=" + root, std::string("PIPORA_SERVICE_NAME=") + kTavrinServiceName,
                                    "PIPORA_READY_FD=4", "PATH=/usr/bin:/bin",
                                    // A sanitized build keeps what is freed for a while: keep that small,
                                    // so that the resident size measures the daemon's own holding.
                                    std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                        "quarantine_size_mb=8:thread_local_quarantine_size_kb=64"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    std::string output = root + "/tavrind.output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (listening >= 0) posix_spawn_file_actions_adddup2(&actions, listening, 3);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 4);
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (rc != 0) {
      pid_ = -1;
      close(ready[0]);
      return false;
    }
    return WaitForReadyByte(ready[0]);
  }

  // A line of /proc/<pid>/status ("Threads", "VmHWM", "Uid"): its first number.
  long status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + ":", 0) == 0) return atol(line.c_str() + key.size() + 1);
    return -1;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  std::string program_;
  pid_t pid_ = -1;
};

// One request of this (entitled) test program: true when it was served past the gate.
bool ServedEntitled() {
  TNErrorRef error;
  auto c = KEPiporaConnection::initWithServiceName(kTavrinServiceName, &error);
  if (!c) return false;
  c->setRemoteObjectInterface(TavrinProtocol::table().interface());
  c->resume();
  bool replied = false;
  TNErrorRef replyError;
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([](TNErrorRef) {});
  PiporaCall<&TavrinProtocol::lookupUninstalledWithOptions>(*proxy, PiporaValue(PlistDictionary{}),
                                                            [&](PlistValue, TNErrorRef e) {
                                                              replied = true;
                                                              replyError = e;
                                                            });
  c->invalidate();
  return replied && !(replyError && replyError->code() == 2);
}

// A device root as the units deploy it, for the daemon as its own user: its
// home the daemon's user's, the runtime directory root's and open to all to
// read, and the daemon's socket made there beforehand (as systemd makes it)
// and open to all. The listening socket, or -1.
int PrepareDeployedDevice(ScopedDeviceRoot& root) {
  chmod(root.path().c_str(), 0755);
  std::string home = root("/private/var/tavrind");
  std::filesystem::create_directories(home);
  for (const std::string& d : {root("/private"), root("/private/var")}) chmod(d.c_str(), 0755);
  if (chown(home.c_str(), kDaemonUser, kDaemonUser) != 0) return -1;
  std::string dir = PiporaRuntimeDirectory();
  std::filesystem::create_directories(dir);
  chmod(root("/private/var/run").c_str(), 0755);
  chmod(dir.c_str(), 0755);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/" + kTavrinServiceName;
  if (s < 0 || path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0666) != 0 ||
      listen(s, 64) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class TavrindLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kTavrind.c_str(), X_OK), 0) << kTavrind;
    chmod(root_.path().c_str(), 0755);
    ASSERT_EQ(pipe2(peerInput_, O_CLOEXEC), 0);
    peer_ = InstallProgramCopy(kPiporaPeerTool, "peer");
    RegisterEntitlements(SelfExecutablePath(), {{kTavrinAllowedSPIEntitlement, PlistArray{"LookupUninstalled"}}},
                         "clients.plist");
  }

  std::vector<std::string> env() const { return {"TAVRIN_DEVICE_ROOT=" + root_.path()}; }

  // A peer process as user (as this test's own when it may not switch
  // users). Its standard input stays open until the test ends, so that a
  // holding peer holds.
  std::unique_ptr<ChildProcess> startPeer(std::vector<std::string> args, uid_t user = kNobody) {
    std::string command = "exec";
    if (geteuid() == 0)
      command += " setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user) + " --clear-groups";
    command += " " + peer_;
    for (const std::string& a : args) command += " '" + a + "'";
    command += " 0<&3";
    return std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"sh", "-c", command}, env(),
                                          peerInput_[0]);
  }

  static bool servedEntitled() { return ServedEntitled(); }

  static void report(const char* what, long kib) {
    std::cout << "[ peak RSS ] " << what << ": " << kib / 1024 << " MiB (" << kib << " kB)" << std::endl;
    ::testing::Test::RecordProperty(std::string("peak_rss_kib ") + what, static_cast<int>(kib));
  }

  ~TavrindLoadTest() override {
    for (int fd : peerInput_)
      if (fd >= 0) close(fd);
  }

  ScopedDeviceRoot root_;
  std::string peer_;
  int peerInput_[2] = {-1, -1};
};

// 2,000 idle connections from four users (from one, when this test may not
// switch users) cost the daemon no thread each; it serves a well-behaved
// client meanwhile. It starts with the soft limit of 1,024 descriptors a login
// gives: they fit because it raises that limit to the hard one at start-up.
TEST_F(TavrindLoadTest, IdleConnectionsCostNoThreads) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_max, 4096u) << "the hard descriptor limit leaves no room for 2,000 connections";
  Daemon daemon;
  ASSERT_TRUE(daemon.start(root_.path(), static_cast<uid_t>(-1), "ulimit -S -n 1024;", -1,
                           {"PIPORA_MAX_CONNECTIONS_PER_USER=4096"}));
  std::vector<std::unique_ptr<ChildProcess>> flood;
  for (uid_t user : {kNobody, 4001u, 4002u, 4003u}) flood.push_back(startPeer({"hold", "500"}, user));
  for (auto& f : flood) ASSERT_TRUE(f->waitForLine("HELD 500 0")) << ::testing::PrintToString(f->lines());
  EXPECT_TRUE(servedEntitled());
  long threads = daemon.status("Threads");
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 100) << "threads for 2,000 connections";
  report("2,000 idle connections", daemon.status("VmHWM"));
  EXPECT_TRUE(daemon.running());
}

// With few descriptors (a hard limit of 256), connections may take only what
// leaves the daemon its own: the rest of a flood is taken off the backlog and
// closed, the daemon lives and serves once the flood is gone; and a user's
// connection limit, set below its share of the descriptors, holds it there,
// so that another user is served during a flood.
TEST_F(TavrindLoadTest, ConnectionsLeaveDescriptorsForTheDaemon) {
  {
    Daemon daemon;
    ASSERT_TRUE(daemon.start(root_.path(), static_cast<uid_t>(-1), "ulimit -n 256;", -1,
                             {"PIPORA_MAX_CONNECTIONS_PER_USER=4096"}));
    auto flood = startPeer({"hold", "2000"});
    ASSERT_TRUE(flood->waitForLine([](const std::string& l) { return l.rfind("HELD ", 0) == 0; }));
    long held = 0, refused = 0;
    for (const std::string& l : flood->lines())
      if (sscanf(l.c_str(), "HELD %ld %ld", &held, &refused) == 2) break;
    EXPECT_GT(held, 0);
    EXPECT_GT(refused, 0) << "2,000 connections fitted into 256 descriptors";
    EXPECT_EQ(held + refused, 2000);
    EXPECT_TRUE(daemon.running());
    flood.reset();  // its connections go; the descriptors come back
    bool served = false;
    for (int attempt = 0; attempt < 10000 && !served; ++attempt) served = servedEntitled();
    EXPECT_TRUE(served);
    EXPECT_TRUE(daemon.running());
  }
  if (geteuid() != 0) return;  // the rest needs a second user
  Daemon daemon;
  ASSERT_TRUE(daemon.start(root_.path(), static_cast<uid_t>(-1), "ulimit -n 4096;", -1,
                           {"PIPORA_MAX_CONNECTIONS_PER_USER=128"}));
  auto flood = startPeer({"hold", "2000"});
  ASSERT_TRUE(flood->waitForLine("HELD 128 1872")) << ::testing::PrintToString(flood->lines());
  EXPECT_TRUE(servedEntitled());
  std::ifstream log(root_("/private/var/tavrind/Library/Logs/Tavrin/tavrin.log"));
  std::stringstream text;
  text << log.rdbuf();
  size_t refusals = 0;
  for (size_t at = text.str().find("Refused a connection"); at != std::string::npos;
       at = text.str().find("Refused a connection", at + 1))
    ++refusals;
  EXPECT_LE(refusals, 2u) << "one line per user and minute, then a summary";
}

// 3,000 requests refused for a missing entitlement cost the log one line and
// no rotation; each still gets its error.
TEST_F(TavrindLoadTest, RefusedRequestsDoNotFloodTheLog) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start(root_.path(), static_cast<uid_t>(-1), "", -1));
  auto flood = startPeer({"call", "--repeat", "3000", "lookupUninstalledWithOptions:completion:", "nil"});
  PeerOutcome r = ParsePeerOutput(flood->allOutput());
  EXPECT_THAT(r.error(), HasUserInfoString("LegacyErrorString", "NotEntitled"));
  std::ifstream log(root_("/private/var/tavrind/Library/Logs/Tavrin/tavrin.log"));
  std::stringstream text;
  text << log.rdbuf();
  size_t lines = 0;
  for (size_t at = text.str().find("is required to have an entitlement"); at != std::string::npos;
       at = text.str().find("is required to have an entitlement", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text.str();
  for (const auto& entry : std::filesystem::directory_iterator(root_("/private/var/tavrind/Library/Logs/Tavrin")))
    EXPECT_EQ(entry.path().filename().string().find(".1."), std::string::npos) << "rotated: " << entry.path();
  EXPECT_TRUE(daemon.running());
}

// 64 MiB of hostile frames from one user (a string named millions of times, an
// object named millions of times, and frames that never end), sent at once on
// connections of their own: each is closed or held within the user's budget,
// the daemon serves a well-behaved client, and its resident size stays bounded.
TEST_F(TavrindLoadTest, HostileFramesKeepMemoryBounded) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start(root_.path(), static_cast<uid_t>(-1), "", -1));
  EXPECT_TRUE(servedEntitled());
  const long before = daemon.status("VmHWM");
  std::vector<std::unique_ptr<ChildProcess>> peers;
  for (const char* kind : {"strings", "objects", "strings", "partial"}) peers.push_back(startPeer({"hostile", kind}));
  for (auto& p : peers) {
    EXPECT_TRUE(p->waitForLine([](const std::string& l) { return l == "CLOSED" || l == "HOLDING"; }))
        << ::testing::PrintToString(p->lines());
  }
  EXPECT_TRUE(servedEntitled());
  const long after = daemon.status("VmHWM");
  report("before the hostile frames", before);
  report("after 64 MiB of hostile frames", after);
  // The frames themselves are 64 MiB, their user's budget as much; what they
  // name would decode to terabytes.
  EXPECT_LT(after - before, 256 * 1024) << "kB";
  EXPECT_TRUE(daemon.running());
}

// The daemon as its units deploy it: as user 33 on a socket made beforehand
// (root's runtime directory, the socket open to all), with this program's
// user (root) granted by its registry entry.
class TavrindDeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as its own user";
    ASSERT_EQ(access(kTavrind.c_str(), X_OK), 0) << kTavrind;
    socket_ = PrepareDeployedDevice(root_);
    ASSERT_GE(socket_, 0) << strerror(errno);
    peer_ = InstallProgramCopy(kPiporaPeerTool, "peer");
    // The daemon's user must reach the program, wherever the checkout lies.
    std::string why;
    const std::string tavrind = ProgramReachableByOtherUsers(kTavrind, root_.path(), &why);
    if (tavrind.empty()) GTEST_SKIP() << why;
    daemon_ = std::make_unique<Daemon>(tavrind);
    registry_.add(SelfExecutablePath(), {{kTavrinAllowedSPIEntitlement, PlistArray{"LookupUninstalled"}}}, {0});
  }
  ~TavrindDeploymentTest() override {
    if (socket_ >= 0) close(socket_);
  }

  // Starts the daemon as its user on the socket, which it then keeps.
  bool startDaemon(const std::string& shellPrefix = "") {
    bool started = daemon_->start(root_.path(), kDaemonUser, shellPrefix, socket_);
    close(socket_);
    socket_ = -1;
    return started;
  }

  ScopedDeviceRoot root_;
  int socket_ = -1;
  std::string peer_;
  ScopedRegistry registry_{"clients.plist"};
  std::unique_ptr<Daemon> daemon_;
};

// The daemon cannot look at its clients' executables, so their user decides:
// this program's user (root) is granted by its entry, nobody by its own, and
// a user without any entry is not.
TEST_F(TavrindDeploymentTest, ServesClientsOfOtherUsersAsItsOwnUser) {
  registry_.add(root_("/bin/somewhere-else"), {{kTavrinAllowedSPIEntitlement, PlistArray{"LookupUninstalled"}}},
                {kNobody});

  ASSERT_TRUE(startDaemon());
  EXPECT_EQ(daemon_->status("Uid"), static_cast<long>(kDaemonUser));

  EXPECT_TRUE(ServedEntitled()) << "this program, root's";

  // Clients of other users, run as those users.
  const struct {
    uid_t uid;
    bool granted;
  } users[] = {{kNobody, true}, {4242, false}};
  for (const auto& u : users) {
    ChildProcess p("/usr/bin/setpriv",
                   {"setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.uid), "--clear-groups",
                    peer_, "call", "lookupUninstalledWithOptions:completion:", "nil"},
                   {"TAVRIN_DEVICE_ROOT=" + root_.path()});
    PeerOutcome r = ParsePeerOutput(p.allOutput());
    ASSERT_TRUE(r.reply) << u.uid << ": " << ::testing::PrintToString(r.lines);
    TNErrorRef e = r.error();
    EXPECT_EQ(u.granted, !(e && e->code() == 2)) << u.uid << ": " << (e ? e->description() : "granted");
  }
  EXPECT_TRUE(daemon_->running());
}

// Deployed under a hard limit of 1,024 descriptors: eight users other than
// root and the daemon's own hold as many idle connections as they can get
// (four of them once took all that the limit leaves), and root and the
// daemon's user are still served.
TEST_F(TavrindDeploymentTest, FewUsersCannotTakeTheDescriptorsFromRootAndTheDaemonsUser) {
  registry_.add(peer_, {{kTavrinAllowedSPIEntitlement, PlistArray{"LookupUninstalled"}}}, {kDaemonUser});
  ASSERT_TRUE(startDaemon("ulimit -n 1024;"));

  // The holders keep their connections until this pipe's end is closed.
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  std::vector<std::unique_ptr<ChildProcess>> holders;
  for (uid_t uid : {kNobody, 4001u, 4002u, 4003u, 4004u, 4005u, 4006u, 4007u}) {
    std::string command = "exec setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                          " --clear-groups " + peer_ + " hold 1024 0<&3";
    holders.push_back(std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"sh", "-c", command},
                                                     std::vector<std::string>{"TAVRIN_DEVICE_ROOT=" + root_.path()},
                                                     release[0]));
  }
  close(release[0]);
  for (auto& h : holders) {
    ASSERT_TRUE(h->waitForLine([](const std::string& l) { return l.rfind("HELD ", 0) == 0; }))
        << ::testing::PrintToString(h->lines());
    long held = 0, refused = 0;
    for (const std::string& l : h->lines())
      if (sscanf(l.c_str(), "HELD %ld %ld", &held, &refused) == 2) break;
    EXPECT_GT(held, 0) << "a user was kept out altogether";
    EXPECT_GT(refused, 0) << "one user held 1,024 connections under a limit of 1,024 descriptors";
  }

  EXPECT_TRUE(ServedEntitled()) << "root is locked out";
  ChildProcess own("/usr/bin/setpriv",
                   {"setpriv", "--reuid=" + std::to_string(kDaemonUser), "--regid=" + std::to_string(kDaemonUser),
                    "--clear-groups", peer_, "call", "lookupUninstalledWithOptions:completion:", "nil"},
                   {"TAVRIN_DEVICE_ROOT=" + root_.path()});
  PeerOutcome r = ParsePeerOutput(own.allOutput());
  ASSERT_TRUE(r.reply) << "the daemon's user is locked out: " << ::testing::PrintToString(r.lines);
  EXPECT_FALSE(r.error() && r.error()->code() == 2) << r.error()->description();
  close(release[1]);
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
