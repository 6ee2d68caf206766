// The lookup and clear requests over the uninstalled-app list: argument
// checks, their order, snapshots and the list's file.
#include <sys/stat.h>

#include <ctime>

#include "daemon/service/TNClientConnection.h"
#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "daemon/uninstall/TNUninstalledAppList.h"
#include "tests/TestSupport.h"
#include "tests/FileTestSupport.h"

using namespace filetest;

namespace {

// Both requests run in-process on one connection object, and the helpers turn their completions
// into return values the tests can check. The tests share the process-wide list, so set-up empties
// it and resets the configuration before each one.
class TNUninstalledRequestsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    TN_REQUIRE_PLIST_CODECS();
    // Reset only after the base set-up, so that no configuration from an earlier test outlives the
    // change of directory.
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    std::string dir = path("var/mobile/Library/ApplicationSync");
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    // The shared list may hold entries of an earlier test's root.
    TNUninstalledAppList::sharedList()->removeIdentifiers(
        TNUninstalledAppList::sharedList()->uninstalledDictionary().keys());
  }
  void TearDown() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    TempDirTest::TearDown();
  }
  std::pair<PlistValue, TNErrorRef> lookup(const PiporaValue& options) {
    std::pair<PlistValue, TNErrorRef> out;
    // The lambda writes to a local by reference, so the completion has to run before the call
    // returns.
    connection_.lookupUninstalledWithOptions(options, [&](PlistValue v, TNErrorRef e) { out = {v, e}; });
    return out;
  }
  TNErrorRef clear(const PiporaValue& identifiers, const PiporaValue& options) {
    TNErrorRef out;
    // A null error means success, so without this flag a completion that never ran would pass for
    // a successful clear.
    bool called = false;
    connection_.clearUninstalledIdentifiers(identifiers, options, [&](TNErrorRef e) {
      out = e;
      called = true;
    });
    // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_TRUE(called);
    return out;
  }
  TNClientConnection connection_;
};

// Bad arguments: code 25 with the texts, options checked before identifiers.
TEST_F(TNUninstalledRequestsTest, ArgumentChecks) {
  auto [value, error] = lookup(PiporaValue(PlistValue("not a dictionary")));
  EXPECT_TRUE(value.isNull());
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 25));
  EXPECT_THAT(error, HasDescription("Options provided was not a dictionary"));

  // One non-string, the 5 in ["a", 5], spoils the whole array. Null identifiers are refused
  // although null options pass. In the last row both arguments are wrong, and the options' text
  // must win.
  struct Case {
    PiporaValue identifiers, options;
    const char* message;
  } cases[] = {
      {PiporaValue(PlistArray{"a", 5}), PiporaValue(PlistDictionary{}), "Identifers provided was not an array of strings"},
      {PiporaValue(PlistValue("a")), PiporaValue(), "Identifers provided was not an array of strings"},
      {PiporaValue(), PiporaValue(), "Identifers provided was not an array of strings"},
      {PiporaValue(PlistArray{5}), PiporaValue(PlistArray{}), "Options provided was not a dictionary"},
  };
  for (const Case& c : cases) {
    TNErrorRef e = clear(c.identifiers, c.options);
    EXPECT_THAT(e, HasDomainAndCode(TNInstallerErrorDomain, 25)) << c.message;
    EXPECT_THAT(e, HasDescription(c.message));
    // Stops here on a null error, which the next line would dereference.
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->userInfo().contains("LegacyErrorString"));
  }
}

// Lookup answers the list; clearing absent identifiers changes nothing;
// clearing the last one removes the file; an earlier reply keeps its content.
TEST_F(TNUninstalledRequestsTest, LookupAndClear) {
  auto list = TNUninstalledAppList::sharedList();
  list->addIdentifier("com.example.a");
  list->addIdentifier("com.example.b");
  auto [before, error] = lookup(PiporaValue());
  // The streamed text is evaluated only on failure, so a null error is not dereferenced.
  ASSERT_FALSE(error) << error->description();
  ASSERT_TRUE(before.dictionary());
  EXPECT_EQ(before.dictionary()->size(), 2u);

  // Clearing an absent identifier is a success, not an error; the count of 2 below shows nothing
  // was removed.
  EXPECT_FALSE(clear(PiporaValue(PlistArray{"com.example.absent"}), PiporaValue()));
  EXPECT_EQ(lookup(PiporaValue(PlistDictionary{})).first.dictionary()->size(), 2u);

  EXPECT_FALSE(clear(PiporaValue(PlistArray{"com.example.a", "com.example.b"}), PiporaValue(PlistDictionary{})));
  EXPECT_TRUE(lookup(PiporaValue()).first.dictionary()->empty());
  EXPECT_FALSE(exists(list->_mapPath().path()));
  // The reply was taken with two entries; one that followed the live list would now show 0.
  EXPECT_EQ(before.dictionary()->size(), 2u);
}

}  // namespace
