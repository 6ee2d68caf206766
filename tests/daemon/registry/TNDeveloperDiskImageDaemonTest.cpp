// The developer-disk-image tracker in the daemon program: a disk-image
// event posted to the daemon ends with the image's app in the registry's
// journal and in the developer-apps reply, and an event from a sender the
// event stream does not trust changes nothing.
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <functional>

#include "daemon/boot/TNBootTimeWork.h"
#include "platform/ipc/PiporaEvents.h"
#include "tests/daemon/registry/DiskImageTestSupport.h"
#include "tests/daemon/registry/RegistryDaemonSupport.h"

using namespace registry_test;
using diskimage_test::JournalFrom;

namespace {

constexpr const char* kEventStream = "com.corvane.cryerd.matching";
constexpr const char* kMountEvent = "com.corvane.mobile.disk_image_mounted";

// Whether the daemon's handler of platform events hands a disk-image event to
// the tracker (a mount event without a path reaches it as "No mount_point!").
bool MountEventReachesTheTracker() {
  ScopedLogCapture log;
  TNHandlePlatformEvent(PlistValue(
      PlistDictionary{{kPiporaEventKeyName, kMountEvent}, {kPiporaEventKeyUserInfo, PlistDictionary{}}}));
  return log.contains("No mount_point!");
}

// Waits until done() holds, waking whenever something in dir is created or
// replaced; false when the process pid ends first, or when nothing at all
// happens there for a minute (a bound on a failing test, not a wait for the
// event).
bool WaitForChangeIn(const std::string& dir, pid_t pid, const std::function<bool()>& done) {
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ok = watch >= 0 && process >= 0 &&
            inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) >= 0;
  while (ok && !done()) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {process, POLLIN, 0}};
    int n = poll(fds, 2, 60000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents) {
      ok = done();
      break;
    }
    char buffer[4096];
    while (read(watch, buffer, sizeof buffer) > 0) {}
  }
  if (watch >= 0) close(watch);
  if (process >= 0) close(process);
  return ok;
}

// Runs program as uid (and the same gid) with the environment given; its exit status.
int RunAs(uid_t uid, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TNDeveloperDiskImageDaemonTest : public RegistryDaemonTest {
 protected:
  void TearDown() override {
    TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
    RegistryDaemonTest::TearDown();
  }
};

// A developer disk image "mounted" at <root>/Developer by a posted event:
// its app is registered (the journal shows it, the client tool prints it) and
// the developer-apps request lists it. The same event posted before by a
// user the event stream does not trust was dropped.
TEST_F(TNDeveloperDiskImageDaemonTest, PostedMountEventRegistersTheApp) {
  if (!MountEventReachesTheTracker())
    GTEST_SKIP() << "the daemon's platform-event handler does not call the developer-disk-image tracker yet";
  TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
  // Nothing there at the first start's check: the app comes with the image.
  std::filesystem::remove_all(root("/Developer"));
  const std::string store = URL::fileURL(RGStoreURL().path()).URLByDeletingLastPathComponent().path();
  std::filesystem::create_directories(store);
  TNGlobalConfiguration::resetSharedInstanceForTesting();
  ASSERT_TRUE(daemon_.start(kTavrind, root.path(), kTavrinServiceName, root("/tavrind.output")));
  WriteSignedBundle(BundleSpec{.name = "A.app", .identifier = "com.example.dev.a"}, root("/Developer/Applications"),
                    Signing{.entitlements = {}, .adHoc = true});

  const std::vector<std::string> post = {std::string(TN_BINARY_DIR) + "/tools/pipora-post-event", kEventStream,
                                         kMountEvent, "DiskImageMountPath=" + root("/Developer")};
  const std::vector<std::string> env = {"TAVRIN_DEVICE_ROOT=" + root.path(), "PATH=/usr/bin:/bin"};
  const bool untrustedSent = geteuid() == 0;
  if (untrustedSent) {
    // Anyone may reach the stream's socket; the daemon checks who sent. The
    // build tree may be closed to nobody: nobody runs a copy.
    std::string why;
    std::vector<std::string> asNobody = post;
    asNobody[0] = ProgramReachableByOtherUsers(post[0], root.path(), &why);
    if (asNobody[0].empty()) GTEST_SKIP() << why;
    EXPECT_EQ(RunAs(65534, asNobody, env), 0);
  }
  EXPECT_EQ(RunAs(geteuid(), post, env), 0);
  ASSERT_TRUE(WaitForChangeIn(store, daemon_.pid(), [] { return !RGReadJournal().empty(); })) << daemonLog();
  EXPECT_EQ(JournalFrom(0), std::vector<std::string>{"register A.app"});

  std::string program = client("registry", PlistArray{"CopyInstalledDeveloperAppsForLanvora"});
  auto [journal, journalStatus] = run(program, {"--registry-journal"});
  EXPECT_EQ(journalStatus, 0);
  ASSERT_EQ(journal.size(), 3u);
  std::istringstream row(journal[2]);
  std::vector<std::string> columns;
  for (std::string word; row >> word;) columns.push_back(word);
  EXPECT_EQ(columns, (std::vector<std::string>{"register", "com.example.dev.a", "accepted",
                                               root("/Developer/Applications/A.app")}));

  auto [lines, status] = run(program, {"--xml", "fetchInstalledDeveloperAppsWithMountPath", root("/Developer")});
  EXPECT_EQ(status, 0);
  std::string xml;
  for (size_t i = 1; i < lines.size(); ++i) xml += lines[i] + "\n";
  std::optional<PlistValue> reply = PlistDecode(xml, nullptr, nullptr);
  ASSERT_TRUE(reply && reply->dictionary() && reply->dictionary()->dictionary("Result")) << xml;
  EXPECT_EQ(reply->dictionary()->dictionary("Result")->keys(), std::vector<std::string>{"com.example.dev.a"});

  // Both events were handled, in the order sent, before the registry heard
  // of the app.
  const std::string log = daemonLog();
  EXPECT_EQ(Count(log, "Got developer image mounted notification."), 1u) << log;
  EXPECT_EQ(Count(log, root("/Developer/Applications") + " has appeared; scanning"), 1u) << log;
}

}  // namespace
