// The device property store: answers from a file below the device root,
// test overrides on top, booleans false when absent.
#include "platform/deviceprops/Sentiq.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/plist/PlistSerialization.h"
#include "tests/TestSupport.h"

namespace {
struct SentiqReset {
  ~SentiqReset() { SentiqResetForTesting(); }
};

// Writes the device's property file; false when the codec cannot (yet).
bool writeProperties(const PlistDictionary& answers) {
  std::filesystem::create_directories(std::filesystem::path(SentiqPropertiesPath()).parent_path());
  return PlistWriteFile(PlistValue(answers), SentiqPropertiesPath(), PlistFormat::XML, nullptr);
}
}  // namespace

TEST(Sentiq, PathIsBelowTheDeviceRoot) {
  ScopedDeviceRoot root;
  EXPECT_EQ(SentiqPropertiesPath(), root.path() + "/System/Library/DeviceProperties/DeviceProperties.plist");
}

// Without a file every answer is nil and every boolean false; overrides
// answer on their own and go away again.
TEST(Sentiq, OverridesWithoutAFile) {
  ScopedDeviceRoot root;
  SentiqReset reset;
  EXPECT_TRUE(SentiqCopyAnswer("ProductVersion").isNull());
  EXPECT_FALSE(SentiqGetBoolAnswer("InternalBuild"));
  SentiqSetAnswerForTesting("InternalBuild", true);
  SentiqSetAnswerForTesting("ProductVersion", "14.2");
  EXPECT_TRUE(SentiqGetBoolAnswer("InternalBuild"));
  EXPECT_EQ(SentiqCopyAnswer("ProductVersion"), PlistValue("14.2"));
  SentiqSetAnswerForTesting("InternalBuild", PlistValue());
  EXPECT_FALSE(SentiqGetBoolAnswer("InternalBuild"));
  SentiqSetAnswerForTesting("ProductVersion", "x");
  SentiqResetForTesting();
  EXPECT_TRUE(SentiqCopyAnswer("ProductVersion").isNull());
}

// The file answers by key; booleans come from numbers only; an override wins;
// a rewritten file is read again.
TEST(Sentiq, AnswersFromTheFile) {
  ScopedDeviceRoot root;
  SentiqReset reset;
  if (!writeProperties({{"InternalBuild", true}, {"ProductVersion", "14.0"}, {"Count", 2},
                        {"Zero", 0}, {"Word", "YES"}}))
    GTEST_SKIP() << "property-list codec not available";
  struct Case {
    const char* key;
    bool expected;
  } booleans[] = {{"InternalBuild", true}, {"Count", true}, {"Zero", false},
                  {"Word", false}, {"Absent", false}};
  for (const Case& c : booleans) EXPECT_EQ(SentiqGetBoolAnswer(c.key), c.expected) << c.key;
  EXPECT_EQ(SentiqCopyAnswer("ProductVersion"), PlistValue("14.0"));
  SentiqSetAnswerForTesting("ProductVersion", "15.1");
  EXPECT_EQ(SentiqCopyAnswer("ProductVersion"), PlistValue("15.1"));
  SentiqSetAnswerForTesting("ProductVersion", PlistValue());

  ASSERT_TRUE(writeProperties({{"InternalBuild", false}, {"ProductVersion", "14.1"}}));
  EXPECT_FALSE(SentiqGetBoolAnswer("InternalBuild"));
  EXPECT_EQ(SentiqCopyAnswer("ProductVersion"), PlistValue("14.1"));
}

// A file that is not a dictionary property list answers nothing.
TEST(Sentiq, UnreadableFileAnswersNothing) {
  ScopedDeviceRoot root;
  SentiqReset reset;
  std::filesystem::create_directories(std::filesystem::path(SentiqPropertiesPath()).parent_path());
  for (const char* content : {"not a plist", ""}) {
    FILE* f = fopen(SentiqPropertiesPath().c_str(), "w");
    ASSERT_TRUE(f);
    fputs(content, f);
    fclose(f);
    EXPECT_TRUE(SentiqCopyAnswer("ProductVersion").isNull());
    EXPECT_FALSE(SentiqGetBoolAnswer("InternalBuild"));
  }
}
