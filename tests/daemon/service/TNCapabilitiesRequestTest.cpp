// The capability-check request: options checked, the manager's answer passed
// on, a malformed requirement answered with the fixed mismatch dictionary.
#include "daemon/service/TNClientConnection.h"
#include "library/base/TNErrors.h"
#include "platform/deviceprops/Sentiq.h"
#include "tests/PlistLookupSupport.h"
#include "tests/TestSupport.h"

using namespace plist_lookup;

namespace {

class TNCapabilitiesRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { SentiqResetForTesting(); }
  void TearDown() override { SentiqResetForTesting(); }
  std::pair<PlistValue, TNErrorRef> check(const PiporaValue& capabilities, const PiporaValue& options) {
    std::pair<PlistValue, TNErrorRef> out;
    bool called = false;
    connection_.checkCapabilities(capabilities, options, [&](PlistValue v, TNErrorRef e) {
      out = {v, e};
      called = true;
    });
    EXPECT_TRUE(called);
    return out;
  }
  TNClientConnection connection_;
};

// A met requirement matches; a string requirement (malformed) gets the fixed
// "Bogus Capabilities Key" answer with no error; bad options are code 25.
TEST_F(TNCapabilitiesRequestTest, ReplyShapes) {
  SentiqSetAnswerForTesting("tilt-sensor", true);
  auto [met, metError] = check(PiporaValue(PlistArray{"tilt-sensor"}), PiporaValue());
  ASSERT_FALSE(metError) << metError->description();
  ASSERT_TRUE(met.dictionary());
  EXPECT_EQ(At(met, {"CapabilitiesMatch"}), PlistValue(true));

  auto [bogus, bogusError] = check(PiporaValue(PlistValue("tilt-sensor")), PiporaValue(PlistDictionary{}));
  EXPECT_FALSE(bogusError);
  ASSERT_TRUE(bogus.dictionary());
  EXPECT_EQ(At(bogus, {"CapabilitiesMatch"}), PlistValue(false));
  const PlistDictionary* mismatched = bogus.dictionary()->dictionary("MismatchedCapabilities");
  ASSERT_TRUE(mismatched);
  ASSERT_TRUE(mismatched->string("Bogus Capabilities Key"));
  EXPECT_EQ(*mismatched->string("Bogus Capabilities Key"), "Double-check Info.plist format");

  auto [none, optionsError] = check(PiporaValue(PlistArray{}), PiporaValue(PlistValue(3)));
  EXPECT_TRUE(none.isNull());
  EXPECT_THAT(optionsError, HasDomainAndCode(TNInstallerErrorDomain, 25));
  EXPECT_THAT(optionsError, HasDescription("Options parameter was not a dictionary"));
}

}  // namespace
