// Applies the protection class an app asks for in its entitlements to the
// app's data container, through the container manager. One per process; it
// keeps no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "library/codesign/TNCodeSigningInfo.h"
#include "library/containers/TNDataProtectionChangeOperation.h"
#include "platform/plist/PlistValue.h"

class TNDataContainer;
class TNExecutableBundle;

// Entitlements naming the class, in the order they are looked at.
inline constexpr const char* kTNDefaultDataProtectionEntitlement = "com.corvane.developer.default-data-protection";
inline constexpr const char* kTNDataProtectionClassEntitlement = "data-protection-class";
inline constexpr const char* kTNLegacyDataProtectionClassEntitlement = "DataProtectionClass";
// The platform's file-protection names those entitlements hold.
inline constexpr const char* KEFileProtectionComplete = "KEFileProtectionComplete";
inline constexpr const char* KEFileProtectionCompleteUnlessOpen = "KEFileProtectionCompleteUnlessOpen";
inline constexpr const char* KEFileProtectionCompleteUntilFirstUserAuthentication =
    "KEFileProtectionCompleteUntilFirstUserAuthentication";
inline constexpr const char* KEFileProtectionNone = "KEFileProtectionNone";
inline constexpr const char* KEFileProtectionWriteOnly = "KEFileProtectionWriteOnly";
inline constexpr const char* KEFileProtectionCompleteUntilUserAuthentication =
    "KEFileProtectionCompleteUntilUserAuthentication";

class TNContainerProtectionManager {
 public:
  static std::shared_ptr<TNContainerProtectionManager> defaultManager();

  // The class the entitlements ask for: the first of the three entitlements
  // that holds a string, mapped by name; 0 for none or an unknown name.
  static TNDataProtectionClass dataProtectionClassForEntitlements(const PlistDictionary* entitlements);

  // Asks the container manager to apply the class the bundle's entitlements
  // ask for (from its code-signing record, a cached one allowed) to its data
  // container. Returns at once; the outcome is only logged, later, on the
  // manager's thread.
  void setDataProtectionOnDataContainer(const std::shared_ptr<TNDataContainer>& container,
                                        const std::shared_ptr<TNExecutableBundle>& bundle, bool retryIfLocked) const;
  // The same with the bundle's facts given: its identifier, bundle type and record.
  void setDataProtectionOnDataContainer(const std::shared_ptr<TNDataContainer>& container,
                                        const std::string& identifier, uint8_t bundleType,
                                        const TNCodeSigningInfoRef& signingInfo, bool retryIfLocked) const;
};
