// Process utilities: the CPU-usage-monitor counter, the Info.plist reader,
// the SHA-256 digest, transactional tasks, dictionary files, path strings
// and the skip-wearable attribute.
#include "library/base/TNUtilities.h"

#include <condition_variable>
#include <thread>

#include "library/base/TNFileManager.h"
#include "platform/cpumon/CpuUsageMonitor.h"
#include "platform/ipc/Transaction.h"
#include "platform/queue/WorkQueue.h"
#include "tests/FileTestSupport.h"

using namespace filetest;

namespace {

class TNUtilitiesTest : public TempDirTest {};

// A one-shot event threads wait on.
class Event {
 public:
  void signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Two overlapping pairs on two threads switch the monitor off once and back once.
TEST_F(TNUtilitiesTest, OverlappingResourceAssertions) {
  CpuUsageMonitorResetForTesting();
  Event firstHeld, secondDone;
  std::thread first([&] {
    TNAssertHighResourceUsage();
    firstHeld.signal();
    secondDone.wait();
    TNClearResourceAssertion();
  });
  std::thread second([&] {
    firstHeld.wait();
    TNAssertHighResourceUsage();
    TNClearResourceAssertion();
    EXPECT_TRUE(CpuUsageMonitorCountsForTesting().disabled) << "the first pair still holds the monitor off";
    secondDone.signal();
  });
  first.join();
  second.join();
  CpuUsageMonitorCounts counts = CpuUsageMonitorCountsForTesting();
  EXPECT_EQ(counts.disables, 1);
  EXPECT_EQ(counts.restores, 1);
  EXPECT_FALSE(counts.disabled);
}

// The digest of an empty file and of one just past a chunk boundary.
TEST_F(TNUtilitiesTest, SHA256Digest) {
  writeFile(path("empty"), "");
  EXPECT_EQ(TNCreateSHA256Digest(fileURL(path("empty"))),
            std::optional<std::string>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  std::string big(65537, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  writeFile(path("big"), big);
  EXPECT_EQ(TNCreateSHA256Digest(fileURL(path("big"))),
            std::optional<std::string>("237356e18b503616912abb8ffaed3a72591e397d4ac294c4637917d48a3f529d"));
  ScopedLogCapture log;
  EXPECT_FALSE(TNCreateSHA256Digest(fileURL(path("missing"))));
  EXPECT_TRUE(logHas(log, "failed to open"));
  EXPECT_TRUE(logHas(log, "Failed to read"));
}

// The task runs on the queue while a transaction is open, and the
// transaction ends after it.
TEST_F(TNUtilitiesTest, TransactionalTask) {
  auto queue = WorkQueue::createSerial("tn.test.transactional");
  ASSERT_TRUE(queue);
  long before = KEPiporaTransaction::openTransactionCount();
  Event running, release;
  bool ranOnQueue = false;
  long duringTask = -1;
  TNRunTransactionalTask(queue, [&] {
    ranOnQueue = queue->isCurrent();
    duringTask = KEPiporaTransaction::openTransactionCount();
    running.signal();
    release.wait();
  });
  running.wait();
  release.signal();
  queue->sync([] {});  // the task's block, and its end of transaction, are done
  EXPECT_TRUE(ranOnQueue);
  EXPECT_EQ(duringTask, before + 1);
  EXPECT_EQ(KEPiporaTransaction::openTransactionCount(), before);
}

// ".." only as a whole component.
TEST_F(TNUtilitiesTest, DotDotComponents) {
  struct Case {
    const char* path;
    bool has;
  } cases[] = {
      {"a/../b", true}, {"..", true}, {"/a/..", true}, {"../", true},
      {"a/..b/c", false}, {"a/b../c", false}, {"...", false}, {"a/./b", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TNContainsDotDotPathComponents(c.path), c.has) << c.path;
  EXPECT_EQ(TNStringWithFileSystemRepresentation("abc\0def", 7), std::string("abc\0def", 7));
  EXPECT_EQ(TNStringWithFileSystemRepresentation("/x/y"), "/x/y");
}

// A path lies in a directory only by whole components.
TEST_F(TNUtilitiesTest, PathIsInDirectory) {
  struct Case {
    const char* path;
    const char* directory;
    bool in;
  } cases[] = {
      {"/Developer/Applications/A.app", "/Developer/Applications", true},
      {"/Developer/Applications", "/Developer/Applications/", true},
      {"/Developer/Applications/", "/Developer/Applications", true},
      {"/Developer/ApplicationsOld/A.app", "/Developer/Applications", false},
      {"/Developer/Applications", "/Developer/Applications/A.app", false},
      {"/Developer", "/Developer/Applications", false},
      {"/anything", "/", true},
      {"/anything", "", false},
      {"relative/a", "relative", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TNPathIsInDirectory(c.path, c.directory), c.in) << c.path << " in " << c.directory;
}

// Only exactly one non-zero byte means "skip".
TEST_F(TNUtilitiesTest, SkipDovikAppAttribute) {
  makeDir(path("b.app"));
  URL bundle = dirURL(path("b.app"));
  std::string name = TNXattrName(kTNSkipDovikAppInstallAttributeName);
  EXPECT_FALSE(_HasSkipDovikAppInstallEA(bundle));
  ASSERT_TRUE(_SetSkipDovikAppInstallEA(bundle));
  EXPECT_TRUE(_HasSkipDovikAppInstallEA(bundle));
  struct Case {
    std::string value;
    bool skip;
  } cases[] = {{std::string(1, '\0'), false}, {"\x01\x01", false}, {"\x02", true}};
  for (const Case& c : cases) {
    ASSERT_EQ(setxattr(path("b.app").c_str(), name.c_str(), c.value.data(), c.value.size(), 0), 0);
    EXPECT_EQ(_HasSkipDovikAppInstallEA(bundle), c.skip) << c.value.size();
  }
  ScopedLogCapture log;
  EXPECT_FALSE(_SetSkipDovikAppInstallEA(dirURL(path("missing.app"))));
  EXPECT_TRUE(logHas(log, "Failed to set xattr"));
}

// A missing Info.plist gives nothing with one debug line only.
TEST_F(TNUtilitiesTest, LoadInfoPlistMissing) {
  makeDir(path("b.app"));
  ScopedLogCapture log;
  EXPECT_FALSE(TNLoadInfoPlist(dirURL(path("b.app")), nullptr));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kSyslaneLevelDebug);
  EXPECT_NE(lines[0].message.find("Missing Info.plist at"), std::string::npos);
}

// Whole and filtered reads; a key set matching nothing gives an empty dictionary.
TEST_F(TNUtilitiesTest, LoadInfoPlist) {
  TN_REQUIRE_PLIST_CODECS();
  makeDir(path("b.app"));
  PlistDictionary info{{"ZCBundleIdentifier", "com.example.b"}, {"ZCBundleVersion", "1.0"}, {"Other", 3}};
  ASSERT_TRUE(PlistWriteFile(PlistValue(info), path("b.app/Info.plist"), PlistFormat::XML, nullptr));
  auto whole = TNLoadInfoPlist(dirURL(path("b.app")), nullptr);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, info) << "the platform's own URL entry is removed";
  std::set<std::string> keys{"ZCBundleIdentifier", "Missing"};
  auto filtered = TNLoadInfoPlist(dirURL(path("b.app")), &keys);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, (PlistDictionary{{"ZCBundleIdentifier", "com.example.b"}}));
  std::set<std::string> none{"Nothing"};
  auto empty = TNLoadInfoPlist(dirURL(path("b.app")), &none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // An Info.plist holding an array is no dictionary.
  makeDir(path("c.app"));
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistArray{1, 2}), path("c.app/Info.plist"), PlistFormat::Binary, nullptr));
  EXPECT_FALSE(TNLoadInfoPlist(dirURL(path("c.app")), nullptr));
  EXPECT_FALSE(TNLoadInfoPlist(dirURL(path("c.app")), &keys));
}

// An Info.plist that is a FIFO is refused rather than waited on.
TEST_F(TNUtilitiesTest, LoadInfoPlistFromFifo) {
  makeDir(path("f.app"));
  ASSERT_EQ(mkfifo(path("f.app/Info.plist").c_str(), 0644), 0);
  EXPECT_FALSE(TNLoadInfoPlist(dirURL(path("f.app")), nullptr));
  std::set<std::string> keys{"ZCBundleIdentifier"};
  EXPECT_FALSE(TNLoadInfoPlist(dirURL(path("f.app")), &keys));
  TNErrorRef error;
  EXPECT_FALSE(TNDictionaryWithContentsOfURL(fileURL(path("f.app/Info.plist")), 0, &error));
  EXPECT_TRUE(error);
}

// Dictionary files: round trip in both formats, an array is general error
// 2048, a missing file is the read error, an unknown format is refused.
TEST_F(TNUtilitiesTest, DictionaryFiles) {
  TN_REQUIRE_PLIST_CODECS();
  PlistDictionary d{{"a", 1}, {"b", PlistArray{"x"}}};
  for (unsigned format : {kTNPropertyListXMLFormat, kTNPropertyListBinaryFormat}) {
    TNErrorRef error;
    ASSERT_TRUE(TNWriteDictionaryToURL(d, fileURL(path("d.plist")), format, 0, &error));
    auto back = TNMutableDictionaryWithContentsOfURL(fileURL(path("d.plist")), 0, &error);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistArray{1}), path("a.plist"), PlistFormat::XML, nullptr));
  TNErrorRef error;
  EXPECT_FALSE(TNDictionaryWithContentsOfURL(fileURL(path("a.plist")), 0, &error));
  EXPECT_THAT(error, HasDomainAndCode(kGeneralErrorDomain, 2048));
  EXPECT_TRUE(error->userInfo().empty());
  EXPECT_FALSE(TNDictionaryWithContentsOfURL(fileURL(path("none.plist")), 0, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
  EXPECT_FALSE(TNWriteDictionaryToURL(d, fileURL(path("d.plist")), 7, 0, &error));
  EXPECT_EQ(error->domain(), kGeneralErrorDomain);
  // A failed write leaves the file that was there whole.
  EXPECT_TRUE(TNDictionaryWithContentsOfURL(fileURL(path("d.plist")), 0, &error));

  // Writes replace the file (a new inode renamed into place) rather than
  // rewriting it where it stands, even without the atomic option: a second
  // name of the old file keeps the old content.
  ASSERT_EQ(link(path("d.plist").c_str(), path("old.plist").c_str()), 0);
  ASSERT_TRUE(TNWriteDictionaryToURL(PlistDictionary{{"new", true}}, fileURL(path("d.plist")),
                                     kTNPropertyListBinaryFormat, 0, &error));
  EXPECT_EQ(*TNDictionaryWithContentsOfURL(fileURL(path("old.plist")), 0, &error), d);
  EXPECT_TRUE(TNDictionaryWithContentsOfURL(fileURL(path("d.plist")), 0, &error)->contains("new"));
}

}  // namespace

// Version strings order by the value of their digit runs, then by byte, a
// leading part first; the order is the same read either way round.
TEST(TNCompareVersionStrings, NumericOrder) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"10.3", "9.3", 1},
      {"9.3", "9.3", 0},
      {"9.2.1", "9.3", -1},
      {"8.10", "8.2", 1},
      {"3", "3.0", -1},
      {"", "", 0},
      {"", "0", -1},
      {"1.01", "1.1", 0},
      {"007", "7", 0},
      {"2.9.9", "3.0", -1},
      {"3.9.9", "3.10", -1},
      {"1.0b2", "1.0b10", -1},
      {"1.0a", "1.0b", -1},
      {"1.0", "1.0a", -1},
      {"1.a", "1.1", 1},  // '.'-run then byte order: 'a' > '1'
      // Digit runs far past 64 bits compare by value, not by a wrapped number.
      {"1.99999999999999999999999999999", "1.100000000000000000000000000000", -1},
      {"18446744073709551617", "1", 1},
      {"000000000000000000000000000000001", "1", 0},
      {"\xff", "a", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TNCompareVersionStrings(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(TNCompareVersionStrings(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}
