// The tavrind program run as the daemon's own user (uid and gid 33), started
// twice in one boot against a stand-in of the helper: the first start does
// the first-boot work and marks it done, the second only wipes the staging
// root; a first-boot mark that another user made is not trusted; and a
// helper that never answers does not keep the daemon from serving.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "daemon/boot/TNBootTimeWork.h"
#include "daemon/service/TavrinProtocol.h"
#include "library/base/TNErrors.h"
#include "platform/ipc/PiporaService.h"
#include "platform/sysversion/SystemVersion.h"
#include "tests/FileTestSupport.h"
#include "tests/ProcessSupport.h"
#include "tests/library/helperclient/HelperStandIn.h"
#include "tests/platform/PiporaTestSupport.h"

namespace {

const std::string kTavrind = std::string(TN_BINARY_DIR) + "/daemon/tavrind";
constexpr uid_t kDaemonUser = 33;

// One tavrind child as the daemon's user. This process (root) owns the
// service layer's runtime directory, which the daemon's user may not write
// to, so the listening socket is made here and handed over as the
// socket-activation descriptor 3; the daemon says it listens on descriptor 4.
class DaemonUserProcess {
 public:
  ~DaemonUserProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
  }

  // True once the daemon's listener is up; false when it died first.
  bool start(const std::string& program, const std::string& root, int listenFd, const std::string& outputPath,
             const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {"TAVRIN_DEVICE_ROOT=" + root,
                                    std::string("PIPORA_SERVICE_NAME=") + kTavrinServiceName,
                                    "PIPORA_READY_FD=4",
                                    "LISTEN_FDS=1",
                                    std::string("LISTEN_FDNAMES=") + kTavrinServiceName,
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Filled with the child's own id after the fork, where nothing may allocate.
    std::string listenPid = "LISTEN_PID=" + std::string(20, '\0');
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(listenPid.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int ready[2];
    if (out < 0 || pipe2(ready, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      char* digits = listenPid.data() + strlen("LISTEN_PID=");
      char reversed[20];
      int n = 0;
      for (pid_t p = getpid(); p > 0; p /= 10) reversed[n++] = static_cast<char>('0' + p % 10);
      for (int i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
      dup2(out, 1);
      dup2(out, 2);
      // dup2 clears close-on-exec on the copies.
      if (dup2(listenFd, 3) < 0 || dup2(ready[1], 4) < 0) _exit(126);
      if (setgroups(0, nullptr) != 0 || setgid(kDaemonUser) != 0 || setuid(kDaemonUser) != 0) _exit(126);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(out);
    close(ready[1]);
    if (pid_ < 0) {
      close(ready[0]);
      return false;
    }
    return WaitForReadyByte(ready[0]);
  }

  // Ends it and gives its exit status (-1 when a signal ended it).
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

class TavrindFirstBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running tavrind as the daemon's user needs root";
    ASSERT_EQ(access(kTavrind.c_str(), X_OK), 0) << kTavrind;
    // The daemon's user reaches its own directories through the root; its
    // home and the container manager's store are its own, as on a device.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    // The build tree may be closed to the daemon's user.
    std::string why;
    tavrind_ = ProgramReachableByOtherUsers(kTavrind, root_.path(), &why);
    if (tavrind_.empty()) GTEST_SKIP() << why;
    for (const char* dir : {"/private/var/tavrind", "/private/var/containers"}) {
      std::filesystem::create_directories(root_(dir));
      ASSERT_EQ(chown(root_(dir).c_str(), kDaemonUser, kDaemonUser), 0);
    }
    std::filesystem::create_directories(std::filesystem::path(SystemVersionPath()).parent_path());
    ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"BuildVersion", "22A100"}}), SystemVersionPath(),
                               PlistFormat::XML, nullptr));
    helperListener_ = ServeHelperStandIn(helper_);
    ASSERT_TRUE(helperListener_);
    TNErrorRef error;
    listenFd_ = PiporaListenForService(kTavrinServiceName, &listenLock_, &error);
    ASSERT_GE(listenFd_, 0) << error->description();
  }
  void TearDown() override {
    if (listenFd_ >= 0) close(listenFd_);
    if (listenLock_ >= 0) close(listenLock_);
    helperListener_.reset();
  }

  // One start and stop of the daemon; its output is kept per start.
  void startAndStop(const std::vector<std::string>& extraEnv = {}) {
    DaemonUserProcess daemon;
    std::string output = root_("/tavrind.output." + std::to_string(++starts_));
    ASSERT_TRUE(daemon.start(tavrind_, root_.path(), listenFd_, output, extraEnv)) << filetest::readFile(output);
    afterStart(daemon);
    EXPECT_EQ(daemon.stop(), 0);
  }
  virtual void afterStart(DaemonUserProcess&) {}

  std::string daemonLog() const {
    return filetest::readFile(root_("/private/var/tavrind/Library/Logs/Tavrin/tavrin.log"));
  }
  std::string output(int start) const { return filetest::readFile(root_("/tavrind.output." + std::to_string(start))); }
  static size_t count(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
  }
  // The daemon's data directory, where the first-boot mark of a device root
  // in a folder lives.
  std::string dataDirectory() const { return root_("/private/var/tavrind/Library/Tavrin"); }
  // The owner of the first-boot mark, or -1 when there is none.
  long semaphoreOwner() const {
    struct stat st {};
    if (lstat((dataDirectory() + "/" + kTNFirstBootSemaphoreName).c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_uid);
  }

  ScopedDeviceRoot root_;
  std::string tavrind_;
  std::shared_ptr<HelperStandIn> helper_ = std::make_shared<HelperStandIn>();
  std::shared_ptr<KEPiporaListener> helperListener_;
  int listenFd_ = -1;
  int listenLock_ = -1;
  int starts_ = 0;
};

// The second start in one boot wipes the staging root again but neither
// migrates old content, nor compares builds, nor migrates system-app data:
// the daemon's user finds its own mark.
TEST_F(TavrindFirstBootTest, SecondStartInOneBootSkipsTheFirstBootWork) {
  startAndStop();
  EXPECT_EQ(helper_->wipeCalls.load(), 1);
  EXPECT_EQ(helper_->mobileContentCalls.load(), 1);
  EXPECT_EQ(helper_->systemAppDataCalls.load(), 1);
  EXPECT_EQ(semaphoreOwner(), static_cast<long>(kDaemonUser));
  EXPECT_TRUE(filetest::exists(root_("/private/var/tavrind/Library/Tavrin/LastBuildInfo.plist")));

  startAndStop();
  EXPECT_EQ(helper_->wipeCalls.load(), 2);
  EXPECT_EQ(helper_->mobileContentCalls.load(), 1);
  EXPECT_EQ(helper_->systemAppDataCalls.load(), 1);
  EXPECT_EQ(count(daemonLog(), "Reboot detected"), 1u) << daemonLog();
}

// A mark of that name made first by another user (here root), even one that
// names this boot, does not count: the first-boot work runs, the daemon's own
// mark cannot be made in its place, and so every start of this boot runs the
// work again.
TEST_F(TavrindFirstBootTest, SemaphoreOfAnotherUserIsNotTrusted) {
  for (const std::string& dir : {root_("/private/var/tavrind/Library"), dataDirectory()}) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chown(dir.c_str(), kDaemonUser, kDaemonUser), 0);
  }
  filetest::writeFile(dataDirectory() + "/" + kTNFirstBootSemaphoreName,
                      filetest::readFile("/proc/sys/kernel/random/boot_id"));
  ASSERT_EQ(semaphoreOwner(), 0);

  startAndStop();
  startAndStop();
  EXPECT_EQ(helper_->mobileContentCalls.load(), 2);
  // The build was recorded by the first start: the second sees no update.
  EXPECT_EQ(helper_->systemAppDataCalls.load(), 1);
  EXPECT_EQ(count(daemonLog(), "Reboot detected"), 2u) << daemonLog();
  EXPECT_EQ(count(daemonLog(), "Failed to create semaphore tavrind.firstboot_check: File exists"), 2u) << daemonLog();
  EXPECT_NE(output(1).find("Semaphore tavrind.firstboot_check belongs to uid 0, not to this daemon"),
            std::string::npos)
      << output(1);
  EXPECT_EQ(semaphoreOwner(), 0);
}

// A helper that takes each start-up call and never answers: past the time
// limit each call is given up with its error logged, the listener starts and
// a request is answered. The unfinished update work leaves the boot unmarked.
class TavrindHelperNeverAnswersTest : public TavrindFirstBootTest {
 protected:
  void afterStart(DaemonUserProcess&) override {
    TNErrorRef error;
    auto connection = KEPiporaConnection::initWithServiceName(kTavrinServiceName, &error);
    ASSERT_TRUE(connection) << error->description();
    connection->setRemoteObjectInterface(TavrinProtocol::table().interface());
    connection->resume();
    TNErrorRef reply;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler([&](TNErrorRef e) { reply = e; });
    PiporaCall<&TavrinProtocol::lookupUninstalledWithOptions>(
        *proxy, PiporaValue(PlistDictionary{}), [&](PlistValue, TNErrorRef e) { reply = e; });
    EXPECT_THAT(reply, HasUserInfoString("LegacyErrorString", "NotEntitled"));
    connection->invalidate();
  }
};

TEST_F(TavrindHelperNeverAnswersTest, DaemonServesAnyway) {
  helper_->neverAnswer = true;
  ASSERT_NO_FATAL_FAILURE(startAndStop({"TAVRIN_STARTUP_HELPER_TIME_LIMIT_MS=100"}));
  ASSERT_TRUE(helper_->waitForHeld(3)) << "the daemon did not make its three start-up calls";
  std::string text = output(1) + daemonLog();
  for (const char* line : {"Error migrating the library directory for tavrind: ",
                           "Failed to remove staging directory at ",
                           "Failed migrating old system app containers in the helper service: "})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  for (const char* operation : {"migrateMobileContentWithError:", "wipeStagingRootWithError:",
                                "migrateSystemAppDataWithError:"})
    EXPECT_NE(text.find(std::string("did not answer ") + operation + " within 100 ms"), std::string::npos) << operation;
  EXPECT_EQ(semaphoreOwner(), -1);
}

}  // namespace
