// The error value: its one-line description and its property-list form.
#include "platform/foundation/TNError.h"

#include <gtest/gtest.h>

// Checks error values built by make and posix in three forms: the one-line description, the bare
// descriptionText and the property list. Description strings are compared exactly, and the
// round-trip test then uses that same text to decide whether a rebuilt error equals its source.
// The fromPlist cases cover what is rejected, what is tolerated and how long a chain may be.
TEST(TNError, Description) {
  TNErrorRef posix = TNError::posix(2);
  // The underlying error prints as one more UserInfo entry in braces of its own, so the expected
  // text ends in three: inner UserInfo, underlying entry, outer UserInfo.
  TNErrorRef withInfo = TNError::make("TNInstallerErrorDomain", 25,
                                      PlistDictionary{{"LegacyErrorString", "APIInternalError"},
                                                      {kLocalizedDescriptionKey, "Bad option"}},
                                      posix);
  struct Case {
    TNErrorRef error;
    std::string text;
  } cases[] = {
      {TNError::make("D", 1), "Error Domain=D Code=1 \"(null)\""},
      {TNError::make("D", -3, PlistDictionary{{"k", "v w"}}), "Error Domain=D Code=-3 \"(null)\" UserInfo={k=v w}"},
      {posix, "Error Domain=POSIXErrorDomain Code=2 \"No such file or directory\" "
              "UserInfo={LocalizedDescription=No such file or directory}"},
      {withInfo, "Error Domain=TNInstallerErrorDomain Code=25 \"Bad option\" UserInfo={LegacyErrorString="
                 "APIInternalError, LocalizedDescription=Bad option, UnderlyingError={Error "
                 "Domain=POSIXErrorDomain Code=2 \"No such file or directory\" "
                 "UserInfo={LocalizedDescription=No such file or directory}}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error->description(), c.text);
  EXPECT_EQ(TNError::make("D", 1)->descriptionText(), "(null)");
  EXPECT_EQ(posix->descriptionText(), "No such file or directory");
  EXPECT_EQ(TNError::posix(13, "open of /x failed")->descriptionText(), "open of /x failed");
}

// An error crosses a process boundary as a property list and comes back whole.
TEST(TNError, PropertyListRoundTrip) {
  TNErrorRef inner = TNError::posix(61);
  TNErrorRef outer = TNError::make("TNInstallerErrorDomain", 4, PlistDictionary{{"FunctionName", "f"}}, inner);
  TNErrorRef back = TNError::fromPlist(PlistValue(outer->toPlist()));
  ASSERT_TRUE(back);
  // Comparing descriptions covers domain, code, user info and the nested error at once, since the
  // text prints them all.
  EXPECT_EQ(back->description(), outer->description());
  ASSERT_TRUE(back->underlyingError());
  EXPECT_EQ(back->underlyingError()->code(), 61);
}

// Values that do not describe an error give nullptr; a too-deep chain is cut.
TEST(TNError, FromPlistRejectsOtherValues) {
  // Each value breaks one requirement: a dictionary, a string Domain and a numeric Code. The
  // string "1" is not converted to a number.
  PlistValue cases[] = {
      PlistValue(),
      PlistValue("Error"),
      PlistValue(PlistDictionary{{"Domain", "D"}}),
      PlistValue(PlistDictionary{{"Code", 1}}),
      PlistValue(PlistDictionary{{"Domain", 5}, {"Code", 1}}),
      PlistValue(PlistDictionary{{"Domain", "D"}, {"Code", "1"}}),
  };
  for (const PlistValue& v : cases) EXPECT_EQ(TNError::fromPlist(v), nullptr) << v.description();

  // A wrong-typed user information or underlying entry is dropped, not fatal.
  TNErrorRef lenient = TNError::fromPlist(PlistValue(
      PlistDictionary{{"Domain", "D"}, {"Code", 1}, {"UserInfo", "x"}, {"Underlying", 7}}));
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->userInfo().empty());
  EXPECT_FALSE(lenient->underlyingError());

  TNErrorRef chain = TNError::make("D", 0);
  for (int i = 1; i < 100; ++i) chain = TNError::make("D", i, {}, chain);
  TNErrorRef cut = TNError::fromPlist(PlistValue(chain->toPlist()));
  ASSERT_TRUE(cut);
  // The chain holds 100 errors, code 99 outermost and code 0 innermost. The count includes the
  // outermost error, so 33 means one error with 32 nested below it.
  int depth = 0;
  for (TNErrorRef e = cut; e; e = e->underlyingError()) ++depth;
  EXPECT_EQ(depth, 33);
}
