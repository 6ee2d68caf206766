// The container store's writers side by side: temporary containers made with
// no lock held while others sweep, and values and data protection
// written from what the shared lock let them read while other writers and a
// container's going live come in between. Threads take the store lock
// through descriptions of their own, so they exclude each other as
// processes do. Also run under ThreadSanitizer.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/holdara/HDMStore.h"
#include "platform/holdara/Holdara.h"
#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class HoldaraConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { manager = HDMContainerManager::defaultManager(); }
  void TearDown() override { manager->waitForPendingWorkForTesting(); }

  std::shared_ptr<HDMContainer> makeLive(HDMContainerClass cls, const std::string& identifier) {
    TNErrorRef error;
    auto staged = manager->temporaryContainerWithContentClass(cls, identifier, nullptr, &error);
    EXPECT_TRUE(staged) << (error ? error->description() : "");
    if (!staged || !manager->replaceContainer(nullptr, staged, &error, nullptr)) return nullptr;
    return staged;
  }

  ScopedDeviceRoot root;
  std::shared_ptr<HDMContainerManager> manager;
};

// Containers are made (with no lock held, named with the lock held shared or,
// when there is debris, exclusively) while another thread keeps leaving
// debris in the temporary area and sweeping it with the lock held
// exclusively: no sweep takes a container that is being made or was made,
// each is whole (metadata naming this process, the default folders)
// when it is handed out, and the debris goes.
TEST_F(HoldaraConcurrencyTest, TemporaryContainersMadeWhileOthersSweep) {
  constexpr int kThreads = 6, kRounds = 8;
  constexpr HDMContainerClass kClass = kHDMAppDataClass;
  const std::string temp = hdm::temporaryDirectory(kClass);
  ASSERT_TRUE(hdm::ensureDirectory(temp, nullptr));
  std::atomic<int> failures{0};
  std::atomic<int> making{kThreads};
  std::mutex madeMutex;
  std::vector<std::shared_ptr<HDMContainer>> made;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string identifier = "com.x.tmp." + std::to_string(t) + "." + std::to_string(i);
        TNErrorRef error;
        bool existed = true;
        auto container = manager->temporaryContainerWithContentClass(kClass, identifier, &existed, &error);
        hdm::Metadata m;
        if (!container || existed || !hdm::readMetadata(container->url().path(), &m, nullptr) ||
            m.identifier != identifier || m.ownerPID != getpid() ||
            !hdm::hasDefaultStructure(container->url().path(), kClass)) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> lock(madeMutex);
        made.push_back(container);
      }
      --making;
    });
  }
  int planted = 0;
  std::thread sweeper([&] {
    // Until the last maker is done: a directory nobody owns, then a sweep.
    while (making.load() > 0) {
      std::string debris = temp + "/DEBRIS-" + std::to_string(planted++);
      if (mkdir(debris.c_str(), 0755) != 0) ++failures;
      if (!manager->containersWithClass(kClass, nullptr)) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  sweeper.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(manager->containersWithClass(kClass, nullptr));  // the last debris
  ASSERT_EQ(made.size(), size_t(kThreads * kRounds));
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(temp)) {
    EXPECT_EQ(e.path().filename().string().rfind("DEBRIS-", 0), std::string::npos) << e.path();
    ++left;
  }
  EXPECT_EQ(left, made.size());
  // Each still goes live as made.
  for (const auto& container : made) {
    TNErrorRef error;
    EXPECT_TRUE(manager->replaceContainer(nullptr, container, &error, nullptr)) << container->identifier();
    EXPECT_TRUE(hdm::hasDefaultStructure(container->url().path(), kClass)) << container->identifier();
  }
}

// A container being made lies in the temporary area under a name that says
// whose it is, before it has metadata: a sweep keeps it while that owner
// lives, removes it once the owner is gone (another start time is another
// process), and nothing takes it for a container of its own.
TEST_F(HoldaraConcurrencyTest, ContainersBeingMadeGoWithTheirOwner) {
  constexpr HDMContainerClass kClass = kHDMAppBundleClass;
  const std::string temp = hdm::temporaryDirectory(kClass);
  ASSERT_TRUE(hdm::ensureDirectory(temp, nullptr));
  const std::string mine = hdm::stagingEntryName("MINE");
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {mine, true},
      {".new-" + pid + "-" + std::to_string(hdm::currentStartTime() + 1) + "-GONE", false},
      {".new-0-0-NOBODY", false},
      {".new-garbled", false},
  };
  for (const Case& c : cases) ASSERT_EQ(mkdir((temp + "/" + c.name).c_str(), 0755), 0) << c.name;
  // A container with metadata naming the identifier: only that one is taken over.
  hdm::Metadata m;
  m.containerID = "STAGED";
  m.identifier = "com.x.owned";
  m.containerClass = kClass;
  m.ownerPID = getpid();
  m.ownerStartTime = hdm::currentStartTime();
  ASSERT_TRUE(hdm::writeMetadata(temp + "/" + mine, m, nullptr));

  TNErrorRef error;
  bool existed = true;
  auto fresh = manager->temporaryContainerWithContentClass(kClass, "com.x.owned", &existed, &error);
  ASSERT_TRUE(fresh) << error->description();
  EXPECT_FALSE(existed);
  EXPECT_NE(fresh->containerID(), "STAGED");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(temp + "/" + c.name), c.kept) << c.name;
  ASSERT_TRUE(manager->containersWithClass(kClass, nullptr));
  EXPECT_TRUE(fs::exists(temp + "/" + mine));
}

// Values set by many threads, data protection applied on the manager's
// thread at the same time, and values set on a temporary container while
// it goes live: every change is there afterwards, the protection class is
// the one asked for last, and nothing prepared is left behind.
TEST_F(HoldaraConcurrencyTest, ValuesAndDataProtectionLoseNoChange) {
  constexpr int kThreads = 6, kRounds = 6, kProtections = 12;
  auto live = makeLive(kHDMAppDataClass, "com.x.dpvalues");
  ASSERT_TRUE(live);
  TNErrorRef error;
  auto staged = manager->temporaryContainerWithContentClass(kHDMAppBundleClass, "com.x.golive", nullptr, &error);
  ASSERT_TRUE(staged);

  struct Statuses {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint64_t> got;
  } statuses;
  std::atomic<int> failures{0};
  std::atomic<bool> wentLive{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TNErrorRef e;
      auto mine = HDMAppDataContainer::containerWithIdentifier("com.x.dpvalues", &e);
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
        if (!mine || !mine->setInfoValue(PlistValue(static_cast<long long>(i)), key, &e)) ++failures;
        // The staged container's handle follows it when it goes live.
        if (!staged->setInfoValue(PlistValue(static_cast<long long>(i)), key, &e)) ++failures;
      }
    });
  }
  for (int p = 0; p < kProtections; ++p)
    container_set_data_protection_for_current_user(kHDMAppDataClass, "com.x.dpvalues", 1 + p % 4, true, false,
                                                   [&statuses](uint64_t status) {
                                                     std::lock_guard<std::mutex> lock(statuses.m);
                                                     statuses.got.push_back(status);
                                                     statuses.cv.notify_all();
                                                   });
  threads.emplace_back([&] {
    TNErrorRef e;
    if (manager->replaceContainer(nullptr, staged, &e, nullptr)) wentLive = true;
  });
  for (auto& t : threads) t.join();
  {
    std::unique_lock<std::mutex> lock(statuses.m);
    statuses.cv.wait(lock, [&] { return statuses.got.size() == size_t(kProtections); });
    EXPECT_EQ(statuses.got, std::vector<uint64_t>(kProtections, kHDMStatusSuccess));
  }
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(wentLive.load());
  EXPECT_EQ(HDMProtectionClassForTesting(kHDMAppDataClass, "com.x.dpvalues"), 1 + (kProtections - 1) % 4);

  auto reread = HDMAppDataContainer::containerWithIdentifier("com.x.dpvalues", &error);
  auto bundle = HDMAppContainer::containerWithIdentifier("com.x.golive", &error);
  ASSERT_TRUE(reread);
  ASSERT_TRUE(bundle);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
      EXPECT_TRUE(reread->infoValueForKey(key, nullptr)) << key;
      EXPECT_TRUE(bundle->infoValueForKey(key, nullptr)) << key;
    }
  }
  for (const auto& container : {reread, bundle}) {
    std::string path;
    ASSERT_TRUE(HDMContainerAccess::locate(*container, &path, &error));
    for (const auto& e : fs::directory_iterator(path))
      EXPECT_EQ(e.path().filename().string().find(".holdara-metadata.plist."), std::string::npos) << e.path();
  }
}

}  // namespace
