// Compares the device capabilities a bundle requires with what the device
// answers. One per process; it keeps no state, so any thread may use it.
#pragma once

#include <memory>
#include <optional>

#include "platform/foundation/TNError.h"
#include "platform/plist/PlistValue.h"

// Keys of the comparison's result dictionary.
inline constexpr const char* kTNCapabilitiesMatchKey = "CapabilitiesMatch";
inline constexpr const char* kTNMismatchedCapabilitiesKey = "MismatchedCapabilities";
inline constexpr const char* kTNAppBlacklistedKey = "AppBlacklisted";

class TNCapabilitiesManager {
 public:
  static std::shared_ptr<TNCapabilitiesManager> defaultManager();

  // capabilities: an array of names each required to be true, or a
  // dictionary of name to required value. options may carry the app's
  // ZCBundleIdentifier; a blacklisted identifier mismatches everything.
  // The result is {"CapabilitiesMatch"} plus, when that is NO,
  // "MismatchedCapabilities" (name to the device's value) and, for a
  // blacklisted app, "AppBlacklisted". A malformed requirement: code 66.
  [[nodiscard]] std::optional<PlistDictionary> checkCapabilities(const PlistValue* capabilities,
                                                                 const PlistDictionary* options,
                                                                 TNErrorRef* error) const;
};
