// Readers of the entitlement keys that the installer's rules look at. Each
// takes an app's entitlements dictionary (nullptr for none) and applies one
// fixed rule to missing and badly typed values, so every caller treats a
// malformed entitlement alike. Nothing here fails with an error value: bad
// values are logged and read as absent (or as the boolean's fallback).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

inline constexpr const char* kTNUpgradeEnabledEntitlement = "com.corvane.private.tavrin.upgrade-enabled";
inline constexpr const char* kTNContainerRequiredEntitlement = "com.corvane.private.security.container-required";
inline constexpr const char* kTNNoContainerEntitlement = "com.corvane.private.security.no-container";
inline constexpr const char* kTNPlatformApplicationEntitlement = "platform-application";
inline constexpr const char* kTNSystemContainerEntitlement = "com.corvane.security.system-container";
inline constexpr const char* kTNPiporaServicesAllowedEntitlement = "com.corvane.private.tavrin.pipora-services-enabled";
inline constexpr const char* kTNBetaReportsActiveEntitlement = "beta-reports-active";
inline constexpr const char* kTNApplicationGroupsEntitlement = "com.corvane.security.application-groups";
inline constexpr const char* kTNSystemGroupsEntitlement = "com.corvane.security.system-groups";
inline constexpr const char* kTNSystemGroupContainersEntitlement = "com.corvane.security.system-group-containers";
inline constexpr const char* kTNApplicationIdentifierEntitlement = "application-identifier";
inline constexpr const char* kTNPreviousApplicationIdentifiersEntitlement = "previous-application-identifiers";
inline constexpr const char* kTNVPNConfigurationEntitlement = "com.corvane.networking.vpn.configuration";
inline constexpr const char* kTNFilteringConfigurationEntitlement = "com.corvane.networking.filtering.configuration";
inline constexpr const char* kTNPlaceholderEntitlementsFileName = "PlaceholderEntitlements.plist";

// A missing key (or no dictionary) is NO; a number is its truth value; any
// other value is `fallback`.
bool TNGetBooleanEntitlement(const PlistDictionary* entitlements, const std::string& key, bool fallback);

bool TNHasUpgradeEnabledEntitlement(const PlistDictionary* entitlements);
// A non-number value reads as YES: a malformed request for a container still asks for one.
bool TNHasContainerRequiredEntitlement(const PlistDictionary* entitlements);
bool TNHasNoContainerEntitlement(const PlistDictionary* entitlements);
bool TNHasPlatformApplicationEntitlement(const PlistDictionary* entitlements);
bool TNHasSystemContainerEntitlement(const PlistDictionary* entitlements);
bool TNHasPiporaServicesAllowedEntitlement(const PlistDictionary* entitlements);
bool TNHasBetaReportsActiveEntitlement(const PlistDictionary* entitlements);

// Distinct group names (first occurrence kept), from an array of strings or a
// single string; nullopt when absent or malformed. An empty array gives an
// empty list, which counts as having the entitlement.
std::optional<std::vector<std::string>> TNCopyApplicationGroupEntitlement(const PlistDictionary* entitlements);
bool TNHasAnyApplicationGroupEntitlements(const PlistDictionary* entitlements);
// The system groups, or when they are absent or empty the system group containers.
std::optional<std::vector<std::string>> TNCopySystemGroupEntitlement(const PlistDictionary* entitlements);
bool TNHasAnySystemGroupEntitlements(const PlistDictionary* entitlements);

std::optional<std::string> TNCopyApplicationIdentifierEntitlement(const PlistDictionary* entitlements);
// An array of strings as it is, or a single string as a one-element array.
std::optional<std::vector<std::string>> TNCopyPreviousApplicationIdentifiersEntitlement(
    const PlistDictionary* entitlements);

// Either of the two network-configuration keys with a value other than false.
bool TNHasVPNEntitlement(const PlistDictionary* entitlements);

// "PlaceholderEntitlements.plist" directly inside the bundle directory, when
// it is a readable property-list dictionary.
std::optional<PlistDictionary> TNCopyPlaceholderEntitlements(const URL& bundleURL);
