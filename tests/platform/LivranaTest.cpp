// Tests of the book library stand-in: what it counts as purgeable at each
// urgency, what purges really remove, hostile index entries and cancel.
#include "platform/livrana/Livrana.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/plist/PlistSerialization.h"
#include "tests/TestSupport.h"

namespace {

struct Book {
  std::string name;
  int urgency;
  bool periodic;
  size_t size;
};

class LivranaTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(books()); }
  void TearDown() override { LVLibrary::setPurgeStepHookForTesting(nullptr); }

  std::string books() const { return LVLibraryBooksDirectory(); }
  std::string bookPath(const std::string& name) const { return books() + "/" + name; }

  void writeFile(const std::string& path, size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'b');
  }
  void writeIndex(const PlistArray& items) {
    ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"Items", PlistValue(items)}}),
                               bookPath(kLVLibraryIndexName), PlistFormat::XML, nullptr));
  }
  void addBooks(const std::vector<Book>& list) {
    PlistArray items;
    for (const Book& b : list) {
      writeFile(bookPath(b.name), b.size);
      items.push_back(PlistValue(PlistDictionary{{"Name", PlistValue(b.name)},
                                                 {"Urgency", PlistValue(b.urgency)},
                                                 {"Periodic", PlistValue(b.periodic)}}));
    }
    writeIndex(items);
  }
  std::vector<std::string> indexNames() {
    std::vector<std::string> out;
    auto root = PlistReadFile(bookPath(kLVLibraryIndexName), nullptr, nullptr);
    if (!root || !root->dictionary() || !root->dictionary()->array("Items")) return out;
    for (const PlistValue& v : *root->dictionary()->array("Items"))
      if (v.dictionary() && v.dictionary()->string("Name")) out.push_back(*v.dictionary()->string("Name"));
    return out;
  }
  bool exists(const std::string& name) { return access(bookPath(name).c_str(), F_OK) == 0; }

  const std::vector<Book> kShelf = {
      {"low.epub", 1, true, 100}, {"mid.epub", 2, false, 200}, {"high.epub", 3, true, 400}, {"urgent.epub", 4, false, 800}};

  ScopedDeviceRoot root_;
  const PlistValue volume_ = PlistValue("/private/var");
};

// The amount at an urgency is the sum of the items that may go at it or below.
TEST_F(LivranaTest, PurgeableAmountGrowsWithUrgency) {
  std::filesystem::create_directories(root_("/private/var"));
  addBooks(kShelf);
  const struct { int32_t urgency; int64_t amount; } cases[] = {
      {0, 0}, {1, 100}, {2, 300}, {3, 700}, {4, 1500}, {5, 1500}};
  for (const auto& c : cases)
    EXPECT_EQ(LVLibrary().purgeableAmountForVolume(volume_, c.urgency), c.amount) << c.urgency;
  EXPECT_TRUE(exists("urgent.epub"));  // measuring removes nothing
}

// A purge without an amount removes every item of its urgency, and the index forgets them.
TEST_F(LivranaTest, PurgeWithoutAmountRemovesAllEligible) {
  addBooks(kShelf);
  EXPECT_EQ(LVLibrary().purgeVolume(volume_, 2, PlistValue()), 300);
  EXPECT_FALSE(exists("low.epub"));
  EXPECT_FALSE(exists("mid.epub"));
  EXPECT_TRUE(exists("high.epub"));
  EXPECT_EQ(indexNames(), (std::vector<std::string>{"high.epub", "urgent.epub"}));
  EXPECT_EQ(LVLibrary().purgeableAmountForVolume(volume_, 4), 1200);
}

// An amount needed stops the purge once it is reached, lowest urgency first.
TEST_F(LivranaTest, PurgeStopsAtAmountNeeded) {
  addBooks(kShelf);
  const struct { int64_t needed; int64_t freed; } cases[] = {{0, 0}, {1, 100}, {100, 100}, {101, 300}, {5000, 1500}};
  for (const auto& c : cases) {
    addBooks(kShelf);
    EXPECT_EQ(LVLibrary().purgeVolume(volume_, 4, PlistValue(static_cast<long long>(c.needed))), c.freed)
        << c.needed;
  }
}

// Housekeeping removes only the items marked for it.
TEST_F(LivranaTest, PeriodicPurgeRemovesOnlyPeriodicItems) {
  addBooks(kShelf);
  EXPECT_EQ(LVLibrary().periodicPurgeVolume(volume_, 4, PlistValue()), 500);
  EXPECT_FALSE(exists("low.epub"));
  EXPECT_TRUE(exists("mid.epub"));
  EXPECT_FALSE(exists("high.epub"));
  EXPECT_TRUE(exists("urgent.epub"));
}

// Index entries that name something outside the folder, a link, a folder or
// the index are never counted or removed.
TEST_F(LivranaTest, HostileIndexEntriesAreSkipped) {
  std::string outside = root_("/outside.txt");
  writeFile(outside, 50);
  std::filesystem::create_directories(bookPath("folder"));
  ASSERT_EQ(symlink(outside.c_str(), bookPath("link.epub").c_str()), 0);
  std::filesystem::create_directories(root_("/private/var/mobile/Media/other"));
  writeFile(root_("/private/var/mobile/Media/other/x"), 70);
  PlistArray items;
  for (const char* name : {"../other/x", "../../../../../outside.txt", "/etc/passwd", outside.c_str(), "link.epub",
                           "folder", ".", "..", "", kLVLibraryIndexName})
    items.push_back(PlistValue(PlistDictionary{{"Name", PlistValue(name)}, {"Urgency", PlistValue(1)}}));
  writeFile(bookPath("real.epub"), 10);
  items.push_back(PlistValue(PlistDictionary{{"Name", PlistValue("real.epub")}, {"Urgency", PlistValue(1)}}));
  writeIndex(items);

  EXPECT_EQ(LVLibrary().purgeableAmountForVolume(volume_, 4), 10);
  EXPECT_EQ(LVLibrary().purgeVolume(volume_, 4, PlistValue()), 10);
  EXPECT_EQ(access(outside.c_str(), F_OK), 0);
  EXPECT_EQ(access(root_("/private/var/mobile/Media/other/x").c_str(), F_OK), 0);
  EXPECT_EQ(access(bookPath("link.epub").c_str(), F_OK), 0);
  EXPECT_TRUE(std::filesystem::is_directory(bookPath("folder")));
  EXPECT_TRUE(exists(kLVLibraryIndexName));
}

// Malformed indexes and entries give nothing to purge instead of failing.
TEST_F(LivranaTest, MalformedIndexGivesZero) {
  writeFile(bookPath("a.epub"), 10);
  const std::vector<std::string> bodies = {
      "", "not a property list", "<plist><array/></plist>",
      "<plist><dict><key>Items</key><string>x</string></dict></plist>",
      "<plist><dict><key>Items</key><array><string>a.epub</string>"
      "<dict><key>Name</key><string>a.epub</string><key>Urgency</key><integer>9</integer></dict>"
      "<dict><key>Name</key><string>a.epub</string><key>Urgency</key><string>1</string></dict>"
      "<dict><key>Name</key><integer>1</integer><key>Urgency</key><integer>1</integer></dict>"
      "</array></dict></plist>"};
  for (const std::string& body : bodies) {
    std::ofstream(bookPath(kLVLibraryIndexName), std::ios::binary | std::ios::trunc) << body;
    EXPECT_EQ(LVLibrary().purgeableAmountForVolume(volume_, 4), 0) << body;
    EXPECT_EQ(LVLibrary().purgeVolume(volume_, 4, PlistValue()), 0) << body;
  }
  EXPECT_TRUE(exists("a.epub"));
}

// A volume that is not a device path, or does not exist, holds no books.
TEST_F(LivranaTest, UnknownVolumeGivesZero) {
  addBooks(kShelf);
  for (const PlistValue& v : {PlistValue(), PlistValue(7), PlistValue(""), PlistValue("private/var"),
                              PlistValue("/no/such/volume")}) {
    EXPECT_EQ(LVLibrary().purgeableAmountForVolume(v, 4), 0) << v.typeName();
    EXPECT_EQ(LVLibrary().purgeVolume(v, 4, PlistValue()), 0) << v.typeName();
  }
  EXPECT_TRUE(exists("low.epub"));
}

// A missing books folder or index is an empty library.
TEST_F(LivranaTest, MissingLibraryIsEmpty) {
  EXPECT_EQ(LVLibrary().purgeVolume(volume_, 4, PlistValue()), 0);
  std::filesystem::remove_all(books());
  EXPECT_EQ(LVLibrary().purgeableAmountForVolume(volume_, 4), 0);
}

// An item listed but already gone is dropped from the index and not counted as freed.
TEST_F(LivranaTest, VanishedItemIsDroppedFromIndex) {
  addBooks(kShelf);
  ASSERT_EQ(unlink(bookPath("low.epub").c_str()), 0);
  EXPECT_EQ(LVLibrary().purgeVolume(volume_, 1, PlistValue()), 0);
  EXPECT_EQ(indexNames(), (std::vector<std::string>{"mid.epub", "high.epub", "urgent.epub"}));
}

// A cancel from another library object stops a running purge after the item in hand.
TEST_F(LivranaTest, CancelFromAnotherObjectStopsRunningPurge) {
  addBooks(kShelf);
  std::vector<std::string> removed;
  LVLibrary::setPurgeStepHookForTesting([&](const std::string& name) {
    removed.push_back(name);
    LVLibrary().cancelPurge();
  });
  EXPECT_EQ(LVLibrary().purgeVolume(volume_, 4, PlistValue()), 100);
  EXPECT_EQ(removed, std::vector<std::string>{"low.epub"});
  EXPECT_EQ(indexNames(), (std::vector<std::string>{"mid.epub", "high.epub", "urgent.epub"}));
  // A cancel ends only the purges running at the time.
  LVLibrary::setPurgeStepHookForTesting(nullptr);
  EXPECT_EQ(LVLibrary().purgeVolume(volume_, 4, PlistValue()), 1400);
}

}  // namespace
