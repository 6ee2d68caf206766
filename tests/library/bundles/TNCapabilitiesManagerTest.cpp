// The capability comparison's three result shapes, the blacklist and the
// malformed requirements it refuses.
#include "library/bundles/TNCapabilitiesManager.h"

#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/deviceprops/Sentiq.h"
#include "tests/TestSupport.h"

namespace {

// Plants device answers in Sentiq, asks the process-wide capabilities manager to compare
// requirements with them, and checks the dictionary, the log line or the error that comes back.
// The planted answers are shared state, so the fixture resets them before and after each test, and
// a test must set its answers before it calls checkCapabilities. A mismatch or a blacklisted
// identifier is still a successful call with a dictionary and no error. Malformed requirements are
// what yield an empty result and an error.
class TNCapabilitiesManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { SentiqResetForTesting(); }
  void TearDown() override { SentiqResetForTesting(); }
  ScopedDeviceRoot root;
};

constexpr const char* kBlacklisted = "com.corvane.Vimaro6Updater";

// Result dictionaries for the device below: "tilt-sensor" true,
// "lens-count" 2, "dual-lens" unanswered.
TEST_F(TNCapabilitiesManagerTest, ResultShapes) {
  SentiqSetAnswerForTesting("tilt-sensor", true);
  SentiqSetAnswerForTesting("lens-count", 2);
  struct Case {
    const char* what;
    PlistValue required;
    // Without a value, the call gets a null options pointer rather than an empty dictionary.
    std::optional<PlistDictionary> options;
    PlistDictionary expected;
  };
  PlistDictionary match{{"CapabilitiesMatch", true}};
  // The values are what the device has, not what was asked for: requiring "lens-count" 3 on a
  // device with 2 reports 2, and an unanswered name reports false.
  auto mismatch = [](PlistDictionary values) {
    return PlistDictionary{{"CapabilitiesMatch", false}, {"MismatchedCapabilities", std::move(values)}};
  };
  // For a blacklisted app the values ignore the device. A name required through an array reports
  // false although "tilt-sensor" is present, while "dual-lens" required false and "lens-count"
  // required 2 both report true, so each requirement looks unmet.
  auto blacklisted = [](PlistDictionary values) {
    return PlistDictionary{
        {"CapabilitiesMatch", false}, {"MismatchedCapabilities", std::move(values)}, {"AppBlacklisted", true}};
  };
  PlistDictionary blacklistOptions{{"ZCBundleIdentifier", kBlacklisted}};
  // An unanswered capability satisfies a requirement of false, as "dual-lens" does in the "value
  // matched" row. The blacklist applies even with nothing required, giving an empty mismatch
  // dictionary.
  const Case cases[] = {
      {"empty array", PlistArray{}, std::nullopt, match},
      {"empty dictionary", PlistDictionary{}, std::nullopt, match},
      {"all present", PlistArray{"tilt-sensor"}, std::nullopt, match},
      {"one missing", PlistArray{"tilt-sensor", "dual-lens"}, std::nullopt, mismatch({{"dual-lens", false}})},
      {"device value reported", PlistDictionary{{"lens-count", 3}}, std::nullopt, mismatch({{"lens-count", 2}})},
      {"value matched", PlistDictionary{{"lens-count", 2}, {"dual-lens", false}}, std::nullopt, match},
      {"other identifier", PlistArray{"tilt-sensor"}, PlistDictionary{{"ZCBundleIdentifier", "com.example.a"}}, match},
      {"identifier not a string", PlistArray{"tilt-sensor"}, PlistDictionary{{"ZCBundleIdentifier", 1}}, match},
      {"blacklisted", PlistArray{"tilt-sensor"}, blacklistOptions, blacklisted({{"tilt-sensor", false}})},
      {"blacklisted, required false", PlistDictionary{{"dual-lens", false}, {"lens-count", 2}}, blacklistOptions,
       blacklisted({{"dual-lens", true}, {"lens-count", true}})},
      {"blacklisted, nothing required", PlistArray{}, blacklistOptions, blacklisted({})},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that an error from one case cannot show up in the next.
    TNErrorRef error;
    auto result = TNCapabilitiesManager::defaultManager()->checkCapabilities(
        &c.required, c.options ? &*c.options : nullptr, &error);
    ASSERT_TRUE(result) << c.what << ": " << (error ? error->description() : "");
    // Whole dictionaries are compared, so a stray "AppBlacklisted" key in an ordinary mismatch
    // would fail too.
    EXPECT_EQ(PlistValue(*result), PlistValue(c.expected)) << c.what << ": " << PlistValue(*result).description();
    EXPECT_FALSE(error);
  }
}

// The blacklist answer is logged at notice level with the identifier.
TEST_F(TNCapabilitiesManagerTest, BlacklistIsLogged) {
  // The capture has to be open before the call, or the line would be missed.
  ScopedLogCapture logs;
  PlistValue required(PlistArray{"tilt-sensor"});
  PlistDictionary options{{"ZCBundleIdentifier", kBlacklisted}};
  ASSERT_TRUE(TNCapabilitiesManager::defaultManager()->checkCapabilities(&required, &options, nullptr));
  bool found = false;
  // Level and text must match on the same line; the flag accumulates, so later lines cannot undo a
  // hit.
  for (const auto& line : logs.lines())
    found |= line.level == 5 &&
             line.message == std::string("App ") + kBlacklisted + " is blacklisted; returning failure for capabilities match.";
  EXPECT_TRUE(found);
}

// Requirements that are neither array nor dictionary, and names that are not
// strings (wherever they stand), give code 66 and no result.
TEST_F(TNCapabilitiesManagerTest, MalformedRequirements) {
  // With "tilt-sensor" present, the mixed arrays below start with a satisfied name, so only the
  // bad element can cause the refusal.
  SentiqSetAnswerForTesting("tilt-sensor", true);
  const char* kNotCollection = "QDRequiredDeviceCapabilties in Info.plist does not have an array or dictionary value.";
  const char* kNotString = "QDRequiredDeviceCapabilties in Info.plist has a key that is not a string";
  struct Case {
    PlistValue required;
    const PlistDictionary* options;
    const char* message;
  };
  PlistDictionary blacklistOptions{{"ZCBundleIdentifier", kBlacklisted}};
  // A bad name is refused even after a good one, and the last row shows that a blacklisted
  // identifier does not bypass the check of the names.
  const Case cases[] = {
      {PlistValue("tilt-sensor"), nullptr, kNotCollection},
      {PlistValue(true), nullptr, kNotCollection},
      {PlistValue(), nullptr, kNotCollection},
      {PlistArray{1}, nullptr, kNotString},
      {PlistArray{"tilt-sensor", 1}, nullptr, kNotString},
      {PlistArray{"tilt-sensor", PlistArray{"dual-lens"}}, nullptr, kNotString},
      {PlistArray{"tilt-sensor", PlistDictionary{}}, &blacklistOptions, kNotString},
  };
  for (const Case& c : cases) {
    TNErrorRef error;
    EXPECT_FALSE(TNCapabilitiesManager::defaultManager()->checkCapabilities(&c.required, c.options, &error))
        << c.required.description();
    EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 66)) << c.required.description();
    EXPECT_THAT(error, HasDescription(c.message));
  }
  TNErrorRef error;
  // A null requirements pointer is treated like a value of the wrong type, not like an empty list,
  // which would match.
  EXPECT_FALSE(TNCapabilitiesManager::defaultManager()->checkCapabilities(nullptr, nullptr, &error));
  EXPECT_THAT(error, HasDescription(kNotCollection));
}

// One manager per process.
TEST_F(TNCapabilitiesManagerTest, DefaultManagerIsShared) {
  EXPECT_EQ(TNCapabilitiesManager::defaultManager(), TNCapabilitiesManager::defaultManager());
  // Needed beside the equality, which two null managers would also satisfy.
  EXPECT_TRUE(TNCapabilitiesManager::defaultManager());
}

}  // namespace
