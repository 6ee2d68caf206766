// The shared snapshot record: what a new request starts from, and the fields
// the programs fill in as the request goes.
#include "library/bundles/TNGlimmetAppSnapshot.h"

#include <gtest/gtest.h>

namespace {

class RecordOnly : public TNGlimmetAppSnapshot {
 public:
  using TNGlimmetAppSnapshot::TNGlimmetAppSnapshot;
  bool createSnapshotWithError(TNErrorRef*) override { return false; }
};

// A new record keeps its arguments, holds no lock and has no result yet; the
// flags are kept apart.
TEST(TNGlimmetAppSnapshotTest, NewRecordKeepsItsArgumentsAndStartsEmpty) {
  for (bool onlyV1 : {false, true}) {
    for (bool placeholder : {false, true}) {
      RecordOnly record("com.example.companion", URL::fileURL("/tmp/snapshot", true), onlyV1, placeholder);
      EXPECT_EQ(record.bundleID(), "com.example.companion");
      EXPECT_EQ(record.destURL().path(), URL::fileURL("/tmp/snapshot", true).path());
      EXPECT_EQ(record.onlyV1(), onlyV1);
      EXPECT_EQ(record.placeholderOnly(), placeholder);
      EXPECT_FALSE(record.identifierLocked());
      EXPECT_FALSE(record.resultDict());
      EXPECT_TRUE(record.glimmetAppBundleID().empty());
      EXPECT_EQ(record.diskUsage(), 0u);
    }
  }
  RecordOnly record("com.example.companion", URL::fileURL("/tmp/snapshot", true), false, false);
  record.setIdentifierLocked(true);
  record.setGlimmetAppBundleID("com.example.companion.watch");
  record.setDiskUsage(uint64_t{1} << 40);
  record.setResultDict(PlistDictionary{{kTNGlimmetSnapshotDiskUsageKey, uint64_t{1} << 40},
                                       {kTNGlimmetSnapshotBundleIdentifierKey, "com.example.companion.watch"}});
  EXPECT_TRUE(record.identifierLocked());
  EXPECT_EQ(record.glimmetAppBundleID(), "com.example.companion.watch");
  EXPECT_EQ(record.diskUsage(), uint64_t{1} << 40);
  ASSERT_TRUE(record.resultDict());
  EXPECT_EQ(record.resultDict()->find(kTNGlimmetSnapshotDiskUsageKey)->uint64Value(), uint64_t{1} << 40);
}

}  // namespace
