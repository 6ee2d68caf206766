// The container protection manager: entitlement to class, and the request to
// the container manager.
#include "library/containers/TNContainerProtectionManager.h"

#include <string_view>

#include "library/containers/TNDataContainer.h"
#include "library/bundles/TNExecutableBundle.h"
#include "platform/holdara/Holdara.h"
#include "platform/log/Syslane.h"

namespace {

// One row of the lookup table below. The name is a view, which works because the names are
// constants that last as long as the process.
struct NamedClass {
  std::string_view name;
  TNDataProtectionClass protectionClass;
};

// Two pairs of names share a class: KEFileProtectionWriteOnly gives 2 just as CompleteUnlessOpen
// does, and CompleteUntilUserAuthentication gives 3 just as CompleteUntilFirstUserAuthentication
// does. The match is on the whole string and is case-sensitive.
constexpr NamedClass kNamedClasses[] = {
    {KEFileProtectionComplete, TNDataProtectionClassComplete},
    {KEFileProtectionCompleteUnlessOpen, TNDataProtectionClassCompleteUnlessOpen},
    {KEFileProtectionCompleteUntilFirstUserAuthentication, TNDataProtectionClassCompleteUntilFirstUserAuthentication},
    {KEFileProtectionNone, TNDataProtectionClassNoProtection},
    {KEFileProtectionWriteOnly, TNDataProtectionClassCompleteUnlessOpen},
    {KEFileProtectionCompleteUntilUserAuthentication, TNDataProtectionClassCompleteUntilFirstUserAuthentication},
};

// User apps, VPN plug-ins and app extensions: content a user installed.
bool isUserContent(uint8_t bundleType) { return bundleType == 4 || bundleType == 6 || bundleType == 7; }

}  // namespace

std::shared_ptr<TNContainerProtectionManager> TNContainerProtectionManager::defaultManager() {
  // A function-local static is built once even when several threads make the first call together.
  static const std::shared_ptr<TNContainerProtectionManager> instance =
      std::make_shared<TNContainerProtectionManager>();
  return instance;
}

TNDataProtectionClass TNContainerProtectionManager::dataProtectionClassForEntitlements(
    const PlistDictionary* entitlements) {
  // No entitlements means no class asked for, which is a normal case and is not logged.
  if (!entitlements) return TNDataProtectionClassNone;
  const std::string* name = nullptr;
  for (const char* key :
       {kTNDefaultDataProtectionEntitlement, kTNDataProtectionClassEntitlement, kTNLegacyDataProtectionClassEntitlement}) {
    // The search stops at the first string found, before its value is judged. If the first key
    // holds an unknown name and the second a valid one, the result is still 0, because the later
    // keys are not tried.
    if ((name = entitlements->string(key))) break;
  }
  if (!name) return TNDataProtectionClassNone;
  for (const NamedClass& named : kNamedClasses) {
    if (named.name == *name) return named.protectionClass;
  }
  TNLog(kSyslaneLevelError, "-[TNContainerProtectionManager setDataProtectionOnDataContainer:forNewBundle:retryIfLocked:]",
        "Unknown value for DataProtectionClass entitlement: %@; defaulting to class %d", *name,
        int(TNDataProtectionClassNone));
  return TNDataProtectionClassNone;
}

void TNContainerProtectionManager::setDataProtectionOnDataContainer(const std::shared_ptr<TNDataContainer>& container,
                                                                    const std::shared_ptr<TNExecutableBundle>& bundle,
                                                                    bool retryIfLocked) const {
  if (!bundle) return;
  // No error is collected here. An absent record is handled by the overload below, which then
  // sends class 0.
  TNCodeSigningInfoRef record = bundle->codeSigningInfoByValidatingResources(false, false, false, nullptr);
  setDataProtectionOnDataContainer(container, bundle->identifier(), bundle->bundleType(), record, retryIfLocked);
}

void TNContainerProtectionManager::setDataProtectionOnDataContainer(const std::shared_ptr<TNDataContainer>& container,
                                                                    const std::string& identifier, uint8_t bundleType,
                                                                    const TNCodeSigningInfoRef& signingInfo,
                                                                    bool retryIfLocked) const {
  // Borrowed from the signing record, not owned. Null when there is no record or it carries no
  // entitlements.
  const PlistDictionary* entitlements =
      signingInfo && signingInfo->entitlements() ? &*signingInfo->entitlements() : nullptr;
  TNDataProtectionClass protectionClass = dataProtectionClassForEntitlements(entitlements);
  // Without a container the request still goes out, with content class 0.
  uint64_t contentClass = container ? uint64_t(container->contentClass()) : 0;
  // The block captures the container by shared pointer, so it is still alive for the log message
  // when the answer comes after this method has returned.
  container_set_data_protection_for_current_user(
      contentClass, identifier.c_str(), protectionClass, isUserContent(bundleType), retryIfLocked,
      [container, protectionClass](uint64_t status) {
        // Status 1 is the success value here; every other status, 0 included, is logged as a
        // failure.
        if (status == 1) return;
        TNLog(kSyslaneLevelError,
              "__92-[TNContainerProtectionManager setDataProtectionOnDataContainer:forNewBundle:retryIfLocked:]_block_invoke",
              "Failed to set data protection on container %@ to %d: %llu", container, protectionClass,
              (unsigned long long)status);
      });
}
