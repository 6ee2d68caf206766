// Whether real bundle directories fit a device whose properties the tests
// set: minimum OS version, device family, required capabilities and the
// supported-devices list, with the configuration's switches and override.
#include <filesystem>
#include <functional>

#include "library/bundles/TNBundle.h"
#include "library/bundles/TNCapabilitiesManager.h"
#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/deviceprops/Sentiq.h"
#include "tests/BundleTestSupport.h"
#include "tests/TestSupport.h"

namespace fs = std::filesystem;
using bundle_test::BundleSpec;
using bundle_test::WriteBundle;

namespace {

// Writes small app bundles into a temporary device root, sets the device's answers and the
// configuration, and checks the verdict and error of each applicability check. A test usually
// builds its bundle through bundle(), sets Sentiq answers or defaults, then calls the check with
// an error to fill. Sentiq answers and the shared configuration outlive a single test, so both are
// reset before and after each one. Table-driven tests run their rows in one fixture, so rows share
// that state and one apps directory; each row therefore sets its own answers and uses its own
// bundle name.
class TNBundleApplicabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SentiqResetForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }
  void TearDown() override {
    SentiqResetForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // A validated bundle with these Info.plist entries beside its identifier.
  std::shared_ptr<TNBundle> bundle(const std::string& name, PlistDictionary info) {
    // The identifier comes from the name without its suffix: "S.app" becomes "com.example.S",
    // which the thinning failure test expects to find in its message. Two bundles of the same name
    // in one test would land on the same path.
    std::string parent = root.path() + "/apps";
    fs::create_directories(parent);
    std::string path = WriteBundle(BundleSpec{name, "com.example." + fs::path(name).stem().string(), "exe", info},
                                   parent);
    TNErrorRef error;
    auto result = TNBundle::bundleForURL(URL::fileURL(path, true), &error);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. The caller gets a null pointer on failure and has to
    // check it before use.
    EXPECT_TRUE(result) << name << ": " << (error ? error->description() : "");
    return result;
  }
  // Stores one default and then drops the shared configuration, so that the next check reads the
  // new value instead of an instance created earlier. A failed ASSERT leaves this helper only; the
  // calling test goes on.
  void setDefault(const char* suite, const std::string& key, PlistValue value) {
    ASSERT_TRUE(UserDefaults(suite).setObject(key, std::move(value)));
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // As a member it is built before SetUp and destroyed after TearDown, so both resets run while
  // the temporary root is in place, and each test starts with its own root.
  ScopedDeviceRoot root;
};

// Builds a plist array of strings from literals. Rows that need mixed types write a PlistArray
// directly, since this helper takes C strings alone.
PlistArray strings(std::initializer_list<const char*> items) {
  PlistArray out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

// MinimumOSVersion wins when it is a string; a wrong-typed one gives way to
// MinimumProductVersion; wrong types alone give nothing.
TEST_F(TNBundleApplicabilityTest, MinimumOSVersionSource) {
  struct Case {
    const char* name;
    PlistDictionary info;
    std::optional<std::string> expected;
  };
  // No number is turned into text: the integer 9 does not become "9" and hide "11.0", and in the
  // WrongTypes row the real 11.0 gives no version although it looks like one.
  const Case cases[] = {
      {"Both.app", {{"MinimumOSVersion", "9.0"}, {"MinimumProductVersion", "11.0"}}, "9.0"},
      {"NumberFirst.app", {{"MinimumOSVersion", 9}, {"MinimumProductVersion", "11.0"}}, "11.0"},
      {"ProductOnly.app", {{"MinimumProductVersion", "7.1"}}, "7.1"},
      {"WrongTypes.app", {{"MinimumOSVersion", PlistArray{}}, {"MinimumProductVersion", 11.0}}, std::nullopt},
      {"None.app", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto b = bundle(c.name, c.info);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->minimumOSVersion(), c.expected) << c.name;
  }
}

// The device's product version against the bundle's minimum, compared
// numerically; a shortfall is code 9 with both versions, not logged.
TEST_F(TNBundleApplicabilityTest, CurrentOSVersion) {
  struct Case {
    const char* device;
    const char* minimum;  // nullptr: no minimum
    bool applicable;
  };
  // Components compare as numbers, so 8.10 is above 8.2 because 10 > 2, where a text comparison
  // would say the opposite. A missing component ranks below a zero one: device "3" fails minimum
  // "3.0", while device "3.0" passes minimum "3". By the same rule the empty version is below "0".
  // The long digit run must still count as larger than 1 and not overflow into a small or negative
  // number.
  const Case cases[] = {
      {"10.3", "9.3", true},   {"9.3", "9.3", true},  {"9.2.1", "9.3", false}, {"8.10", "8.2", true},
      {"3", "3.0", false},     {"3.0", "3", true},    {"1.0", nullptr, true},  {"", "0", false},
      {"99999999999999999999999.0", "1.0", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    PlistDictionary info;
    if (c.minimum) info.set("MinimumOSVersion", c.minimum);
    auto b = bundle("V" + std::to_string(n++) + ".app", info);
    ASSERT_TRUE(b);
    SentiqSetAnswerForTesting("ProductVersion", c.device);
    // The capture starts after the bundle is written and opened, so the empty log expected below
    // speaks for the check alone.
    ScopedLogCapture logs;
    TNErrorRef error;
    EXPECT_EQ(b->isApplicableToCurrentOSVersionWithError(&error), c.applicable) << c.device << " / " << c.minimum;
    if (c.applicable) {
      EXPECT_FALSE(error);
      // Leaving here also keeps the null minimum out of the message built below, where appending a
      // null C string would be undefined. A row expected to fail must therefore have a minimum.
      continue;
    }
    EXPECT_THAT(error, HasCode(9));
    EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, "DeviceOSVersionTooLow"));
    EXPECT_THAT(error, HasDescription("The system version is lower than the minimum OS version specified for bundle "
                                      "at " + b->bundleURL().path() + ". Have " + c.device + "; need " + c.minimum));
    EXPECT_TRUE(logs.lines().empty());
  }
}

// Without a product version string the check fails with code 4.
TEST_F(TNBundleApplicabilityTest, CurrentOSVersionWithoutAnswer) {
  auto b = bundle("A.app", {{"MinimumOSVersion", "1.0"}});
  ASSERT_TRUE(b);
  // The three answers are none at all, an integer and an array holding a version string. Neither
  // the 14 nor the "14.0" inside the array is accepted as a version.
  for (PlistValue answer : {PlistValue(), PlistValue(14), PlistValue(PlistArray{PlistValue("14.0")})}) {
    SentiqSetAnswerForTesting("ProductVersion", answer);
    TNErrorRef error;
    EXPECT_FALSE(b->isApplicableToCurrentOSVersionWithError(&error)) << answer.description();
    EXPECT_THAT(error, HasDescription("Could not get the product version from Sentiq."));
    EXPECT_THAT(error, HasCode(4));
  }
}

// Fixed thresholds: applicable to X exactly when the minimum is not above X.
TEST_F(TNBundleApplicabilityTest, OSVersionThresholds) {
  struct Case {
    const char* minimum;
    const char* threshold;
    bool applicable;
  };
  // The threshold is passed in, so no device answer is set. 3.10 is above 3.9.9 because 10 > 9 in
  // the second component, and 3 is above 2.9.9 on the first component alone, however many follow.
  const Case cases[] = {
      {"3.0", "3.9.9", true}, {"4.0", "3.9.9", false}, {"3.9.9", "3.9.9", true}, {"3.10", "3.9.9", false},
      {"2.0", "2.9.9", true}, {"3", "2.9.9", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto b = bundle("T" + std::to_string(n++) + ".app", {{"MinimumOSVersion", c.minimum}});
    ASSERT_TRUE(b);
    TNErrorRef error;
    EXPECT_EQ(b->isApplicableToOSVersion(c.threshold, &error), c.applicable) << c.minimum << " / " << c.threshold;
    // The error has to be filled exactly when the verdict is false; a pass must leave it empty.
    EXPECT_EQ(static_cast<bool>(error), !c.applicable);
  }
}

// The bundle's families against the device's, entries by integer value
// (strings by leading digits), other types skipped.
TEST_F(TNBundleApplicabilityTest, CurrentDeviceFamily) {
  // An absent key and a key of the wrong type are different inputs here, hence the optional around
  // the bundle's value. For the device a null value already means no answer.
  struct Case {
    const char* what;
    std::optional<PlistValue> bundleFamilies;  // nullopt: no key
    PlistValue deviceFamilies;                 // null: no answer
    const char* failure;                       // nullptr: applicable
  };
  const char* kNotBuilt = "This app was not built to support this device family";
  const char* kNoList = "Couldn't fetch list of supported device families.";
  // A missing key or one that is not an array sets no restriction and passes, even without a
  // device answer, but an empty array is a real list that matches nothing. Strings give their
  // leading digits: "3x" counts as 3 and matches device family 3, while "phone" counts as 0 and
  // matches a device that lists 0. Dictionaries and arrays among the entries are passed over on
  // both sides, so the 1 after them still matches. The huge digit run must not end up as family 1.
  const Case cases[] = {
      {"listed", PlistArray{1, 2}, PlistArray{1}, nullptr},
      {"second device entry", PlistArray{2}, PlistArray{1, 2}, nullptr},
      {"wearable only", PlistArray{4}, PlistArray{1}, kNotBuilt},
      {"no key", std::nullopt, PlistArray{1}, nullptr},
      {"no key, no device answer", std::nullopt, PlistValue(), nullptr},
      {"key not an array", PlistValue(1), PlistArray{2}, nullptr},
      {"string entries", PlistArray{"2", "3x"}, PlistArray{3}, nullptr},
      {"string without digits is 0", PlistArray{"phone"}, PlistArray{0}, nullptr},
      {"device string entry", PlistArray{2}, PlistArray{"2"}, nullptr},
      {"other types skipped", PlistArray{PlistDictionary{}, PlistArray{}, 1}, PlistArray{PlistArray{}, 1}, nullptr},
      {"empty list", PlistArray{}, PlistArray{1}, kNotBuilt},
      {"no device answer", PlistArray{1}, PlistValue(), kNoList},
      {"device answer not an array", PlistArray{1}, PlistValue(1), kNoList},
      // 2^32 + 1 must not wrap onto family 1.
      {"wide device entry", PlistArray{1}, PlistArray{4294967297LL}, kNotBuilt},
      {"huge digit run", PlistArray{"99999999999999999999999"}, PlistArray{1}, kNotBuilt},
  };
  int n = 0;
  for (const Case& c : cases) {
    PlistDictionary info;
    if (c.bundleFamilies) info.set("QDDeviceFamily", *c.bundleFamilies);
    auto b = bundle("F" + std::to_string(n++) + ".app", info);
    ASSERT_TRUE(b);
    SentiqSetAnswerForTesting("SupportedDeviceFamilies", c.deviceFamilies);
    TNErrorRef error;
    EXPECT_EQ(b->isApplicableToCurrentDeviceFamilyWithError(&error), c.failure == nullptr) << c.what;
    if (!c.failure) {
      EXPECT_FALSE(error) << c.what;
      continue;
    }
    // Both failures share code 10 and the legacy name, so only the description tells an
    // unsupported family from a device that gave no usable list.
    EXPECT_THAT(error, HasCode(10)) << c.what;
    EXPECT_THAT(error, HasDescription(c.failure)) << c.what;
    EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, "DeviceFamilyNotSupported")) << c.what;
  }
}

// The skip switch passes every bundle, even without a device answer.
TEST_F(TNBundleApplicabilityTest, SkipDeviceFamilyCheck) {
  auto b = bundle("W.app", {{"QDDeviceFamily", PlistArray{4}}});
  ASSERT_TRUE(b);
  // No family answer is set in this test, so without the switch the listed family 4 would fail
  // with the missing-list error. The null error pointer is part of the case: callers may leave the
  // error out.
  setDefault(kTNDefaultsSuite, "SkipDeviceFamilyCheck", true);
  EXPECT_TRUE(b->isApplicableToCurrentDeviceFamilyWithError(nullptr));
}

// Family 4 marks a wearable app; compatibility reads the same entries.
TEST_F(TNBundleApplicabilityTest, DeviceFamilyCompatibility) {
  auto wearable = bundle("W.app", {{"QDDeviceFamily", PlistArray{"4"}}});
  auto phone = bundle("P.app", {{"QDDeviceFamily", PlistArray{1, 2}}});
  auto none = bundle("N.app", {});
  ASSERT_TRUE(wearable && phone && none);
  EXPECT_TRUE(wearable->isDovikApp());
  EXPECT_FALSE(phone->isDovikApp());
  EXPECT_FALSE(none->isDovikApp());
  EXPECT_TRUE(phone->isCompatibleWithDeviceFamily(2));
  EXPECT_FALSE(phone->isCompatibleWithDeviceFamily(3));
  // A bundle without the key is compatible with no asked family, not even 0, although the device
  // check above lets such a bundle pass. The two calls treat a missing list in opposite ways.
  EXPECT_FALSE(none->isCompatibleWithDeviceFamily(0));
  EXPECT_EQ(phone->deviceFamilies(), (PlistArray{1, 2}));
  EXPECT_EQ(none->deviceFamilies(), std::nullopt);
}

// Required capabilities from the Info.plist against the device's answers:
// malformed requirements are code 66, unmet ones code 67.
TEST_F(TNBundleApplicabilityTest, CurrentDeviceCapabilities) {
  // The code separates a requirement that cannot be read (66) from one the device does not meet
  // (67). Each row asks about the same capability, so one device answer is enough.
  struct Case {
    const char* what;
    std::optional<PlistValue> required;
    PlistValue deviceAnswer;  // for "tilt-sensor"; null: no answer
    int code;                 // 0: applicable
  };
  // An array asks for presence, and the integer 1 counts as present like true. A dictionary asks
  // for a value: false is met by a false answer or by none, and "v2" by an equal string. In the
  // last row the first name is met, yet the number after it still makes the whole requirement
  // malformed, so a match does not end the reading of the list.
  const Case cases[] = {
      {"no key", std::nullopt, PlistValue(), 0},
      {"name present", PlistArray{"tilt-sensor"}, true, 0},
      {"name answered 1", PlistArray{"tilt-sensor"}, 1, 0},
      {"name absent", PlistArray{"tilt-sensor"}, PlistValue(), 67},
      {"name false", PlistArray{"tilt-sensor"}, false, 67},
      {"empty array", PlistArray{}, PlistValue(), 0},
      {"required false, answered false", PlistDictionary{{"tilt-sensor", false}}, false, 0},
      {"required false, no answer", PlistDictionary{{"tilt-sensor", false}}, PlistValue(), 0},
      {"required false, answered true", PlistDictionary{{"tilt-sensor", false}}, true, 67},
      {"required string value", PlistDictionary{{"tilt-sensor", "v2"}}, "v2", 0},
      {"string requirement", PlistValue("tilt-sensor"), true, 66},
      {"number name after a match", PlistArray{"tilt-sensor", 1}, true, 66},
  };
  int n = 0;
  for (const Case& c : cases) {
    PlistDictionary info;
    if (c.required) info.set("QDRequiredDeviceCapabilities", *c.required);
    auto b = bundle("C" + std::to_string(n++) + ".app", info);
    ASSERT_TRUE(b);
    SentiqSetAnswerForTesting("tilt-sensor", c.deviceAnswer);
    TNErrorRef error;
    EXPECT_EQ(b->isApplicableToCurrentDeviceCapabilitiesWithError(&error), c.code == 0) << c.what;
    if (c.code == 0) {
      EXPECT_FALSE(error) << c.what;
    } else {
      EXPECT_THAT(error, HasCode(c.code)) << c.what;
    }
  }
}

// An unmet requirement names the comparison's result in its message.
TEST_F(TNBundleApplicabilityTest, UnmetCapabilitiesMessage) {
  auto b = bundle("C.app", {{"QDRequiredDeviceCapabilities", PlistArray{"tilt-sensor"}}});
  ASSERT_TRUE(b);
  SentiqSetAnswerForTesting("tilt-sensor", false);
  ScopedLogCapture logs;
  TNErrorRef error;
  EXPECT_FALSE(b->isApplicableToCurrentDeviceCapabilitiesWithError(&error));
  // The expected dictionary is printed through the same description() as the real one, so the test
  // fixes the result's content and its place in the message without spelling out the plist text
  // format.
  PlistDictionary result{{"CapabilitiesMatch", false},
                         {"MismatchedCapabilities", PlistDictionary{{"tilt-sensor", false}}}};
  EXPECT_THAT(error, HasDescription("Device capabilities do not match requirements: " +
                                    PlistValue(result).description()));
  EXPECT_TRUE(logs.lines().empty());
}

// The supported-devices list against the product type, then the artwork
// fallback, then the configured override.
TEST_F(TNBundleApplicabilityTest, ThinningMatchesCurrentDevice) {
  struct Case {
    const char* what;
    PlistDictionary info;
    PlistValue productType;
    PlistValue artworkTraits;
    const char* override;  // nullptr: none
    int code;              // 0: matches
  };
  PlistDictionary fallbackV2{{"CompatibleDeviceFallback", "Vela2,1"}};
  // The steps run in order until one matches. In "override listed" the list holds Vela1,1: the
  // product Vela3,1 is not in it, the fallback Vela2,1 is not either, and the override Vela1,1 is,
  // so the code is 0. QDSupportedDevices hides SupportedDevices once it is an array, even if it
  // does not match, but a string there gives way. A missing product type fails with 4 and a
  // non-string entry with 87, even beside a matching one. An empty list matches nothing, unlike a
  // missing one.
  const Case cases[] = {
      {"no list", {}, PlistValue(), PlistValue(), nullptr, 0},
      {"list not an array", {{"SupportedDevices", "Vela3,1"}}, PlistValue(), PlistValue(), nullptr, 0},
      {"product listed", {{"SupportedDevices", strings({"Vela2,1", "Vela3,1"})}}, "Vela3,1", PlistValue(), nullptr, 0},
      {"first key wins", {{"QDSupportedDevices", strings({"Vela9,9"})}, {"SupportedDevices", strings({"Vela3,1"})}},
       "Vela3,1", PlistValue(), nullptr, 86},
      {"wrong-typed first key", {{"QDSupportedDevices", "Vela9,9"}, {"SupportedDevices", strings({"Vela3,1"})}},
       "Vela3,1", PlistValue(), nullptr, 0},
      {"mixed entries", {{"SupportedDevices", PlistArray{"Vela3,1", 3}}}, "Vela3,1", PlistValue(), nullptr, 87},
      {"no product type", {{"SupportedDevices", strings({"Vela3,1"})}}, PlistValue(), PlistValue(), nullptr, 4},
      {"fallback listed", {{"SupportedDevices", strings({"Vela2,1"})}}, "Vela3,1", fallbackV2, nullptr, 0},
      {"fallback not listed", {{"SupportedDevices", strings({"Vela1,1"})}}, "Vela3,1", fallbackV2, nullptr, 86},
      {"traits not a dictionary", {{"SupportedDevices", strings({"Vela1,1"})}}, "Vela3,1", "Vela1,1", nullptr, 86},
      {"override listed", {{"SupportedDevices", strings({"Vela1,1"})}}, "Vela3,1", fallbackV2, "Vela1,1", 0},
      {"override not listed", {{"SupportedDevices", strings({"Vela1,1"})}}, "Vela3,1", PlistValue(), "Vela0,1", 86},
      {"empty list", {{"SupportedDevices", PlistArray{}}}, "Vela3,1", PlistValue(), nullptr, 86},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto b = bundle("S" + std::to_string(n++) + ".app", c.info);
    ASSERT_TRUE(b);
    // The product type, traits and override are set on each row, nulls included, because they last
    // for the whole test. Otherwise the final row would still run with the override of the row
    // before it.
    SentiqSetAnswerForTesting(kSQOProductType, c.productType);
    SentiqSetAnswerForTesting(kSQOArtworkTraits, c.artworkTraits);
    setDefault(kTNSorvelstoredDefaultsSuite, "ThinnedAppVariantID", c.override ? PlistValue(c.override) : PlistValue());
    TNErrorRef error;
    EXPECT_EQ(b->thinningMatchesCurrentDeviceWithError(&error), c.code == 0) << c.what;
    if (c.code == 0) {
      EXPECT_FALSE(error) << c.what;
    } else {
      EXPECT_THAT(error, HasCode(c.code)) << c.what;
    }
  }
}

// The failures carry their texts and legacy names; the skip switch passes
// even a malformed list.
TEST_F(TNBundleApplicabilityTest, ThinningFailureValues) {
  PlistArray listed = strings({"Vela1,1"});
  auto b = bundle("S.app", {{"SupportedDevices", listed}});
  auto mixed = bundle("M.app", {{"SupportedDevices", PlistArray{"Vela1,1", 7}}});
  ASSERT_TRUE(b && mixed);
  SentiqSetAnswerForTesting(kSQOProductType, "Vela3,1");

  // Neither artwork traits nor an override is set, so the first call has to go through both later
  // steps. The two log lines checked below show that each was tried before the error was returned,
  // with the missing override printed as (null).
  ScopedLogCapture logs;
  TNErrorRef error;
  EXPECT_FALSE(b->thinningMatchesCurrentDeviceWithError(&error));
  EXPECT_THAT(error, HasDescription("Device Vela3,1 not in SupportedDevices list for com.example.S : " +
                                    PlistValue(listed).description()));
  EXPECT_THAT(error, HasUserInfoString(TNLegacyErrorStringKey, "DeviceNotSupportedByThinning"));
  EXPECT_TRUE(logs.contains("Failed to get artwork traits from sentiq."));
  EXPECT_TRUE(logs.contains("Defaults override (null) did not match supported devices."));

  TNErrorRef mixedError;
  EXPECT_FALSE(mixed->thinningMatchesCurrentDeviceWithError(&mixedError));
  EXPECT_THAT(mixedError, HasDescription("SupportedDevices Info.plist key does not contain only string values."));
  EXPECT_THAT(mixedError, HasUserInfoString(TNLegacyErrorStringKey, "InvalidSupportedDevices"));

  // Set last, since it would hide the failures checked above. The malformed list passes as well,
  // so the switch takes effect before the entries are judged.
  setDefault(kTNDefaultsSuite, "SkipThinningCheck", true);
  EXPECT_TRUE(b->thinningMatchesCurrentDeviceWithError(nullptr));
  EXPECT_TRUE(mixed->thinningMatchesCurrentDeviceWithError(nullptr));
}

// The answers follow the device: nothing from an earlier call is kept.
TEST_F(TNBundleApplicabilityTest, AnswersFollowTheDevice) {
  auto b = bundle("A.app", {{"MinimumOSVersion", "9.0"}, {"QDRequiredDeviceCapabilities", PlistArray{"tilt-sensor"}}});
  ASSERT_TRUE(b);
  // The same bundle object is asked again after each change, without being reopened. 8.4 is below
  // the minimum 9.0, and 9.0.1 is above it by its extra component. The capability starts with no
  // answer, which counts as unmet until it is set to true.
  SentiqSetAnswerForTesting("ProductVersion", "8.4");
  EXPECT_FALSE(b->isApplicableToCurrentOSVersionWithError(nullptr));
  SentiqSetAnswerForTesting("ProductVersion", "9.0.1");
  EXPECT_TRUE(b->isApplicableToCurrentOSVersionWithError(nullptr));
  EXPECT_FALSE(b->isApplicableToCurrentDeviceCapabilitiesWithError(nullptr));
  SentiqSetAnswerForTesting("tilt-sensor", true);
  EXPECT_TRUE(b->isApplicableToCurrentDeviceCapabilitiesWithError(nullptr));
}

// The emulated default device answers every key the checks read: its
// product version, family list and product type.
TEST_F(TNBundleApplicabilityTest, DefaultDeviceAnswersTheChecks) {
  // The parent directory has to exist first, because copy_file does not create it. No answer is
  // set by hand in this test, so the values the checks see come from the copied property file.
  fs::create_directories(fs::path(SentiqPropertiesPath()).parent_path());
  fs::copy_file(std::string(TN_SOURCE_DIR) + "/tools/default-device-properties.plist", SentiqPropertiesPath());
  auto fits = bundle("Fits.app", {{"MinimumOSVersion", "13.0"},
                                  {"QDDeviceFamily", PlistArray{1}},
                                  {"SupportedDevices", strings({"Vela3,1"})}});
  // Chosen to miss on both counts: the default device must not list family 2 or be a Vela9,1.
  // Changing the default properties can therefore break this half of the test as well as the half
  // that fits.
  auto other = bundle("Other.app", {{"QDDeviceFamily", PlistArray{2}}, {"SupportedDevices", strings({"Vela9,1"})}});
  ASSERT_TRUE(fits && other);
  // One error is passed through the three passing checks and tested once afterwards, so a check
  // that passed but still filled it would be caught.
  TNErrorRef error;
  EXPECT_TRUE(fits->isApplicableToCurrentOSVersionWithError(&error)) << error;
  EXPECT_TRUE(fits->isApplicableToCurrentDeviceFamilyWithError(&error)) << error;
  EXPECT_TRUE(fits->thinningMatchesCurrentDeviceWithError(&error)) << error;
  EXPECT_FALSE(error);
  TNErrorRef familyError, thinningError;
  EXPECT_FALSE(other->isApplicableToCurrentDeviceFamilyWithError(&familyError));
  EXPECT_THAT(familyError, HasDescription("This app was not built to support this device family"));
  EXPECT_FALSE(other->thinningMatchesCurrentDeviceWithError(&thinningError));
  // Code 86 rather than 4 shows that the default device did give a product type and that it was
  // compared with the list.
  EXPECT_THAT(thinningError, HasCode(86));
}

}  // namespace
