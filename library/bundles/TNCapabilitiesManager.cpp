// The capability comparison behind both the bundle's own check and the
// client request that asks for one directly.
#include "library/bundles/TNCapabilitiesManager.h"

#include <utility>
#include <vector>

#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/log/Syslane.h"

// Works out whether the device meets a set of required capabilities and reports those that differ.
// The two accepted forms, array and dictionary, are first brought to one list of names and
// required values, so a single loop does the comparing. A malformed requirement gives no result
// and error 66, while a mismatch is an ordinary result whose match key is false, and callers must
// keep the two apart. The shared instance is made on first use, once even if several threads ask
// together.
std::shared_ptr<TNCapabilitiesManager> TNCapabilitiesManager::defaultManager() {
  static const std::shared_ptr<TNCapabilitiesManager> instance = std::make_shared<TNCapabilitiesManager>();
  return instance;
}

std::optional<PlistDictionary> TNCapabilitiesManager::checkCapabilities(const PlistValue* capabilities,
                                                                        const PlistDictionary* options,
                                                                        TNErrorRef* error) const {
  static const char* kFunction = "-[TNCapabilitiesManager checkCapabilities:withOptions:error:]";
  // Each name (or whatever stands where a name should) with its required value.
  std::vector<std::pair<PlistValue, PlistValue>> required;
  if (const PlistArray* names = capabilities ? capabilities->array() : nullptr) {
    for (const PlistValue& name : *names) required.emplace_back(name, PlistValue(true));
  } else if (const PlistDictionary* map = capabilities ? capabilities->dictionary() : nullptr) {
    for (const auto& [name, value] : *map) required.emplace_back(PlistValue(name), value);
  } else {
    // A null capabilities pointer ends here too, as error 66 and not as an empty requirement.
    TNSetError(error, _CreateAndLogError(
                          kFunction, __LINE__, TNInstallerErrorDomain, 66, nullptr, nullptr,
                          "QDRequiredDeviceCapabilties in Info.plist does not have an array or dictionary value."));
    return std::nullopt;
  }

  bool blacklisted = false;
  if (const std::string* identifier = options ? options->string("ZCBundleIdentifier") : nullptr) {
    if (TNGlobalConfiguration::sharedInstance()->installationBlacklist().count(*identifier)) {
      TNLog(kSyslaneLevelNotice, kFunction, "App %@ is blacklisted; returning failure for capabilities match.",
            *identifier);
      blacklisted = true;
    }
  }

  PlistDictionary mismatched;
  for (const auto& [nameValue, requiredValue] : required) {
    const std::string* name = nameValue.string();
    // Only the array form can fail here, since dictionary keys are strings already. The test
    // precedes the blacklist branch, so a malformed array is reported as such even for a
    // blacklisted app.
    if (!name) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 66, nullptr, nullptr,
                                           "QDRequiredDeviceCapabilties in Info.plist has a key that is not a string"));
      return std::nullopt;
    }
    if (blacklisted) {
      // Records the opposite of what was required without asking the device: a required true is
      // reported as false, a required false as true.
      mismatched.set(*name, PlistValue(!(requiredValue == PlistValue(true))));
      continue;
    }
    PlistValue answer = SentiqCopyAnswer(*name);
    // A capability the device gives no answer for counts as false, so it satisfies a required
    // false and is reported as false against a required true.
    if (answer.isNull()) answer = PlistValue(false);
    if (!(answer == requiredValue)) mismatched.set(*name, std::move(answer));
  }

  PlistDictionary result;
  // Tested before the mismatches are counted: a blacklisted app that requires nothing has an empty
  // list and would otherwise come out as a match.
  if (blacklisted) {
    result.set(kTNCapabilitiesMatchKey, false);
    result.set(kTNMismatchedCapabilitiesKey, std::move(mismatched));
    result.set(kTNAppBlacklistedKey, true);
  } else if (!mismatched.empty()) {
    result.set(kTNCapabilitiesMatchKey, false);
    result.set(kTNMismatchedCapabilitiesKey, std::move(mismatched));
  } else {
    result.set(kTNCapabilitiesMatchKey, true);
  }
  return result;
}
