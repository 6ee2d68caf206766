// Tests of the purge service's model over a mock book library: what each
// operation passes on, urgency clamping with its log line, and the reply shape.
#include "purge/LVPurgana.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/TestSupport.h"

namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

class MockLibrary : public LVLibrary {
 public:
  MockLibrary() : LVLibrary("/nonexistent") {}
  MOCK_METHOD(int64_t, purgeableAmountForVolume, (const PlistValue&, int32_t), (override));
  MOCK_METHOD(int64_t, purgeVolume, (const PlistValue&, int32_t, const PlistValue&), (override));
  MOCK_METHOD(int64_t, periodicPurgeVolume, (const PlistValue&, int32_t, const PlistValue&), (override));
  MOCK_METHOD(void, cancelPurge, (), (override));
};

const char* kUnknownUrgency = "Unknown urgency value, defaulting to low.";

struct Fixture {
  std::shared_ptr<StrictMock<MockLibrary>> library = std::make_shared<StrictMock<MockLibrary>>();
  LVPurgana purgana;
  Fixture() { purgana.setLivrana(library); }
};

size_t countUnknownUrgency(const ScopedLogCapture& log) {
  size_t n = 0;
  for (const auto& line : log.messages()) n += line == kUnknownUrgency;
  return n;
}

const PlistDictionary kInfo = {{"PURGANA_VOLUME", PlistValue("/private/var")}, {"PURGANA_AMOUNT", PlistValue(4096)}};

// Urgencies outside 1 to 4 are logged once per call and become 1; the others pass unchanged.
TEST(LVPurganaTest, UrgencyIsClampedToLowWithOneLogLine) {
  const struct { int32_t given; int32_t passed; bool logged; } cases[] = {
      {1, 1, false}, {2, 2, false}, {3, 3, false}, {4, 4, false},
      {0, 1, true},  {5, 1, true},  {-1, 1, true}, {INT32_MIN, 1, true}, {INT32_MAX, 1, true}};
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_CALL(*f.library, purgeableAmountForVolume(_, c.passed)).WillOnce(Return(1));
    EXPECT_CALL(*f.library, purgeVolume(_, c.passed, _)).WillOnce(Return(2));
    EXPECT_CALL(*f.library, periodicPurgeVolume(_, c.passed, _)).WillOnce(Return(3));
    ScopedLogCapture log;
    (void)f.purgana.purgeable(kInfo, c.given);
    (void)f.purgana.purge(kInfo, c.given);
    (void)f.purgana.periodic(kInfo, c.given);
    EXPECT_EQ(countUnknownUrgency(log), c.logged ? 3u : 0u) << c.given;
  }
}

// Volume and amount needed reach the library unchanged; the reply has exactly the two keys.
TEST(LVPurganaTest, PassesVolumeAndAmountAndRepliesWithTwoKeys) {
  Fixture f;
  EXPECT_CALL(*f.library, purgeableAmountForVolume(PlistValue("/private/var"), 2)).WillOnce(Return(111));
  EXPECT_CALL(*f.library, purgeVolume(PlistValue("/private/var"), 3, PlistValue(4096))).WillOnce(Return(222));
  EXPECT_CALL(*f.library, periodicPurgeVolume(PlistValue("/private/var"), 4, PlistValue(4096))).WillOnce(Return(-5));
  const struct { PlistDictionary reply; int64_t amount; } cases[] = {
      {f.purgana.purgeable(kInfo, 2), 111}, {f.purgana.purge(kInfo, 3), 222}, {f.purgana.periodic(kInfo, 4), -5}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.size(), 2u);
    ASSERT_TRUE(c.reply.string("PURGANA_VOLUME"));
    EXPECT_EQ(*c.reply.string("PURGANA_VOLUME"), "/private/var");
    const PlistValue* amount = c.reply.find("PURGANA_AMOUNT");
    ASSERT_TRUE(amount && amount->isInteger());
    EXPECT_EQ(amount->int64Value(), c.amount);
  }
}

// A purge info without an amount passes no amount needed, for both purges.
TEST(LVPurganaTest, MissingAmountPassesNoAmount) {
  Fixture f;
  PlistDictionary info = {{"PURGANA_VOLUME", PlistValue("/private/var")}};
  EXPECT_CALL(*f.library, purgeVolume(_, 1, PlistValue())).WillOnce(Return(0));
  EXPECT_CALL(*f.library, periodicPurgeVolume(_, 1, PlistValue())).WillOnce(Return(0));
  (void)f.purgana.purge(info, 1);
  (void)f.purgana.periodic(info, 1);
}

// The periodic operation reaches the periodic purge and never the on-demand one
// (the strict mock fails on any other call).
TEST(LVPurganaTest, PeriodicNeverReachesOnDemandPurge) {
  Fixture f;
  EXPECT_CALL(*f.library, periodicPurgeVolume(_, 2, _)).WillOnce(Return(7));
  EXPECT_EQ(f.purgana.periodic(kInfo, 2).find("PURGANA_AMOUNT")->int64Value(), 7);
}

// A volume of another type is passed on and echoed as it came.
TEST(LVPurganaTest, VolumeOfAnyTypeIsEchoed) {
  Fixture f;
  PlistDictionary info = {{"PURGANA_VOLUME", PlistValue(42)}};
  EXPECT_CALL(*f.library, purgeableAmountForVolume(PlistValue(42), 1)).WillOnce(Return(0));
  PlistDictionary reply = f.purgana.purgeable(info, 1);
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_EQ(*reply.find("PURGANA_VOLUME"), PlistValue(42));
}

// Without a volume nothing is asked of the library and the reply carries only a zero amount.
TEST(LVPurganaTest, MissingVolumeAsksNothing) {
  Fixture f;
  PlistDictionary info = {{"PURGANA_AMOUNT", PlistValue(10)}};
  for (const PlistDictionary& reply : {f.purgana.purgeable(info, 1), f.purgana.purge(info, 1),
                                       f.purgana.periodic(info, 1), f.purgana.purge(PlistDictionary(), 9)}) {
    EXPECT_EQ(reply, (PlistDictionary{{"PURGANA_AMOUNT", PlistValue(0)}}));
  }
}

// Cancel is forwarded to the library and nothing else.
TEST(LVPurganaTest, CancelForwardsToLibrary) {
  Fixture f;
  EXPECT_CALL(*f.library, cancelPurge()).Times(1);
  f.purgana.cancelPurge();
}

// A new object comes with its own book library over the device's books folder.
TEST(LVPurganaTest, InitCreatesLibrary) {
  ScopedDeviceRoot root;
  LVPurgana a, b;
  ASSERT_TRUE(a.livrana());
  EXPECT_NE(a.livrana(), b.livrana());
  EXPECT_EQ(a.livrana()->booksDirectory(), root("/private/var/mobile/Media/Books"));
}

}  // namespace
