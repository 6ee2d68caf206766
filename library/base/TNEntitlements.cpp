// Entitlement readers: fixed rules for missing and badly typed values.
#include "library/base/TNEntitlements.h"

#include <unordered_set>

#include "library/base/TNErrors.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"

namespace {

// Turns entitlement values into booleans, string lists or single strings. The readers all go
// through lookUp, which folds a null dictionary, a missing key and a plist null into one null
// result, so the type rules after it see only real values. Group keys share
// _TNCommonCopyGroupEntitlement and plain flags share TNGetBooleanEntitlement, while the VPN check
// follows grantsByValue. TNCopyPlaceholderEntitlements instead loads a whole dictionary from a
// bundle's file.
const PlistValue* lookUp(const PlistDictionary* entitlements, const char* key) {
  if (!entitlements) return nullptr;
  const PlistValue* value = entitlements->find(key);
  if (!value || value->isNull()) return nullptr;
  return value;
}

// The array must already be known to hold only strings, since string() is dereferenced untested.
// The set decides what is new and the vector keeps the order: b, a, b gives b, a.
std::vector<std::string> distinctStrings(const PlistArray& array) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const PlistValue& element : array)
    if (seen.insert(*element.string()).second) out.push_back(*element.string());
  return out;
}

std::optional<std::vector<std::string>> _TNCommonCopyGroupEntitlement(const PlistDictionary* entitlements,
                                                                      const char* key) {
  const PlistValue* value = lookUp(entitlements, key);
  if (!value) return std::nullopt;
  if (value->isArray()) {
    // One wrong element rejects the whole list: "g1" followed by 7 gives nullopt, not g1 alone. An
    // empty array passes.
    if (!TNArrayContainsOnlyClass(value, PlistValue::Type::String)) {
      TNLog(kSyslaneLevelError, "_TNCommonCopyGroupEntitlement",
            "Entitlement %@ contains non-string values; ignoring.", key);
      return std::nullopt;
    }
    return distinctStrings(*value->array());
  }
  // Taken whole as one name, without splitting at commas or spaces.
  if (value->isString()) return std::vector<std::string>{*value->string()};
  TNLog(kSyslaneLevelError, "_TNCommonCopyGroupEntitlement",
        "Entitlement %@ does not contain supported types; ignoring.", key);
  return std::nullopt;
}

// A value grants only when it is there and is not a false number: an
// explicit NO must never switch a capability on.
bool grantsByValue(const PlistDictionary* entitlements, const char* key) {
  const PlistValue* value = lookUp(entitlements, key);
  if (!value) return false;
  // Zero and false refuse; a string, array or dictionary grants by being present, even when empty.
  if (value->isNumber()) return value->boolValue();
  return true;
}

}  // namespace

bool TNGetBooleanEntitlement(const PlistDictionary* entitlements, const std::string& key, bool fallback) {
  const PlistValue* value = lookUp(entitlements, key.c_str());
  // Decided before the fallback is looked at, so TNHasContainerRequiredEntitlement, which passes
  // true, is still false for an app without the key.
  if (!value) return false;
  if (value->isNumber()) return value->boolValue();
  TNLog(kSyslaneLevelDebug, "TNGetBooleanEntitlement",
        "Found non-boolean value for boolean entitlement %@: %@ ; assuming %s.", key, *value,
        fallback ? "true" : "false");
  return fallback;
}

bool TNHasUpgradeEnabledEntitlement(const PlistDictionary* entitlements) {
  return TNGetBooleanEntitlement(entitlements, kTNUpgradeEnabledEntitlement, false);
}
bool TNHasContainerRequiredEntitlement(const PlistDictionary* entitlements) {
  return TNGetBooleanEntitlement(entitlements, kTNContainerRequiredEntitlement, true);
}
bool TNHasNoContainerEntitlement(const PlistDictionary* entitlements) {
  return TNGetBooleanEntitlement(entitlements, kTNNoContainerEntitlement, false);
}
bool TNHasPlatformApplicationEntitlement(const PlistDictionary* entitlements) {
  return TNGetBooleanEntitlement(entitlements, kTNPlatformApplicationEntitlement, false);
}
bool TNHasSystemContainerEntitlement(const PlistDictionary* entitlements) {
  return TNGetBooleanEntitlement(entitlements, kTNSystemContainerEntitlement, false);
}
bool TNHasPiporaServicesAllowedEntitlement(const PlistDictionary* entitlements) {
  return TNGetBooleanEntitlement(entitlements, kTNPiporaServicesAllowedEntitlement, false);
}
bool TNHasBetaReportsActiveEntitlement(const PlistDictionary* entitlements) {
  return TNGetBooleanEntitlement(entitlements, kTNBetaReportsActiveEntitlement, false);
}

std::optional<std::vector<std::string>> TNCopyApplicationGroupEntitlement(const PlistDictionary* entitlements) {
  return _TNCommonCopyGroupEntitlement(entitlements, kTNApplicationGroupsEntitlement);
}

bool TNHasAnyApplicationGroupEntitlements(const PlistDictionary* entitlements) {
  return TNCopyApplicationGroupEntitlement(entitlements).has_value();
}

std::optional<std::vector<std::string>> TNCopySystemGroupEntitlement(const PlistDictionary* entitlements) {
  std::optional<std::vector<std::string>> groups =
      _TNCommonCopyGroupEntitlement(entitlements, kTNSystemGroupsEntitlement);
  // A malformed first key falls through like an absent one. After an empty first list the second
  // key alone decides: with [] here and no second key the result is nullopt, so
  // TNHasAnySystemGroupEntitlements is false.
  if (groups && !groups->empty()) return groups;
  return _TNCommonCopyGroupEntitlement(entitlements, kTNSystemGroupContainersEntitlement);
}

bool TNHasAnySystemGroupEntitlements(const PlistDictionary* entitlements) {
  return TNCopySystemGroupEntitlement(entitlements).has_value();
}

std::optional<std::string> TNCopyApplicationIdentifierEntitlement(const PlistDictionary* entitlements) {
  const PlistValue* value = lookUp(entitlements, kTNApplicationIdentifierEntitlement);
  if (!value || !value->isString()) return std::nullopt;
  return *value->string();
}

std::optional<std::vector<std::string>> TNCopyPreviousApplicationIdentifiersEntitlement(
    const PlistDictionary* entitlements) {
  std::optional<PlistArray> array =
      TNArrayifyThing(lookUp(entitlements, kTNPreviousApplicationIdentifiersEntitlement),
                      PlistValue::Type::String);
  // Nullopt covers an absent key, a value of another type and an array with any non-string
  // element, so the dereferences below hold. Unlike the group lists, repeated identifiers are
  // kept.
  if (!array) return std::nullopt;
  std::vector<std::string> identifiers;
  identifiers.reserve(array->size());
  for (const PlistValue& element : *array) identifiers.push_back(*element.string());
  return identifiers;
}

// An explicit false under one key does not veto the other: VPN false with a filtering dictionary
// present gives true.
bool TNHasVPNEntitlement(const PlistDictionary* entitlements) {
  return grantsByValue(entitlements, kTNVPNConfigurationEntitlement) ||
         grantsByValue(entitlements, kTNFilteringConfigurationEntitlement);
}

std::optional<PlistDictionary> TNCopyPlaceholderEntitlements(const URL& bundleURL) {
  if (bundleURL.empty()) return std::nullopt;
  URL fileURL = bundleURL.URLByAppendingPathComponent(kTNPlaceholderEntitlementsFileName, false);
  // A file that cannot be read and one whose top level is not a dictionary both end as nullopt, so
  // callers cannot tell them apart.
  std::optional<PlistValue> value = PlistReadFile(fileURL.path(), nullptr, nullptr);
  if (!value || !value->isDictionary()) return std::nullopt;
  return std::move(*value->dictionary());
}
