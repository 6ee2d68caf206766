// The container manager stand-in: lookups and their error codes, temporary
// containers and their owners, replace (also when it stops half-way, in this
// process or in a second one), deletion on the manager's thread, info values,
// structure, identity, usage and wiping, the code-signing cache and who may
// write it, a walk's scope that holds the store lock once, data protection
// while locked, and group containers.
#include "platform/holdara/Holdara.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/dataprotection/DataProtection.h"
#include "platform/holdara/HDMStore.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/plist/PlistSerialization.h"
#include "tests/TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct ToolResult {
  int status = -1;
  std::string out;
};

// Runs tn-holdara over the current device root; `input` (when not null)
// receives the write end of its standard input so the caller decides when
// the child may go on.
ToolResult runTool(const std::vector<std::string>& args, int* input = nullptr, pid_t* pidOut = nullptr) {
  std::string tool = std::string(TN_BINARY_DIR) + "/tools/tn-holdara";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "TAVRIN_DEVICE_ROOT=", 19) != 0) env.push_back(*e);
  env.push_back("TAVRIN_DEVICE_ROOT=" + TNDeviceRoot());
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {tool};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2], inPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(inPipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, inPipe[1]);
  pid_t pid;
  ToolResult result;
  int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(inPipe[0]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << tool;
    close(outPipe[0]);
    close(inPipe[1]);
    return result;
  }
  if (input) {
    // The caller reads the first line now and reaps the child later.
    *input = inPipe[1];
    *pidOut = pid;
    char c;
    while (read(outPipe[0], &c, 1) == 1 && c != '\n') result.out += c;
    close(outPipe[0]);
    return result;
  }
  close(inPipe[1]);
  char buffer[512];
  ssize_t n;
  while ((n = read(outPipe[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
  close(outPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

int reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The container directories (live area, temporary area) of a class.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name[0] != '.') out.push_back(name);
  }
  return out;
}

// Waits on a completion's call, not on time.
struct CompletionProbe {
  std::mutex m;
  std::condition_variable cv;
  bool called = false;
  TNErrorRef error;
  std::thread::id thread;
  HDMCompletion callback() {
    return [this](TNErrorRef e) {
      std::lock_guard<std::mutex> lock(m);
      called = true;
      error = e;
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return called; });
  }
};

class HoldaraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = HDMContainerManager::defaultManager();
  }
  void TearDown() override {
    manager->setTestHook(nullptr);
    manager->setDeviceLockedForTesting(false);
    manager->waitForPendingWorkForTesting();
  }

  std::shared_ptr<HDMContainer> makeLive(HDMContainerClass cls, const std::string& identifier) {
    TNErrorRef error;
    auto existing = HDMContainerWithIdentifier(cls, identifier, false, nullptr, &error);
    auto staged = manager->temporaryContainerWithContentClass(cls, identifier, nullptr, &error);
    EXPECT_TRUE(staged) << error->description();
    if (!staged) return nullptr;
    EXPECT_TRUE(manager->replaceContainer(existing, staged, &error, nullptr)) << error->description();
    return staged;
  }

  ScopedDeviceRoot root;
  std::shared_ptr<HDMContainerManager> manager;  // The container manager lets only the daemon's user (here: this process) write.
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
};

// A missing container is 21, a missing value 24, a bad class or identifier 11.
TEST_F(HoldaraTest, LookupErrorCodes) {
  TNErrorRef error;
  EXPECT_FALSE(HDMAppContainer::containerWithIdentifier("com.x.none", &error));
  EXPECT_THAT(error, HasDomainAndCode(HDMErrorDomain, kHDMErrorNoSuchContainer));
  bool existed = true;
  error = nullptr;
  EXPECT_FALSE(HDMAppDataContainer::containerWithIdentifier("com.x.none", false, &existed, &error));
  EXPECT_THAT(error, HasCode(kHDMErrorNoSuchContainer));

  auto live = makeLive(kHDMAppDataClass, "com.x.app");
  ASSERT_TRUE(live);
  error = nullptr;
  EXPECT_FALSE(live->infoValueForKey("absent", &error));
  EXPECT_THAT(error, HasDomainAndCode(HDMErrorDomain, kHDMErrorNoSuchInfoValue));

  for (HDMContainerClass bad : {0L, 9L, -1L}) {
    error = nullptr;
    EXPECT_FALSE(HDMContainerWithIdentifier(bad, "com.x.app", false, nullptr, &error));
    EXPECT_THAT(error, HasCode(kHDMErrorInvalidArgument)) << bad;
    error = nullptr;
    EXPECT_FALSE(manager->temporaryContainerWithContentClass(bad, "com.x.app", nullptr, &error));
    EXPECT_THAT(error, HasCode(kHDMErrorInvalidArgument)) << bad;
    error = nullptr;
    EXPECT_FALSE(manager->containersWithClass(bad, &error));
    EXPECT_THAT(error, HasCode(kHDMErrorInvalidArgument)) << bad;
  }
  // The kinds of data classes are data containers, the others are not.
  EXPECT_TRUE(std::dynamic_pointer_cast<HDMDataContainer>(live));
  auto bundle = makeLive(kHDMAppBundleClass, "com.x.app");
  EXPECT_FALSE(std::dynamic_pointer_cast<HDMDataContainer>(bundle));
  EXPECT_TRUE(std::dynamic_pointer_cast<HDMAppContainer>(bundle));
}

// Untrusted identifiers never become path parts; unusable ones are refused.
TEST_F(HoldaraTest, IdentifiersAreStoredNotWalked) {
  const std::vector<std::string> hostile = {"../../x", "a/b", "/etc/passwd", "..", ".", "-rf", "with\nnewline",
                                            "\xc3\xbcnicode", std::string(1024, 'a')};
  std::string classDir = hdm::classDirectory(kHDMAppDataClass);
  for (const std::string& identifier : hostile) {
    auto c = makeLive(kHDMAppDataClass, identifier);
    ASSERT_TRUE(c) << identifier;
    EXPECT_EQ(fs::path(c->url().path()).parent_path().string(), classDir) << identifier;
    EXPECT_EQ(c->url().lastPathComponent(), c->containerID());
    TNErrorRef error;
    auto found = HDMAppDataContainer::containerWithIdentifier(identifier, &error);
    ASSERT_TRUE(found) << error->description();
    EXPECT_EQ(found->identifier(), identifier);
    EXPECT_EQ(found->url(), c->url());
  }
  auto all = manager->containersWithClass(kHDMAppDataClass, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), hostile.size());
  // Nothing appeared outside the store.
  EXPECT_FALSE(fs::exists(root.path() + "/private/var/x"));
  EXPECT_FALSE(fs::exists(root.path() + "/private/var/containers/x"));
  EXPECT_FALSE(fs::exists(root.path() + "/private/var/containers/Data/x"));

  const std::vector<std::string> refused = {"", std::string("a\0b", 3), "\xff\xfe", "\xc0\xaf",
                                            "\xed\xa0\x80", std::string(1025, 'a')};
  for (const std::string& identifier : refused) {
    TNErrorRef error;
    EXPECT_FALSE(manager->temporaryContainerWithContentClass(kHDMAppDataClass, identifier, nullptr, &error));
    EXPECT_THAT(error, HasCode(kHDMErrorInvalidArgument));
    error = nullptr;
    EXPECT_FALSE(HDMAppDataContainer::containerWithIdentifier(identifier, &error));
    EXPECT_THAT(error, HasCode(kHDMErrorInvalidArgument));
  }
}

// A temporary container is invisible to lookups until it is made live; one
// left over is handed out again with existed YES.
TEST_F(HoldaraTest, TemporaryContainers) {
  bool existed = true;
  TNErrorRef error;
  auto temp = manager->temporaryContainerWithContentClass(kHDMAppBundleClass, "com.x.t", &existed, &error);
  ASSERT_TRUE(temp);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(temp->isTemporary());
  EXPECT_TRUE(fs::is_directory(temp->url().path()));
  EXPECT_FALSE(HDMAppContainer::containerWithIdentifier("com.x.t", &error));
  EXPECT_THAT(error, HasCode(kHDMErrorNoSuchContainer));

  auto again = manager->temporaryContainerWithContentClass(kHDMAppBundleClass, "com.x.t", &existed, &error);
  ASSERT_TRUE(again);
  EXPECT_TRUE(existed);
  EXPECT_EQ(again->containerID(), temp->containerID());
  // Another class or identifier is a different container.
  auto other = manager->temporaryContainerWithContentClass(kHDMAppDataClass, "com.x.t", &existed, &error);
  ASSERT_TRUE(other);
  EXPECT_FALSE(existed);

  // Values set while staged stay once live.
  ASSERT_TRUE(temp->setInfoValue(PlistValue("v"), "k", &error));
  std::string stagedPath = temp->url().path();
  ASSERT_TRUE(manager->replaceContainer(nullptr, temp, &error, nullptr));
  EXPECT_FALSE(temp->isTemporary());
  EXPECT_NE(temp->url().path(), stagedPath);
  EXPECT_FALSE(fs::exists(stagedPath));
  auto live = HDMAppContainer::containerWithIdentifier("com.x.t", &error);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live->infoValueForKey("k", &error), PlistValue("v"));
  EXPECT_EQ(live->info(), (PlistDictionary{{"k", "v"}}));
  // The other handle of the same staged container now finds it live.
  EXPECT_EQ(*again->infoValueForKey("k", &error), PlistValue("v"));
  // Removing a value; removing an absent one succeeds too.
  ASSERT_TRUE(live->setInfoValue(PlistValue(), "k", &error));
  ASSERT_TRUE(live->setInfoValue(PlistValue(), "k", &error));
  EXPECT_FALSE(live->infoValueForKey("k", &error));
  EXPECT_THAT(error, HasCode(kHDMErrorNoSuchInfoValue));
}

// Replace needs a temporary container, and the live one of its key or nil
// exactly when there is none; each refusal changes nothing.
TEST_F(HoldaraTest, ReplaceRefusals) {
  TNErrorRef error;
  auto first = makeLive(kHDMAppBundleClass, "com.x.r");
  auto staged = manager->temporaryContainerWithContentClass(kHDMAppBundleClass, "com.x.r", nullptr, &error);
  ASSERT_TRUE(first && staged);
  EXPECT_FALSE(manager->replaceContainer(nullptr, staged, &error, nullptr));
  EXPECT_THAT(error, HasCode(kHDMErrorAlreadyExists));
  EXPECT_FALSE(manager->replaceContainer(staged, first, &error, nullptr));
  EXPECT_THAT(error, HasCode(kHDMErrorWrongState));
  auto otherKey = makeLive(kHDMAppBundleClass, "com.x.other");
  EXPECT_FALSE(manager->replaceContainer(otherKey, staged, &error, nullptr));
  EXPECT_THAT(error, HasCode(kHDMErrorWrongState));
  EXPECT_FALSE(manager->replaceContainer(nullptr, nullptr, &error, nullptr));
  EXPECT_THAT(error, HasCode(kHDMErrorInvalidArgument));
  EXPECT_TRUE(staged->isTemporary());
  auto live = HDMAppContainer::containerWithIdentifier("com.x.r", &error);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->containerID(), first->containerID());
  // A replaced container can no longer be replaced.
  ASSERT_TRUE(manager->replaceContainer(first, staged, &error, nullptr));
  auto third = manager->temporaryContainerWithContentClass(kHDMAppBundleClass, "com.x.r", nullptr, &error);
  EXPECT_FALSE(manager->replaceContainer(first, third, &error, nullptr));
  EXPECT_THAT(error, HasCode(kHDMErrorNoSuchContainer));
}

// Whatever step of a replace fails, exactly one container is live for the
// key: the old one before the switch, the new one after it.
TEST_F(HoldaraTest, ReplaceFailingHalfWayKeepsOneLive) {
  struct Case {
    HDMStep step;
    bool newIsLive;
  };
  for (Case c : {Case{HDMStep::ReplaceMoveIntoPlace, false}, Case{HDMStep::ReplacePublish, false},
                 Case{HDMStep::ReplaceRetireOld, true}, Case{HDMStep::RemoveFiles, true}}) {
    SCOPED_TRACE(HDMStepName(c.step));
    std::string identifier = std::string("com.x.half.") + HDMStepName(c.step);
    auto old = makeLive(kHDMAppBundleClass, identifier);
    ASSERT_TRUE(old);
    TNErrorRef error;
    auto staged = manager->temporaryContainerWithContentClass(kHDMAppBundleClass, identifier, nullptr, &error);
    ASSERT_TRUE(staged);
    manager->failStepForTesting(c.step);
    CompletionProbe probe;
    bool ok = manager->replaceContainer(old, staged, &error, probe.callback());
    EXPECT_EQ(ok, c.newIsLive);
    if (ok) {
      probe.wait();
      EXPECT_THAT(probe.error, HasCode(kHDMErrorFileSystem));  // the old one's removal failed
    } else {
      EXPECT_THAT(error, HasCode(kHDMErrorFileSystem));
      EXPECT_TRUE(staged->isTemporary());
      EXPECT_TRUE(fs::is_directory(staged->url().path()));
    }
    manager->setTestHook(nullptr);
    manager->waitForPendingWorkForTesting();
    auto live = HDMAppContainer::containerWithIdentifier(identifier, &error);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->containerID(), c.newIsLive ? staged->containerID() : old->containerID());
    auto all = manager->containersWithClass(kHDMAppBundleClass, nullptr);
    ASSERT_TRUE(all);
    size_t withKey = 0;
    for (const auto& each : *all) withKey += each->identifier() == identifier;
    EXPECT_EQ(withKey, 1u);
  }
  // The sweep in the listing removed the directories nothing names.
  auto all = manager->containersWithClass(kHDMAppBundleClass, nullptr);
  EXPECT_EQ(entries(hdm::classDirectory(kHDMAppBundleClass)).size(), all->size());
}

// Threads replacing and listing at once, each on its own identifier (one
// identifier has one temporary container at a time), lose no update and
// leave no stray directories.
TEST_F(HoldaraTest, ConcurrentReplacesKeepOneLiveEach) {
  constexpr int kThreads = 8, kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string identifier = "com.x.race." + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        TNErrorRef error;
        auto existing = HDMAppDataContainer::containerWithIdentifier(identifier, &error);
        auto staged = manager->temporaryContainerWithContentClass(kHDMAppDataClass, identifier, nullptr, &error);
        if (!staged || !manager->replaceContainer(existing, staged, &error, nullptr)) ++failures;
        if (!manager->containersWithClass(kHDMAppDataClass, &error)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(failures.load(), 0);
  auto all = manager->containersWithClass(kHDMAppDataClass, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(entries(hdm::classDirectory(kHDMAppDataClass)).size(), static_cast<size_t>(kThreads));
  EXPECT_TRUE(entries(hdm::trashDirectory(kHDMAppDataClass)).empty());
  EXPECT_TRUE(entries(hdm::temporaryDirectory(kHDMAppDataClass)).empty());
}

// Writers that prepare their new file outside the exclusive lock lose no
// other writer's change: values set at once on one live container by many
// threads, and code-signing records of many identifiers written at once, are
// all there afterwards; and a made-live container's metadata, written
// without a flush while it was temporary, is the one it was given.
TEST_F(HoldaraTest, ConcurrentWritersLoseNoChange) {
  constexpr int kThreads = 8, kRounds = 6;
  auto shared = makeLive(kHDMAppDataClass, "com.x.values");
  ASSERT_TRUE(shared);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TNErrorRef error;
      auto mine = HDMAppDataContainer::containerWithIdentifier("com.x.values", &error);
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
        if (!mine || !mine->setInfoValue(PlistValue(static_cast<long long>(i)), key, &error)) ++failures;
        std::string identifier = "com.x.cs" + std::to_string(t) + "." + std::to_string(i);
        if (container_set_code_signing_info_for_identifier(identifier.c_str(),
                                                           PlistValue(PlistDictionary{{"t", t}}), PlistValue()) != 1u)
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  TNErrorRef error;
  auto reread = HDMAppDataContainer::containerWithIdentifier("com.x.values", &error);
  ASSERT_TRUE(reread);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
      EXPECT_TRUE(reread->infoValueForKey(key, nullptr)) << key;
      std::string identifier = "com.x.cs" + std::to_string(t) + "." + std::to_string(i);
      uint64_t status = 0;
      EXPECT_TRUE(container_copy_code_signing_info_for_identifier(identifier.c_str(), &status)) << identifier;
    }
  }
  // No prepared file is left beside the files it would have replaced.
  std::vector<std::string> stateFiles;
  for (const auto& e : fs::directory_iterator(hdm::stateDirectory())) stateFiles.push_back(e.path().filename());
  for (const std::string& name : stateFiles) EXPECT_NE(name[0], '.') << name;
  std::string path;
  ASSERT_TRUE(HDMContainerAccess::locate(*reread, &path, &error));
  for (const auto& e : fs::directory_iterator(path)) EXPECT_EQ(e.path().filename().string().find(".holdara-metadata.plist."), std::string::npos);
}

// One process makes a container live; another sees it and its values, and
// replaces it.
TEST_F(HoldaraTest, TwoProcessesShareTheStore) {
  ToolResult made = runTool({"make-live", "2", "com.x.shared"});
  ASSERT_EQ(made.status, 0);
  TNErrorRef error;
  auto seen = HDMAppDataContainer::containerWithIdentifier("com.x.shared", &error);
  ASSERT_TRUE(seen) << error->description();
  EXPECT_EQ(seen->url().path(), made.out);
  ASSERT_EQ(runTool({"set-info", "2", "com.x.shared", "key", "from-child"}).status, 0);
  EXPECT_EQ(*seen->infoValueForKey("key", &error), PlistValue("from-child"));

  ASSERT_TRUE(seen->setInfoValue(PlistValue("parent"), "mine", &error));
  ToolResult lookedUp = runTool({"lookup", "2", "com.x.shared"});
  EXPECT_EQ(lookedUp.status, 0);
  EXPECT_EQ(lookedUp.out, seen->url().path());

  ToolResult replaced = runTool({"make-live", "2", "com.x.shared"});
  ASSERT_EQ(replaced.status, 0);
  EXPECT_NE(replaced.out, made.out);
  EXPECT_FALSE(fs::exists(made.out));  // the replaced one's files are gone
  auto now = HDMAppDataContainer::containerWithIdentifier("com.x.shared", &error);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->url().path(), replaced.out);
  // The old handle notices that its container is gone.
  EXPECT_FALSE(seen->infoValueForKey("mine", &error));
  EXPECT_THAT(error, HasCode(kHDMErrorNoSuchContainer));
  EXPECT_EQ(runTool({"lookup", "2", "com.x.nothing"}).status, 2);
}

// The tool's place command puts a copy of a directory, links kept as links,
// into a new live container in place of the live one.
TEST_F(HoldaraTest, ToolPlacesADirectory) {
  std::string source = TNDevicePath("/staged/Sample.app");
  fs::create_directories(source);
  std::ofstream(source + "/Info.plist") << "info";
  fs::create_symlink("Info.plist", source + "/Link");
  ToolResult first = runTool({"place", "1", "com.x.sample", source});
  ASSERT_EQ(first.status, 0);
  ToolResult second = runTool({"place", "1", "com.x.sample", source});
  ASSERT_EQ(second.status, 0);
  EXPECT_FALSE(fs::exists(first.out));
  TNErrorRef error;
  auto live = HDMAppContainer::containerWithIdentifier("com.x.sample", &error);
  ASSERT_TRUE(live) << error->description();
  EXPECT_EQ(live->url().path(), second.out);
  EXPECT_TRUE(fs::is_regular_file(second.out + "/Sample.app/Info.plist"));
  EXPECT_TRUE(fs::is_symlink(second.out + "/Sample.app/Link"));
  EXPECT_EQ(runTool({"place", "1", "com.x.other", TNDevicePath("/staged/none")}).status, 1);
  EXPECT_THAT(HDMAppContainer::containerWithIdentifier("com.x.other", &error), ::testing::IsNull());
}

// A second process that stops dead at any step of a replace leaves exactly
// one live container, and its leftovers are swept.
TEST_F(HoldaraTest, ProcessStoppingMidReplaceKeepsOneLive) {
  struct Case {
    const char* step;
    bool newIsLive;
  };
  for (Case c : {Case{"CreateTemporary", false}, Case{"ReplaceMoveIntoPlace", false},
                 Case{"ReplacePublish", false}, Case{"ReplaceRetireOld", true}, Case{"RemoveFiles", true}}) {
    SCOPED_TRACE(c.step);
    std::string identifier = std::string("com.x.crash.") + c.step;
    auto old = makeLive(kHDMAppBundleClass, identifier);
    ASSERT_TRUE(old);
    ToolResult r = runTool({"make-live", "1", identifier, "--crash-at", c.step});
    EXPECT_EQ(r.status, 70);
    TNErrorRef error;
    auto live = HDMAppContainer::containerWithIdentifier(identifier, &error);
    ASSERT_TRUE(live) << error->description();
    EXPECT_EQ(live->containerID() == old->containerID(), !c.newIsLive);
    EXPECT_TRUE(fs::is_directory(live->url().path()));
  }
  auto all = manager->containersWithClass(kHDMAppBundleClass, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(entries(hdm::classDirectory(kHDMAppBundleClass)).size(), 5u);
  EXPECT_TRUE(entries(hdm::temporaryDirectory(kHDMAppBundleClass)).empty());
  EXPECT_TRUE(entries(hdm::trashDirectory(kHDMAppBundleClass)).empty());
}

// A process that stops between moving a live container and recording its new
// name loses nothing: the container is still found, content and values kept,
// and the next sweep mends the record.
TEST_F(HoldaraTest, ProcessStoppingMidRegenerationKeepsTheContainer) {
  auto c = makeLive(kHDMAppDataClass, "com.x.regen");
  ASSERT_TRUE(c);
  TNErrorRef error;
  ASSERT_TRUE(c->setInfoValue(PlistValue("kept"), "k", &error));
  std::ofstream(c->url().path() + "/Documents/data") << "user data";
  ToolResult r = runTool({"regenerate", "2", "com.x.regen", "--crash-at", "RegeneratePublish"});
  EXPECT_EQ(r.status, 70);
  EXPECT_FALSE(fs::exists(c->url().path()));  // moved, record not yet rewritten

  auto found = HDMAppDataContainer::containerWithIdentifier("com.x.regen", &error);
  ASSERT_TRUE(found) << error->description();
  EXPECT_EQ(found->containerID(), c->containerID());
  EXPECT_TRUE(fs::exists(found->url().path() + "/Documents/data"));
  EXPECT_EQ(*found->infoValueForKey("k", &error), PlistValue("kept"));
  ASSERT_TRUE(manager->containersWithClass(kHDMAppDataClass, nullptr));
  hdm::Pointer p;
  ASSERT_TRUE(hdm::readPointer(kHDMAppDataClass, "com.x.regen", &p, &error));
  EXPECT_EQ(p.directory, found->url().lastPathComponent());
  EXPECT_EQ(entries(hdm::classDirectory(kHDMAppDataClass)).size(), 1u);
  // The old handle follows the move too.
  EXPECT_EQ(*c->infoValueForKey("k", &error), PlistValue("kept"));
  EXPECT_EQ(c->url(), found->url());
}

// A temporary container lasts while its owning process lives and is gone
// once that process is.
TEST_F(HoldaraTest, TemporaryContainerGoesWithItsOwner) {
  int input = -1;
  pid_t pid = 0;
  ToolResult held = runTool({"hold-temp", "4", "com.x.held"}, &input, &pid);
  ASSERT_FALSE(held.out.empty());
  EXPECT_TRUE(fs::is_directory(held.out));
  // A sweep while the owner lives keeps it.
  ASSERT_TRUE(manager->containersWithClass(kHDMExtaraPluginDataClass, nullptr));
  TNErrorRef error;
  ASSERT_TRUE(manager->temporaryContainerWithContentClass(kHDMExtaraPluginDataClass, "com.x.unrelated", nullptr, &error));
  EXPECT_TRUE(fs::is_directory(held.out));
  close(input);
  EXPECT_EQ(reap(pid), 0);
  bool existed = true;
  auto fresh = manager->temporaryContainerWithContentClass(kHDMExtaraPluginDataClass, "com.x.held", &existed, &error);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(fs::exists(held.out));

  ToolResult exited = runTool({"create-temp", "7", "group.x"});
  ASSERT_EQ(exited.status, 0);
  ASSERT_TRUE(manager->containersWithClass(kHDMSharedDataClass, nullptr));
  EXPECT_FALSE(fs::exists(exited.out));
}

// Deleting and destroying end a container at once and remove its files
// later, reporting on the manager's own thread.
TEST_F(HoldaraTest, DeleteAndDestroy) {
  auto a = makeLive(kHDMAppDataClass, "com.x.a");
  auto b = makeLive(kHDMAppDataClass, "com.x.b");
  TNErrorRef error;
  auto temp = manager->temporaryContainerWithContentClass(kHDMAppDataClass, "com.x.c", nullptr, &error);
  ASSERT_TRUE(a && b && temp);
  std::string aPath = a->url().path(), tempPath = temp->url().path();

  std::mutex gate;
  gate.lock();  // holds the manager's thread until the checks below ran
  manager->schedule([&gate] { std::lock_guard<std::mutex> wait(gate); });
  CompletionProbe probe;
  manager->deleteContainers({a, temp, nullptr}, probe.callback());
  EXPECT_FALSE(HDMAppDataContainer::containerWithIdentifier("com.x.a", &error));
  EXPECT_THAT(error, HasCode(kHDMErrorNoSuchContainer));
  EXPECT_FALSE(probe.called);
  gate.unlock();
  probe.wait();
  EXPECT_EQ(probe.error, nullptr);
  EXPECT_NE(probe.thread, std::this_thread::get_id());
  EXPECT_FALSE(fs::exists(aPath));
  EXPECT_FALSE(fs::exists(tempPath));

  CompletionProbe destroyed;
  b->destroyContainerWithCompletion(destroyed.callback());
  destroyed.wait();
  EXPECT_EQ(destroyed.error, nullptr);
  EXPECT_FALSE(HDMAppDataContainer::containerWithIdentifier("com.x.b", &error));
  // Destroying what is gone reports 21.
  CompletionProbe twice;
  b->destroyContainerWithCompletion(twice.callback());
  twice.wait();
  EXPECT_THAT(twice.error, HasCode(kHDMErrorNoSuchContainer));
}

// Default structure, regenerated identity, disk usage and wiping.
TEST_F(HoldaraTest, StructureIdentityUsageAndWipe) {
  auto c = makeLive(kHDMAppDataClass, "com.x.data");
  ASSERT_TRUE(c);
  std::string path = c->url().path();
  for (const char* sub : {"Documents", "Library", "Library/Caches", "Library/Preferences", "tmp"})
    EXPECT_TRUE(fs::is_directory(path + "/" + sub)) << sub;
  auto group = makeLive(kHDMSharedDataClass, "group.x");
  EXPECT_FALSE(fs::exists(group->url().path() + "/Documents"));
  EXPECT_TRUE(fs::is_directory(group->url().path() + "/Library/Caches"));
  EXPECT_TRUE(entries(makeLive(kHDMAppBundleClass, "com.x.data")->url().path()).empty());

  fs::remove_all(path + "/Library");
  TNErrorRef error;
  ASSERT_TRUE(c->recreateDefaultStructureWithError(&error));
  EXPECT_TRUE(fs::is_directory(path + "/Library/Preferences"));

  // A link planted by the app does not send the structure elsewhere.
  std::string outside = root.path() + "/outside";
  fs::create_directory(outside);
  fs::remove_all(path + "/Library");
  fs::create_directory_symlink(outside, path + "/Library");
  EXPECT_FALSE(c->recreateDefaultStructureWithError(&error));
  EXPECT_THAT(error, HasCode(kHDMErrorFileSystem));
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove(path + "/Library");
  ASSERT_TRUE(c->recreateDefaultStructureWithError(&error));
  // Nor does a link or a file in the place of a last directory pass.
  for (const char* leaf : {"tmp", "Library/Caches"}) {
    fs::remove_all(path + "/" + leaf);
    fs::create_directory_symlink(outside, path + "/" + leaf);
    EXPECT_FALSE(c->recreateDefaultStructureWithError(&error)) << leaf;
    EXPECT_THAT(error, HasCode(kHDMErrorFileSystem));
    fs::remove(path + "/" + leaf);
    std::ofstream(path + "/" + leaf) << "x";
    EXPECT_FALSE(c->recreateDefaultStructureWithError(&error)) << leaf;
    fs::remove(path + "/" + leaf);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  ASSERT_TRUE(c->recreateDefaultStructureWithError(&error));
  EXPECT_TRUE(fs::is_directory(path + "/Library/Caches"));

  std::ofstream(path + "/Documents/file").write(std::string(64 * 1024, 'x').data(), 64 * 1024);
  fs::create_hard_link(path + "/Documents/file", path + "/Documents/link");
  // Deeper levels count; a link to a directory elsewhere does not lead there.
  std::ofstream(path + "/Library/Caches/deep").write(std::string(64 * 1024, 'y').data(), 64 * 1024);
  std::ofstream(outside + "/big").write(std::string(256 * 1024, 'z').data(), 256 * 1024);
  fs::create_directory_symlink(outside, path + "/Library/out");
  uint64_t usage = c->diskUsageWithError(&error);
  EXPECT_GE(usage, 2u * 64 * 1024);
  EXPECT_LT(usage, 3u * 64 * 1024);  // the hard link counts once
  fs::remove(path + "/Library/out");
  fs::remove(path + "/Library/Caches/deep");

  ASSERT_TRUE(c->setInfoValue(PlistValue(7), "kept", &error));
  ASSERT_TRUE(c->regenerateDirectoryUUIDWithError(&error));
  std::string moved = c->url().path();
  EXPECT_NE(moved, path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(moved + "/Documents/file"));
  auto found = HDMAppDataContainer::containerWithIdentifier("com.x.data", &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url().path(), moved);
  EXPECT_EQ(found->containerID(), c->containerID());

  manager->failStepForTesting(HDMStep::RegeneratePublish);
  EXPECT_FALSE(c->regenerateDirectoryUUIDWithError(&error));
  manager->setTestHook(nullptr);
  EXPECT_EQ(HDMAppDataContainer::containerWithIdentifier("com.x.data", &error)->url().path(), moved);

  ASSERT_TRUE(c->wipeAllMyContainerContent(&error));
  EXPECT_FALSE(fs::exists(moved + "/Documents/file"));
  EXPECT_TRUE(fs::is_directory(moved + "/tmp"));
  EXPECT_EQ(*c->infoValueForKey("kept", &error), PlistValue(7));
  auto bundle = HDMAppContainer::containerWithIdentifier("com.x.data", &error);
  EXPECT_FALSE(bundle->wipeAllMyContainerContent(&error));
  EXPECT_THAT(error, HasCode(kHDMErrorWrongState));

  // Each injected failure is reported as such.
  manager->failStepForTesting(HDMStep::DiskUsage);
  EXPECT_EQ(c->diskUsageWithError(&error), 0u);
  EXPECT_THAT(error, HasCode(kHDMErrorFileSystem));
}

// The code-signing cache keeps records across processes' lives, answers 21
// for none, and takes writes only from root and the daemon's user.
TEST_F(HoldaraTest, CodeSigningCache) {
  PlistDictionary record{{"SignerIdentity", "Dev"},
                         {"com.corvane.Holdara.Entitlements", PlistDictionary{{"k", true}}}};
  PlistDictionary options{{"com.corvane.Holdara.DataContainerClass", 2}};
  EXPECT_EQ(container_set_code_signing_info_for_identifier("com.x.cs", PlistValue(record), PlistValue(options)),
            static_cast<uint64_t>(kHDMStatusSuccess));
  uint64_t status = 0;
  auto copied = container_copy_code_signing_info_for_identifier("com.x.cs", &status);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, PlistValue(record));
  EXPECT_EQ(*container_copy_code_signing_options_for_identifier("com.x.cs", &status), PlistValue(options));
  EXPECT_TRUE(fs::exists(hdm::codeSigningCachePath()));

  EXPECT_FALSE(container_copy_code_signing_info_for_identifier("com.x.none", &status));
  EXPECT_EQ(status, static_cast<uint64_t>(kHDMErrorNoSuchContainer));
  EXPECT_EQ(container_set_code_signing_info_for_identifier("com.x.cs", PlistValue("no"), PlistValue()),
            static_cast<uint64_t>(kHDMErrorInvalidArgument));
  EXPECT_EQ(container_set_code_signing_info_for_identifier(nullptr, PlistValue(record), PlistValue()),
            static_cast<uint64_t>(kHDMErrorInvalidArgument));

  // A damaged cache file reads as damaged; the next write starts afresh.
  std::ofstream(hdm::codeSigningCachePath()) << "not a property list";
  EXPECT_FALSE(container_copy_code_signing_info_for_identifier("com.x.cs", &status));
  EXPECT_EQ(status, static_cast<uint64_t>(kHDMErrorStoreCorrupt));
  EXPECT_EQ(container_set_code_signing_info_for_identifier("com.x.cs", PlistValue(record), PlistValue()),
            static_cast<uint64_t>(kHDMStatusSuccess));

  status = 1;
  EXPECT_TRUE(container_invalidate_code_signing_cache(&status));
  EXPECT_EQ(status, 1u);
  EXPECT_FALSE(container_copy_code_signing_info_for_identifier("com.x.cs", &status));
  EXPECT_EQ(status, static_cast<uint64_t>(kHDMErrorNoSuchContainer));

  // Another user may read but not write.
  ASSERT_EQ(container_set_code_signing_info_for_identifier("com.x.cs", PlistValue(record), PlistValue()),
            static_cast<uint64_t>(kHDMStatusSuccess));
  uint64_t setStatus = 0, clearStatus = 0;
  bool readOK = false;
  if (geteuid() == 0) {
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // A thread of its own identity, as the helper's run-as threads are.
    std::thread([&] {
      ASSERT_EQ(syscall(SYS_setresuid, -1, 501, -1), 0);
      setStatus = container_set_code_signing_info_for_identifier("com.x.cs", PlistValue(PlistDictionary()), PlistValue());
      container_invalidate_code_signing_cache(&clearStatus);
      uint64_t s;
      readOK = container_copy_code_signing_info_for_identifier("com.x.cs", &s).has_value();
      syscall(SYS_setresuid, -1, 0, -1);
    }).join();
  } else {
    ScopedEnvironmentVariable otherDaemon("TAVRIN_DAEMON_UID", std::to_string(geteuid() + 1));
    setStatus = container_set_code_signing_info_for_identifier("com.x.cs", PlistValue(PlistDictionary()), PlistValue());
    container_invalidate_code_signing_cache(&clearStatus);
    uint64_t s;
    readOK = container_copy_code_signing_info_for_identifier("com.x.cs", &s).has_value();
  }
  EXPECT_EQ(setStatus, static_cast<uint64_t>(kHDMErrorNotPermitted));
  EXPECT_EQ(clearStatus, static_cast<uint64_t>(kHDMErrorNotPermitted));
  EXPECT_TRUE(readOK);
  EXPECT_EQ(*container_copy_code_signing_info_for_identifier("com.x.cs", &status), PlistValue(record));
}

// A cache file that another writer replaced is read afresh, though this
// process has just read the one before it.
TEST_F(HoldaraTest, CodeSigningCacheReplacedByAnotherWriterIsReadAfresh) {
  ASSERT_EQ(container_set_code_signing_info_for_identifier("com.x.cs", PlistValue(PlistDictionary{{"v", 1}}),
                                                           PlistValue()),
            static_cast<uint64_t>(kHDMStatusSuccess));
  uint64_t status = 0;
  ASSERT_TRUE(container_copy_code_signing_info_for_identifier("com.x.cs", &status));
  PlistDictionary other{{"com.x.other", PlistDictionary{{"Record", PlistDictionary{{"v", 2}}},
                                                      {"Options", PlistDictionary()}}}};
  ASSERT_TRUE(PlistWriteFile(PlistValue(other), hdm::codeSigningCachePath(), PlistFormat::Binary, nullptr));
  EXPECT_FALSE(container_copy_code_signing_info_for_identifier("com.x.cs", &status));
  EXPECT_EQ(status, static_cast<uint64_t>(kHDMErrorNoSuchContainer));
  auto copied = container_copy_code_signing_info_for_identifier("com.x.other", &status);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, PlistValue(PlistDictionary{{"v", 2}}));
}

// Whether the store lock could be taken now with op through a description
// of its own, as another process would take it.
class LockProbe {
 public:
  LockProbe() : fd_(open(hdm::lockFilePath().c_str(), O_RDONLY | O_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~LockProbe() { close(fd_); }
  bool could(int op) {
    if (flock(fd_, op | LOCK_NB) != 0) return false;
    flock(fd_, LOCK_UN);
    return true;
  }

 private:
  int fd_;
};

// A scope holds the store lock shared for the calling thread: readers beside
// it, no writer; a change within it holds the lock exclusively while it runs;
// Released lets it go and takes it again; nothing is held after.
TEST_F(HoldaraTest, ScopeHoldsTheLockSharedAndExclusiveOnlyForAChange) {
  auto c = makeLive(kHDMAppDataClass, "com.x.scope");
  ASSERT_TRUE(c);
  LockProbe probe;
  ASSERT_TRUE(probe.could(LOCK_EX));
  {
    HDMStoreLockScope scope;
    EXPECT_TRUE(probe.could(LOCK_SH));
    EXPECT_FALSE(probe.could(LOCK_EX));
    TNErrorRef error;
    EXPECT_TRUE(c->infoValueForKey("absent", &error) == std::nullopt);
    bool exclusiveDuringChange = false;
    manager->setTestHook([&](HDMStep step) {
      if (step == HDMStep::RegenerateMove) exclusiveDuringChange = !probe.could(LOCK_SH);
      return TNErrorRef();
    });
    ASSERT_TRUE(c->setInfoValue(PlistValue(1), "k", &error)) << error->description();
    ASSERT_TRUE(c->regenerateDirectoryUUIDWithError(&error)) << error->description();
    manager->setTestHook(nullptr);
    EXPECT_TRUE(exclusiveDuringChange);
    EXPECT_TRUE(probe.could(LOCK_SH));
    EXPECT_FALSE(probe.could(LOCK_EX));
    {
      HDMStoreLockScope::Released released;
      EXPECT_TRUE(probe.could(LOCK_EX));
      HDMStoreLockScope nested;  // within Released an inner scope holds nothing either
      EXPECT_TRUE(probe.could(LOCK_EX));
    }
    EXPECT_FALSE(probe.could(LOCK_EX));
    EXPECT_EQ(*c->infoValueForKey("k", &error), PlistValue(1));
  }
  EXPECT_TRUE(probe.could(LOCK_EX));
}

// What a scope read under one unbroken hold is not trusted once the hold was
// let go: a container another holder moved and changed meanwhile is found
// where it is now, with its values as they are now.
TEST_F(HoldaraTest, ScopeReadsAgainWhatChangedWhileItLetGo) {
  ASSERT_TRUE(makeLive(kHDMAppDataClass, "com.x.moved"));
  HDMStoreLockScope scope;
  TNErrorRef error;
  auto found = HDMAppDataContainer::containerWithIdentifier("com.x.moved", &error);
  ASSERT_TRUE(found);
  const std::string before = found->url().path();
  EXPECT_FALSE(found->infoValueForKey("changed", &error));
  for (auto letGo : {std::function<void(const std::function<void()>&)>([](const std::function<void()>& change) {
                       HDMStoreLockScope::Released released;
                       change();
                     }),
                     std::function<void(const std::function<void()>&)>([&](const std::function<void()>& change) {
                       // A change of this thread's own, then the other one's.
                       ASSERT_TRUE(found->setInfoValue(PlistValue(0), "own", &error));
                       HDMStoreLockScope::Released released;
                       change();
                     })}) {
    // Another holder: a thread locks through a description of its own, as a process does.
    letGo([&] {
      std::thread([&] {
        auto other = HDMAppDataContainer::containerWithIdentifier("com.x.moved", nullptr);
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->setInfoValue(PlistValue(true), "changed", nullptr));
        ASSERT_TRUE(other->regenerateDirectoryUUIDWithError(nullptr));
      }).join();
    });
    auto value = found->infoValueForKey("changed", &error);
    ASSERT_TRUE(value) << error->description();
    EXPECT_EQ(*value, PlistValue(true));
    EXPECT_NE(found->url().path(), before);
    EXPECT_TRUE(fs::is_directory(found->url().path()));
    ASSERT_TRUE(found->setInfoValue(PlistValue(), "changed", &error));
  }
}

// Listing within a scope still removes what a sweep removes: a temporary
// container whose owner is gone and a directory nothing names; the live
// containers are all listed, and the hold is shared again afterwards.
TEST_F(HoldaraTest, ListingWithinAScopeStillSweeps) {
  ASSERT_TRUE(makeLive(kHDMSharedDataClass, "group.x.live"));
  ToolResult orphan = runTool({"create-temp", "7", "group.x.orphan"});
  ASSERT_EQ(orphan.status, 0);
  ASSERT_TRUE(fs::is_directory(orphan.out));
  const std::string unnamed = hdm::classDirectory(kHDMSharedDataClass) + "/UNNAMED-DIRECTORY";
  fs::create_directories(unnamed);
  LockProbe probe;
  HDMStoreLockScope scope;
  TNErrorRef error;
  auto listed = manager->containersWithClass(kHDMSharedDataClass, &error);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->identifier(), "group.x.live");
  EXPECT_FALSE(fs::exists(orphan.out));
  EXPECT_FALSE(fs::exists(unnamed));
  EXPECT_FALSE(probe.could(LOCK_EX));
  EXPECT_TRUE(probe.could(LOCK_SH));
}

// Code-signing records set within a scope are answered to its thread at
// once and written to the file once, when the hold is let go (at its end or
// by Released); other holders read them from then on.
TEST_F(HoldaraTest, RecordsSetWithinAScopeAreWrittenOnceWhenTheHoldIsLetGo) {
  ASSERT_EQ(container_set_code_signing_info_for_identifier("com.x.before", PlistValue(PlistDictionary{{"v", 0}}),
                                                           PlistValue()),
            static_cast<uint64_t>(kHDMStatusSuccess));
  auto fileIdentity = [] {
    struct stat st {};
    EXPECT_EQ(lstat(hdm::codeSigningCachePath().c_str(), &st), 0);
    return std::pair{st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL};
  };
  auto readElsewhere = [](const char* identifier) {
    std::optional<PlistValue> record;
    std::thread([&] {
      uint64_t status = 0;
      record = container_copy_code_signing_info_for_identifier(identifier, &status);
    }).join();
    return record;
  };
  for (bool byRelease : {false, true}) {
    SCOPED_TRACE(byRelease ? "Released" : "scope end");
    const std::string prefix = byRelease ? "com.x.released." : "com.x.ended.";
    const auto written = fileIdentity();
    {
      HDMStoreLockScope scope;
      for (int i = 0; i < 3; ++i) {
        std::string identifier = prefix + std::to_string(i);
        ASSERT_EQ(container_set_code_signing_info_for_identifier(identifier.c_str(),
                                                                 PlistValue(PlistDictionary{{"v", i}}), PlistValue()),
                  static_cast<uint64_t>(kHDMStatusSuccess));
        uint64_t status = 0;
        auto own = container_copy_code_signing_info_for_identifier(identifier.c_str(), &status);
        ASSERT_TRUE(own);
        EXPECT_EQ(*own, PlistValue(PlistDictionary{{"v", i}}));
      }
      EXPECT_EQ(fileIdentity(), written);
      EXPECT_FALSE(readElsewhere((prefix + "0").c_str()));
      if (byRelease) {
        HDMStoreLockScope::Released released;
        EXPECT_NE(fileIdentity(), written);
        EXPECT_TRUE(readElsewhere((prefix + "2").c_str()));
      }
    }
    for (int i = 0; i < 3; ++i) {
      auto record = readElsewhere((prefix + std::to_string(i)).c_str());
      ASSERT_TRUE(record) << i;
      EXPECT_EQ(*record, PlistValue(PlistDictionary{{"v", i}}));
    }
    EXPECT_TRUE(readElsewhere("com.x.before"));
  }
}

// Protection requests run later; while locked, one asking for a retry waits
// for the unlock and one that does not fails.
TEST_F(HoldaraTest, DataProtectionRetriesWhileLocked) {
  auto container = makeLive(kHDMAppDataClass, "com.x.dp");
  ASSERT_TRUE(container);
  std::string file = container->url().path() + "/Documents/f";
  std::ofstream(file) << "x";
  auto classOf = [](const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int c = DataProtectionGetClass(fd);
    close(fd);
    return c;
  };
  struct Probe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint64_t> statuses;
    std::function<void(uint64_t)> callback() {
      return [this](uint64_t s) {
        std::lock_guard<std::mutex> lock(m);
        statuses.push_back(s);
        cv.notify_all();
      };
    }
  } probe;
  container_set_data_protection_for_current_user(2, "com.x.dp", 1, true, false, probe.callback());
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(probe.statuses, (std::vector<uint64_t>{1}));
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.dp"), 1);
  EXPECT_EQ(classOf(container->url().path() + "/Library/Caches"), 1);
  EXPECT_EQ(classOf(file), 1);  // user content: files too

  container_set_data_protection_for_current_user(2, "com.x.none", 1, true, false, probe.callback());
  container_set_data_protection_for_current_user(2, "com.x.dp", 7, true, false, probe.callback());
  container_set_data_protection_for_current_user(42, "com.x.dp", 1, true, false, probe.callback());
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(probe.statuses, (std::vector<uint64_t>{1, 21, kHDMErrorInvalidArgument, kHDMErrorInvalidArgument}));

  probe.statuses.clear();
  manager->setDeviceLockedForTesting(true);
  container_set_data_protection_for_current_user(2, "com.x.dp", 4, false, false, probe.callback());
  container_set_data_protection_for_current_user(2, "com.x.dp", 3, false, true, probe.callback());
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(probe.statuses, (std::vector<uint64_t>{kHDMErrorDeviceLocked}));
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.dp"), 1);
  manager->setDeviceLockedForTesting(false);
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(probe.statuses, (std::vector<uint64_t>{kHDMErrorDeviceLocked, 1}));
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.dp"), 3);
  EXPECT_EQ(classOf(container->url().path() + "/tmp"), 3);
  EXPECT_EQ(classOf(file), 1);  // not user content: files keep theirs

  // A class change refused by the file system as on a locked device counts as
  // locked; a retry then waits for the unlock instead of trying again at once.
  probe.statuses.clear();
  DataProtectionSetDeviceLockedForTesting(true);
  container_set_data_protection_for_current_user(2, "com.x.dp", 4, true, false, probe.callback());
  container_set_data_protection_for_current_user(2, "com.x.dp", 4, true, true, probe.callback());
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(probe.statuses, (std::vector<uint64_t>{kHDMErrorDeviceLocked}));
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.dp"), 3);
  manager->setDeviceLockedForTesting(false);
  manager->waitForPendingWorkForTesting();
  EXPECT_EQ(probe.statuses, (std::vector<uint64_t>{kHDMErrorDeviceLocked, 1}));
  EXPECT_EQ(classOf(file), 4);
}

// Group identifiers come from the cached record's entitlements; their paths
// are group containers, made live when missing and the same next time.
TEST_F(HoldaraTest, GroupContainersFromCachedEntitlements) {
  uint64_t status = 0;
  EXPECT_FALSE(container_group_container_identifiers_for_current_user("com.x.g", &status));
  EXPECT_EQ(status, static_cast<uint64_t>(kHDMErrorNoSuchContainer));

  PlistDictionary entitlements{
      {"com.corvane.security.application-groups", PlistArray{"group.one", 5, "group.two", "group.one", "../up"}}};
  PlistDictionary record{{"com.corvane.Holdara.Entitlements", entitlements}};
  ASSERT_EQ(container_set_code_signing_info_for_identifier("com.x.g", PlistValue(record), PlistValue()), 1u);
  auto ids = container_group_container_identifiers_for_current_user("com.x.g", &status);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, PlistValue(PlistArray{"group.one", "group.two", "../up"}));

  auto paths = container_create_or_lookup_app_group_paths_for_current_user("com.x.g", &status);
  ASSERT_TRUE(paths && paths->dictionary());
  EXPECT_EQ(paths->dictionary()->size(), 3u);
  TNErrorRef error;
  auto one = HDMSharedDataContainer::containerWithIdentifier("group.one", &error);
  ASSERT_TRUE(one);
  EXPECT_EQ(*paths->dictionary()->string("group.one"), one->url().path());
  EXPECT_EQ(fs::path(*paths->dictionary()->string("../up")).parent_path().string(),
            hdm::classDirectory(kHDMSharedDataClass));
  auto again = container_create_or_lookup_app_group_paths_for_current_user("com.x.g", &status);
  EXPECT_EQ(*again, *paths);

  PlistDictionary noGroups{{"com.corvane.Holdara.Entitlements", PlistDictionary{}}};
  ASSERT_EQ(container_set_code_signing_info_for_identifier("com.x.none", PlistValue(noGroups), PlistValue()), 1u);
  EXPECT_EQ(*container_group_container_identifiers_for_current_user("com.x.none", &status), PlistValue(PlistArray{}));
}

// The notification centre keeps what was posted, in order.
TEST(DistributedNotificationCenter, RecordsPosts) {
  auto center = DistributedNotificationCenter::defaultCenter();
  center->clearPostedNotificationsForTesting();
  center->postNotificationName("A", "", PlistDictionary{{"k", 1}}, kDistributedNotificationDeliverImmediately);
  center->postNotificationName("B", "obj", {}, 0);
  auto posted = center->postedNotificationsForTesting();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].name, "A");
  EXPECT_EQ(posted[0].userInfo, (PlistDictionary{{"k", 1}}));
  EXPECT_EQ(posted[0].options, static_cast<unsigned>(kDistributedNotificationDeliverImmediately));
  EXPECT_EQ(posted[1].object, "obj");
  center->clearPostedNotificationsForTesting();
  EXPECT_TRUE(center->postedNotificationsForTesting().empty());
}

}  // namespace
