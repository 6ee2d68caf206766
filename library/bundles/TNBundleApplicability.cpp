// Whether a bundle fits the running device: device family, minimum OS
// version, required capabilities and the supported-devices list of thinned
// apps. Every answer reads the Info.plist subset and asks the device property
// store again; nothing is kept between calls.
#include <cstdint>
#include <limits>

#include "library/bundles/TNBundle.h"
#include "library/bundles/TNCapabilitiesManager.h"
#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/log/Syslane.h"

namespace {

constexpr int32_t kTNDovikDeviceFamily = 4;

// Null means the key is absent, or the subset could not be loaded; callers can't tell these apart
// and treat both as a key the bundle doesn't declare. A key outside _infoPlistKeysToLoad never
// reaches the subset, so a new check here needs its key added there too. The pointer leads into
// the bundle's own subset, which is why the public getters hand out copies.
const PlistValue* subsetValue(const TNBundle& bundle, const char* key) {
  const PlistDictionary* subset = bundle.infoPlistSubset();
  return subset ? subset->find(key) : nullptr;
}

// The integer a device-family entry stands for: a number by its value, a
// string by its leading decimal digits (0 without any; a run too long for 64
// bits saturates instead of wrapping); nothing for other types.
std::optional<int64_t> familyValue(const PlistValue& entry) {
  if (entry.isNumber()) return entry.int64Value();
  const std::string* text = entry.string();
  if (!text) return std::nullopt;
  int64_t value = 0;
  for (char c : *text) {
    // Stops at the first character that is not a digit, so "2x" gives 2, while a leading sign or
    // space ends the run at once: "-4" gives 0.
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580,
    // a next digit 7 passes and gives exactly the 64-bit maximum; a next digit 8 lowers the limit
    // to 922337203685477579, so the maximum is returned instead.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::numeric_limits<int64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

// Both sides are compared as integers, so the number 4 and the string "4" in the bundle's list
// both match family 4. Entries that are neither number nor string are passed over. A bundle
// without a family array lists no family.
bool listsFamily(const TNBundle& bundle, int64_t family) {
  std::optional<PlistArray> families = bundle.deviceFamilies();
  if (!families) return false;
  for (const PlistValue& entry : *families) {
    std::optional<int64_t> value = familyValue(entry);
    if (value && *value == family) return true;
  }
  return false;
}

// Compares whole plist values with no conversion, unlike listsFamily, which reads digits out of
// strings.
bool arrayContains(const PlistArray& list, const PlistValue& value) {
  for (const PlistValue& entry : list)
    if (entry == value) return true;
  return false;
}

}  // namespace

std::optional<std::string> TNBundle::minimumOSVersion() const {
  for (const char* key : {"MinimumOSVersion", "MinimumProductVersion"}) {
    const PlistValue* value = subsetValue(*this, key);
    // A value of another type does not end the search: a numeric MinimumOSVersion still lets a
    // string MinimumProductVersion answer.
    if (const std::string* text = value ? value->string() : nullptr) return *text;
  }
  return std::nullopt;
}

// An empty array is returned as such and differs from nothing: with an empty array the family
// check finds no match and fails, with nothing it passes.
std::optional<PlistArray> TNBundle::deviceFamilies() const {
  const PlistValue* value = subsetValue(*this, "QDDeviceFamily");
  if (const PlistArray* list = value ? value->array() : nullptr) return *list;
  return std::nullopt;
}

std::optional<PlistArray> TNBundle::supportedDevices() const {
  for (const char* key : {"QDSupportedDevices", "SupportedDevices"}) {
    const PlistValue* value = subsetValue(*this, key);
    // The first key holding an array wins, even an empty one; the two lists are never merged.
    if (const PlistArray* list = value ? value->array() : nullptr) return *list;
  }
  return std::nullopt;
}

bool TNBundle::isDovikApp() const { return isCompatibleWithDeviceFamily(kTNDovikDeviceFamily); }

// False for a bundle that declares no families, although
// isApplicableToCurrentDeviceFamilyWithError accepts that same bundle on every device.
bool TNBundle::isCompatibleWithDeviceFamily(int32_t family) const { return listsFamily(*this, family); }

bool TNBundle::isApplicableToCurrentDeviceFamilyWithError(TNErrorRef* error) const {
  static const char* kFunction = "-[TNBundle isApplicableToCurrentDeviceFamilyWithError:]";
  // Asked first, so with the skip set the check passes even when the device can't report its
  // families.
  if (TNGlobalConfiguration::sharedInstance()->skipDeviceFamilyCheck()) return true;
  if (!deviceFamilies()) return true;
  PlistDictionary legacy = TNLegacyInfo("DeviceFamilyNotSupported");
  PlistValue answer = SentiqCopyAnswer("SupportedDeviceFamilies");
  const PlistArray* deviceFamilyList = answer.array();
  if (!deviceFamilyList) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 10, nullptr, &legacy,
                                         "Couldn't fetch list of supported device families."));
    return false;
  }
  for (const PlistValue& entry : *deviceFamilyList) {
    // Compared at full width: a device entry beyond 32 bits must not wrap
    // onto a small family the bundle lists.
    std::optional<int64_t> family = familyValue(entry);
    // One shared family is enough. With device families 1 and 2 and a bundle listing only "2", the
    // first round finds nothing and the second returns true.
    if (family && listsFamily(*this, *family)) return true;
  }
  TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 10, nullptr, &legacy,
                                       "This app was not built to support this device family"));
  return false;
}

bool TNBundle::isApplicableToCurrentOSVersionWithError(TNErrorRef* error) const {
  PlistValue answer = SentiqCopyAnswer("ProductVersion");
  // A version that is not a string cannot be compared; it counts as none.
  const std::string* version = answer.string();
  // The device version is needed before the bundle's minimum is looked at, so without it even a
  // bundle that declares no minimum fails, with code 4.
  if (!version) {
    TNSetError(error, _CreateAndLogError("-[TNBundle isApplicableToCurrentOSVersionWithError:]", __LINE__,
                                         TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Could not get the product version from Sentiq."));
    return false;
  }
  return isApplicableToOSVersion(*version, error);
}

bool TNBundle::isApplicableToOSVersion(const std::string& version, TNErrorRef* error) const {
  std::optional<std::string> minimum = minimumOSVersion();
  if (!minimum) return true;
  // The device version goes first: zero or more means it is not below the minimum, so an equal
  // version passes. Swapping the arguments would reject devices newer than the minimum.
  if (TNCompareVersionStrings(version, *minimum) >= 0) return true;
  PlistDictionary legacy = TNLegacyInfo("DeviceOSVersionTooLow");
  TNSetError(error, _CreateError("-[TNBundle isApplicableToOSVersion:error:]", __LINE__, TNInstallerErrorDomain, 9,
                                 nullptr, &legacy,
                                 "The system version is lower than the minimum OS version specified for bundle at "
                                 "%@. Have %@; need %@",
                                 bundleURL().path(), version, *minimum));
  return false;
}

bool TNBundle::isApplicableToCurrentDeviceCapabilitiesWithError(TNErrorRef* error) const {
  const PlistValue* required = subsetValue(*this, "QDRequiredDeviceCapabilities");
  if (!required) return true;
  // The requirement is handed over whatever its plist type. When no result comes back, this method
  // adds no error of its own, as the caller's error pointer went to the check.
  std::optional<PlistDictionary> result =
      TNCapabilitiesManager::defaultManager()->checkCapabilities(required, nullptr, error);
  if (!result) return false;
  const PlistValue* match = result->find(kTNCapabilitiesMatchKey);
  // Only a number that is true counts as a match; a missing entry or one of another type ends in
  // code 67.
  if (match && match->isNumber() && match->boolValue()) return true;
  TNSetError(error, _CreateError("-[TNBundle isApplicableToCurrentDeviceCapabilitiesWithError:]", __LINE__,
                                 TNInstallerErrorDomain, 67, nullptr, nullptr,
                                 "Device capabilities do not match requirements: %@", *result));
  return false;
}

// Tries three identifiers in turn against the list: the device's product type, the fallback from
// its artwork traits, then the configured override. The first hit accepts the bundle; code 86 is
// set only after all three miss.
bool TNBundle::thinningMatchesCurrentDeviceWithError(TNErrorRef* error) const {
  static const char* kFunction = "-[TNBundle thinningMatchesCurrentDeviceWithError:]";
  std::optional<PlistArray> supported = supportedDevices();
  if (!supported) return true;
  // Comes before the content check, so with the skip set even a list with non-string entries
  // passes.
  if (TNGlobalConfiguration::sharedInstance()->skipThinningCheck()) return true;
  PlistValue list(*supported);
  // The whole list is checked before any matching: one non-string entry fails the bundle with code
  // 87 even if another entry names this device.
  if (!TNArrayContainsOnlyClass(&list, PlistValue::Type::String)) {
    PlistDictionary legacy = TNLegacyInfo("InvalidSupportedDevices");
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 87, nullptr, &legacy,
                                         "SupportedDevices Info.plist key does not contain only string values."));
    return false;
  }
  PlistValue productType = SentiqCopyAnswer(kSQOProductType);
  // A missing product type ends the check here, so neither the fallback nor the override can then
  // accept the bundle.
  if (productType.isNull()) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "SQCopyAnswer for kSQOProductType returned NULL"));
    return false;
  }
  if (arrayContains(*supported, productType)) return true;

  PlistValue traits = SentiqCopyAnswer(kSQOArtworkTraits);
  if (!traits.isNull()) {
    // Null when the traits are no dictionary or lack the key. Otherwise it points into traits,
    // which must stay alive while fallback is used.
    const PlistValue* fallback = traits.dictionary() ? traits.dictionary()->find("CompatibleDeviceFallback") : nullptr;
    if (fallback && arrayContains(*supported, *fallback)) {
      TNLog(kSyslaneLevelDebug, kFunction, "Matched thinning based on fallback %@", *fallback);
      return true;
    }
    // Also reached without a fallback, hence the null test before dereferencing for the log.
    // Missing traits or a missed fallback are not errors; the override still gets its turn.
    TNLog(kSyslaneLevelDebug, kFunction, "Fallback %@ did not match supported devices.",
          fallback ? TNFormatArg(*fallback) : TNFormatArg(nullptr));
  } else {
    TNLog(kSyslaneLevelDebug, kFunction, "Failed to get artwork traits from sentiq.");
  }

  std::optional<std::string> defaultsOverride = TNGlobalConfiguration::sharedInstance()->alternateThinningModelIdentifier();
  if (defaultsOverride && arrayContains(*supported, PlistValue(*defaultsOverride))) {
    TNLog(kSyslaneLevelDebug, kFunction, "Matched thinning based on defaults override %@", *defaultsOverride);
    return true;
  }
  // Logged as well when no override is configured, so defaultsOverride may be empty here.
  TNLog(kSyslaneLevelDebug, kFunction, "Defaults override %@ did not match supported devices.", defaultsOverride);

  PlistDictionary legacy = TNLegacyInfo("DeviceNotSupportedByThinning");
  TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 86, nullptr, &legacy,
                                       "Device %@ not in SupportedDevices list for %@ : %@", productType, identifier(),
                                       *supported));
  return false;
}
