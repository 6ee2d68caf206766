// Entitlement readers: the rule for missing and badly typed values of each
// key, group lists, identifiers, the network-configuration grant and
// placeholder entitlement files written by plistlib.
#include "library/base/TNEntitlements.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/TestSupport.h"
#include "tests/platform/PlistTestSupport.h"

namespace {

using Strings = std::vector<std::string>;

// Feeds hand-built entitlement dictionaries to the TN entitlement readers and compares what comes
// back, including the log lines for badly typed values. Nearly every test walks a table: each row
// becomes one dictionary, and SCOPED_TRACE names the row when an expectation fails. Results keep
// "nothing usable" (std::nullopt) apart from "present but empty" (an empty list), and the
// expectations depend on that difference. The last test takes its dictionaries from files that a
// Python script generates, then passes them through the same readers. BooleanReader ties a reader
// to its key and to its answer for a value that is not a number.
struct BooleanReader {
  const char* name;
  bool (*read)(const PlistDictionary*);
  const char* key;
  bool fallback;
};

// Only container-required falls back to true, so it is the row that tells the fallback apart from
// a plain false. A reader added here gets the full set of value checks below.
const BooleanReader kBooleanReaders[] = {
    {"upgrade-enabled", TNHasUpgradeEnabledEntitlement, "com.corvane.private.tavrin.upgrade-enabled", false},
    {"container-required", TNHasContainerRequiredEntitlement,
     "com.corvane.private.security.container-required", true},
    {"no-container", TNHasNoContainerEntitlement, "com.corvane.private.security.no-container", false},
    {"platform-application", TNHasPlatformApplicationEntitlement, "platform-application", false},
    {"system-container", TNHasSystemContainerEntitlement, "com.corvane.security.system-container", false},
    {"pipora-services", TNHasPiporaServicesAllowedEntitlement,
     "com.corvane.private.tavrin.pipora-services-enabled", false},
    {"beta-reports", TNHasBetaReportsActiveEntitlement, "beta-reports-active", false},
};

// Numbers give their truth value, other types the key's fallback, and a
// missing key or no dictionary always NO, for every boolean reader.
TEST(TNEntitlementsTest, BooleanReadersFollowOneRule) {
  struct Case {
    const char* name;
    PlistValue value;
    bool isNumber;
    // Read only when isNumber is set; for other types the expected answer comes from the reader's
    // fallback.
    bool truth;
  };
  // Booleans count as numbers here. Nothing is parsed or unwrapped: "YES" and an array holding
  // true are both treated as the wrong type, not as true.
  const Case cases[] = {
      {"true", true, true, true},       {"false", false, true, false},
      {"zero", 0, true, false},         {"one", 1, true, true},
      {"real", 2.5, true, true},        {"string", "YES", false, false},
      {"empty string", "", false, false}, {"array", PlistArray{true}, false, false},
      {"dictionary", PlistDictionary{}, false, false}, {"data", PlistData{1}, false, false},
  };
  for (const BooleanReader& reader : kBooleanReaders) {
    SCOPED_TRACE(reader.name);
    EXPECT_FALSE(reader.read(nullptr));
    PlistDictionary empty;
    EXPECT_FALSE(reader.read(&empty));
    // A filled dictionary without the key must answer like an empty one: false even for
    // container-required, because the fallback covers a badly typed value, not a missing one.
    PlistDictionary otherKeyOnly{{"some-other-key", true}};
    EXPECT_FALSE(reader.read(&otherKeyOnly));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      PlistDictionary entitlements{{reader.key, c.value}};
      // For example, "YES" gives true under container-required and false under no-container, while
      // 0 gives false under both.
      EXPECT_EQ(reader.read(&entitlements), c.isNumber ? c.truth : reader.fallback);
      // The general getter is asked with the opposite fallback, which shows that the answer
      // follows the argument and not the key: "YES" under container-required is true through its
      // reader but false here.
      EXPECT_EQ(TNGetBooleanEntitlement(&entitlements, reader.key, !reader.fallback),
                c.isNumber ? c.truth : !reader.fallback);
    }
  }
}

// A non-number value is logged at debug level with the fallback it takes.
TEST(TNEntitlementsTest, NonBooleanValueIsLoggedWithItsFallback) {
  ScopedLogCapture log;
  // This key's fallback is true, so the result below comes from the fallback and matches the
  // "assuming true" at the end of the message; the word "sure" is never interpreted.
  PlistDictionary entitlements{{"com.corvane.private.security.container-required", "sure"}};
  EXPECT_TRUE(TNHasContainerRequiredEntitlement(&entitlements));
  // Exactly one line is expected, and the assertion stops the test before lines()[0] is read from
  // an empty log.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, kSyslaneLevelDebug);
  EXPECT_EQ(log.lines()[0].function, "TNGetBooleanEntitlement");
  EXPECT_EQ(log.lines()[0].message,
            "Found non-boolean value for boolean entitlement "
            "com.corvane.private.security.container-required: sure ; assuming true.");
}

// Application groups: one string, arrays with duplicates, an empty array, and
// malformed values with their error lines.
TEST(TNEntitlementsTest, ApplicationGroupsFromEachShape) {
  const char* key = "com.corvane.security.application-groups";
  struct Case {
    const char* name;
    PlistValue value;
    // std::nullopt stands for a malformed value, an empty list for a well-formed entitlement that
    // names no group.
    std::optional<Strings> groups;
    // A null pointer means the row makes no check of the log.
    const char* errorLine;
  };
  // Duplicates collapse onto their first occurrence without sorting, so b, a, b, a becomes b, a.
  // One wrong member discards the whole array: "group.a" with 7 gives nothing, not "group.a"
  // alone.
  const Case cases[] = {
      {"one string", "group.a", Strings{"group.a"}, nullptr},
      {"array", PlistArray{"group.a", "group.b"}, Strings{"group.a", "group.b"}, nullptr},
      {"duplicates", PlistArray{"group.b", "group.a", "group.b", "group.a"}, Strings{"group.b", "group.a"},
       nullptr},
      {"empty array", PlistArray{}, Strings{}, nullptr},
      {"number among strings", PlistArray{"group.a", 7}, std::nullopt,
       "Entitlement com.corvane.security.application-groups contains non-string values; ignoring."},
      {"boolean", true, std::nullopt,
       "Entitlement com.corvane.security.application-groups does not contain supported types; ignoring."},
      {"dictionary", PlistDictionary{{"group.a", true}}, std::nullopt,
       "Entitlement com.corvane.security.application-groups does not contain supported types; ignoring."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row keeps earlier rows' lines out. Both calls below run under it,
    // so only the first line is compared and the number of lines is left open.
    ScopedLogCapture log;
    PlistDictionary entitlements{{key, c.value}};
    EXPECT_EQ(TNCopyApplicationGroupEntitlement(&entitlements), c.groups);
    // Presence is what counts, not the number of groups: the empty array still answers true.
    EXPECT_EQ(TNHasAnyApplicationGroupEntitlements(&entitlements), c.groups.has_value());
    if (c.errorLine) {
      ASSERT_FALSE(log.lines().empty());
      EXPECT_EQ(log.lines()[0].level, kSyslaneLevelError);
      EXPECT_EQ(log.lines()[0].function, "_TNCommonCopyGroupEntitlement");
      EXPECT_EQ(log.lines()[0].message, c.errorLine);
    }
  }
  EXPECT_EQ(TNCopyApplicationGroupEntitlement(nullptr), std::nullopt);
  EXPECT_FALSE(TNHasAnyApplicationGroupEntitlements(nullptr));
}

// System groups come from the first key unless it is absent, malformed or
// empty; then from the second, which may itself be empty (still YES).
TEST(TNEntitlementsTest, SystemGroupsFallBackToGroupContainers) {
  const char* groups = "com.corvane.security.system-groups";
  const char* containers = "com.corvane.security.system-group-containers";
  struct Case {
    const char* name;
    PlistDictionary entitlements;
    std::optional<Strings> expected;
  };
  // The two keys are never merged: with sys.a under the first, sys.b is ignored. An empty first
  // list is not kept as a last resort either, so with the second key absent the result is
  // std::nullopt, whereas two empty arrays give an empty list.
  const Case cases[] = {
      {"first key", {{groups, PlistArray{"sys.a"}}, {containers, PlistArray{"sys.b"}}}, Strings{"sys.a"}},
      {"first empty", {{groups, PlistArray{}}, {containers, PlistArray{"sys.b", "sys.b"}}}, Strings{"sys.b"}},
      {"first absent", {{containers, "sys.c"}}, Strings{"sys.c"}},
      {"first malformed", {{groups, 3}, {containers, PlistArray{"sys.d"}}}, Strings{"sys.d"}},
      {"both empty", {{groups, PlistArray{}}, {containers, PlistArray{}}}, Strings{}},
      {"first empty, second absent", {{groups, PlistArray{}}}, std::nullopt},
      {"neither", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TNCopySystemGroupEntitlement(&c.entitlements), c.expected);
    EXPECT_EQ(TNHasAnySystemGroupEntitlements(&c.entitlements), c.expected.has_value());
  }
}

// The application identifier is a string or nothing; previous identifiers
// are strings or an array of strings, nothing else.
TEST(TNEntitlementsTest, IdentifierEntitlements) {
  PlistDictionary good{{"application-identifier", "TEAM.com.example.app"},
                       {"previous-application-identifiers", PlistArray{"OLD.com.example.app", "X.y"}}};
  EXPECT_EQ(TNCopyApplicationIdentifierEntitlement(&good), "TEAM.com.example.app");
  EXPECT_EQ(TNCopyPreviousApplicationIdentifiersEntitlement(&good),
            (Strings{"OLD.com.example.app", "X.y"}));

  PlistDictionary single{{"previous-application-identifiers", "OLD.one"}};
  EXPECT_EQ(TNCopyPreviousApplicationIdentifiersEntitlement(&single), Strings{"OLD.one"});

  // Each value is wrong for both keys. The array fails as an application identifier because it is
  // not a string, and as previous identifiers because of the 1 in it; "OLD.one" is not salvaged. A
  // plain string is left out, being valid for both.
  const PlistValue wrong[] = {PlistDictionary{{"OLD.one", true}}, PlistArray{"OLD.one", 1}, 5, true,
                              PlistData{'x'}};
  for (const PlistValue& value : wrong) {
    SCOPED_TRACE(value.description());
    PlistDictionary entitlements{{"application-identifier", value},
                                 {"previous-application-identifiers", value}};
    EXPECT_EQ(TNCopyApplicationIdentifierEntitlement(&entitlements), std::nullopt);
    EXPECT_EQ(TNCopyPreviousApplicationIdentifiersEntitlement(&entitlements), std::nullopt);
  }
  EXPECT_EQ(TNCopyApplicationIdentifierEntitlement(nullptr), std::nullopt);
  EXPECT_EQ(TNCopyPreviousApplicationIdentifiersEntitlement(nullptr), std::nullopt);
}

// Either network-configuration key grants with any value but false: an
// explicit NO (or 0) grants nothing.
TEST(TNEntitlementsTest, VPNEntitlementNeedsAValueOtherThanFalse) {
  const char* vpn = "com.corvane.networking.vpn.configuration";
  const char* filtering = "com.corvane.networking.filtering.configuration";
  struct Case {
    const char* name;
    PlistDictionary entitlements;
    bool granted;
  };
  // The value's content does not matter, so even an empty dictionary grants. A false under the
  // first key does not veto the second: vpn false with a filtering array is still granted.
  const Case cases[] = {
      {"vpn array", {{vpn, PlistArray{"allow-vpn"}}}, true},
      {"filtering only, string", {{filtering, "content-filter"}}, true},
      {"filtering only, dictionary", {{filtering, PlistDictionary{}}}, true},
      {"vpn true", {{vpn, true}}, true},
      {"vpn false", {{vpn, false}}, false},
      {"vpn zero", {{vpn, 0}}, false},
      {"vpn false, filtering granted", {{vpn, false}, {filtering, PlistArray{"x"}}}, true},
      {"both false", {{vpn, false}, {filtering, false}}, false},
      {"neither", {{"platform-application", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TNHasVPNEntitlement(&c.entitlements), c.granted);
  }
  EXPECT_FALSE(TNHasVPNEntitlement(nullptr));
}

// Placeholder entitlements are read from a dictionary file in either
// encoding; every other shape of the file gives nothing.
TEST(TNEntitlementsTest, PlaceholderEntitlementsFromPlistlibFiles) {
  std::string python = FindProgramOnPath("python3");
  // Skips before the temporary directory is made, so there is nothing to remove.
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH";
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  CommandResult made =
      RunCommand({python, std::string(TN_SOURCE_DIR) + "/tools/make-placeholder-bundles.py", dir});
  // Stops when the script fails, because the expectations of std::nullopt further down would also
  // hold for a directory with no bundles in it.
  ASSERT_EQ(made.status, 0) << made.output;

  // Both encodings must yield the same values, so one set of expectations serves the two bundles.
  for (const char* name : {"binary.app", "xml.app"}) {
    SCOPED_TRACE(name);
    std::optional<PlistDictionary> entitlements =
        TNCopyPlaceholderEntitlements(URL::fileURL(dir + "/" + name, true));
    // Must come before the dereferences below, which are undefined on an empty optional.
    ASSERT_TRUE(entitlements);
    EXPECT_EQ(TNCopyApplicationIdentifierEntitlement(&*entitlements), "TEAMID.com.example.placeholder");
    EXPECT_EQ(TNCopyApplicationGroupEntitlement(&*entitlements), (Strings{"group.b", "group.a"}));
    EXPECT_FALSE(TNHasPlatformApplicationEntitlement(&*entitlements));
  }
  for (const char* name : {"array.app", "garbage.app", "truncated.app", "folder.app", "missing.app",
                           "no-such-bundle.app"}) {
    SCOPED_TRACE(name);
    // An unusable file gives std::nullopt rather than an empty dictionary, so a caller can tell it
    // from a bundle that simply has no entitlements.
    EXPECT_EQ(TNCopyPlaceholderEntitlements(URL::fileURL(dir + "/" + name, true)), std::nullopt);
  }
  EXPECT_EQ(TNCopyPlaceholderEntitlements(URL()), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
