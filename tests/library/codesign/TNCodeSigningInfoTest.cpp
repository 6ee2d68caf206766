// The code-signing record and its cache dictionary form.
#include "library/codesign/TNCodeSigningInfo.h"

#include "tests/TestSupport.h"

namespace {

// Builds code-signing records, turns them into dictionaries and reads them back, so that writer
// and reader are checked against each other. The first two tests wrap the written dictionary in a
// PlistValue and compare the record read from it with the original by value. The last two skip the
// writer and hand the reader wrong input: single entries of the wrong type, which still give a
// record, and objects that are no dictionary, which give none.
PlistDictionary sampleEntitlements() {
  return {{"application-identifier", "TEAM.com.example.app"}, {"get-task-allow", true}};
}

// A full record survives the dictionary form field by field, keys in the cache's order.
TEST(TNCodeSigningInfo, RoundTripKeepsEveryField) {
  // The four flags follow the order profile, UPP, ad-hoc, free profile. Only ad-hoc is false, so
  // swapping it with a neighbour would show in the comparison below.
  auto info = TNCodeSigningInfo::initWithSignerIdentity("Developer: A (TEAM)", "Org", "com.example.app",
                                                        sampleEntitlements(), true, true, false, true);
  PlistDictionary dict = info->dictionaryRepresentation();
  // Comparing whole vectors checks the order as well as the set of keys; a renamed, missing, extra
  // or moved key fails here.
  EXPECT_EQ(dict.keys(), (std::vector<std::string>{"com.corvane.Holdara.Entitlements", "SignerIdentity",
                                                   "SignerOrganization", "CodeInfoIdentifier", "ValidatedByProfile",
                                                   "ValidatedByUPP", "AdHocSigned", "ValidatedByFreeProfile"}));
  EXPECT_TRUE(dict.find("ValidatedByProfile")->isBoolean());
  PlistValue stored(dict);
  auto back = TNCodeSigningInfo::initWithDictionaryRepresentation(&stored);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, *info);
}

// An ad-hoc record without entitlements writes only what it has, and reads back so.
TEST(TNCodeSigningInfo, AdHocRecordWithoutEntitlements) {
  auto info = TNCodeSigningInfo::initWithSignerIdentity(std::nullopt, std::nullopt, "com.example.adhoc",
                                                        std::nullopt, false, false, true, false);
  PlistDictionary dict = info->dictionaryRepresentation();
  // An absent optional leaves its key out altogether instead of writing an empty value, which lets
  // the reader return nullopt again.
  EXPECT_FALSE(dict.contains("SignerIdentity"));
  EXPECT_FALSE(dict.contains("SignerOrganization"));
  EXPECT_FALSE(dict.contains("com.corvane.Holdara.Entitlements"));
  EXPECT_TRUE(dict.find("AdHocSigned")->boolValue());
  PlistValue stored(dict);
  auto back = TNCodeSigningInfo::initWithDictionaryRepresentation(&stored);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->entitlements(), std::nullopt);
  EXPECT_TRUE(back->isAdHocSigned());
  EXPECT_EQ(*back, *info);
}

// Entries of the wrong type are read as absent one by one; the rest stays.
TEST(TNCodeSigningInfo, WrongTypedEntriesAreIgnoredOneByOne) {
  PlistValue stored(PlistDictionary{{"SignerIdentity", 5},
                                    {"SignerOrganization", "Org"},
                                    {"CodeInfoIdentifier", PlistArray{}},
                                    {"com.corvane.Holdara.Entitlements", "not a dictionary"},
                                    {"ValidatedByProfile", "YES"},
                                    {"ValidatedByUPP", 1},
                                    {"AdHocSigned", PlistData{1}},
                                    {"ValidatedByFreeProfile", 0.0}});
  auto info = TNCodeSigningInfo::initWithDictionaryRepresentation(&stored);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->signerIdentity(), std::nullopt);
  EXPECT_EQ(info->signerOrganization(), "Org");
  EXPECT_EQ(info->codeInfoIdentifier(), std::nullopt);
  EXPECT_EQ(info->entitlements(), std::nullopt);
  EXPECT_FALSE(info->validatedByProfile());  // a string is no number
  // The writer stores booleans, but the reader takes numbers too: integer 1 reads as true and 0.0
  // as false, while the string and the data entry count as absent.
  EXPECT_TRUE(info->validatedByUPP());
  EXPECT_FALSE(info->isAdHocSigned());
  EXPECT_FALSE(info->validatedByFreeProfile());
}

// Anything but a dictionary gives no record and the error-level line.
TEST(TNCodeSigningInfo, NonDictionaryGivesNothing) {
  ScopedLogCapture log;
  PlistValue array(PlistArray{PlistValue("x")});
  PlistValue null;
  const PlistValue* objects[] = {nullptr, &array, &null};
  for (const PlistValue* object : objects) {
    EXPECT_EQ(TNCodeSigningInfo::initWithDictionaryRepresentation(object), nullptr);
  }
  auto lines = log.lines();
  // Three rejected objects give exactly three lines, so each call logs once.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].function, "-[TNCodeSigningInfo initWithDictionaryRepresentation:]");
  EXPECT_EQ(lines[0].message, "Dictionary parameter was nil or not a dictionary");
}

}  // namespace
