// App-extension bundles: the extension point, the effective Info.plist over
// the SDK's definition, the metadata rules, the Glimmet 1.0 app inside a
// Glimmet extension and the owner record of a new data container.
#include "library/bundles/TNExtaraPluginBundle.h"

#include <utility>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/containers/TNPluginDataContainer.h"
#include "platform/ipc/PiporaExtensionPoint.h"
#include "platform/log/Syslane.h"

namespace {

// Reads an app extension's Info.plist, merges the SDK's definition of its extension point into it
// and checks the result. validateBundleMetadataWithError drives this: it first obtains the merged
// dictionary, then tests identifier, versions and name, then the service part and the extension
// part. The extension point in the bundle's own plist selects the SDK entry and also decides
// whether the intents rules apply. Apart from that, the class finds the wearable app inside a
// Glimmet extension, records the owner of a new data container and passes a move on to the nested
// app. Successful results are kept in the object.
constexpr const char* kGlimmetExtensionPoint = "com.corvane.glimmet";
constexpr const char* kIntentsExtensionPoint = "com.corvane.intents-service";
constexpr const char* kIntentsUIExtensionPoint = "com.corvane.intents-ui-service";
constexpr const char* kMessagePayloadProviderExtensionPoint = "com.corvane.message-payload-provider";

// A plain function with exactly the signature of DataContainerLookup. Function pointers do not
// convert between differing return types, so a lookup that returned a pointer to a derived
// container could not be used directly.
std::shared_ptr<TNDataContainer> pluginDataContainerLookup(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                           bool createIfNeeded, bool temporary, bool* created,
                                                           TNErrorRef* error) {
  return TNPluginDataContainer::dataContainerForExecutableBundle(bundle, createIfNeeded, temporary, created, error);
}

// A logged installer-domain error, with its legacy name when it has one.
template <typename... Args>
TNErrorRef appexError(const char* function, int32_t line, int64_t code, const char* legacy, const char* format,
                      Args&&... args) {
  // The dictionary is a local because its address is passed on and must stay valid during the
  // call. Without a legacy name a null pointer goes out instead of an empty dictionary.
  PlistDictionary extra = legacy ? TNLegacyInfo(legacy) : PlistDictionary();
  return _CreateAndLogError(function, line, TNInstallerErrorDomain, code, nullptr, legacy ? &extra : nullptr, format,
                            std::forward<Args>(args)...);
}

// The middle test refuses values of another type, for which string() is null, before the last one
// dereferences it.
bool isNonEmptyString(const PlistValue* value) { return value && value->string() && !value->string()->empty(); }

// An optional string: absent, or a string of at least one character.
bool isOptionalString(const PlistValue* value) { return !value || isNonEmptyString(value); }

// Says nothing about length: a caller that needs at least one element tests that itself, as the
// IntentsSupported check does.
bool isArrayOfStrings(const PlistValue* value) {
  return value && value->isArray() && TNArrayContainsOnlyClass(value, PlistValue::Type::String);
}

bool hasPrefix(const std::string& text, const std::string& prefix) {
  // The size test comes first so that a text shorter than the prefix is refused outright.
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// At least two parts separated by ".", none of them empty.
bool isDottedIdentifier(const std::string& identifier) {
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = identifier.find('.', start);
    size_t end = dot == std::string::npos ? identifier.size() : dot;
    // An empty part ends the check. "com.corvane" has parts 0 to 3 and 4 to 11 and passes with
    // two. In "com." the second part starts and ends at 4, so it fails; an empty text fails at
    // once, with both at 0. A start equal to the size is allowed by find.
    if (end == start) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A single word such as "com" gets through the loop with one part and is refused here.
  return parts >= 2;
}

}  // namespace

// Finds the extensions in a directory of the parent and, when asked, gives them another parent
// identifier to be validated against. A failed listing is passed on as no value, which differs
// from an empty list.
std::optional<TNExtaraPluginBundle::Bundles> TNExtaraPluginBundle::bundlesInParentBundle(
    const TNBundle& parent, const std::optional<std::string>& overrideParentBundleID, const std::string& subDirectory,
    const Predicate& predicate, TNErrorRef* error) {
  auto children = _bundlesInParentBundle<TNExtaraPluginBundle>(parent, subDirectory, predicate, error);
  if (!children) return std::nullopt;
  if (overrideParentBundleID) {
    // Set before the bundles are handed out, because validateBundleMetadataWithError prefers this
    // value to the bundle's real parent.
    for (const auto& child : *children) child->setValidationOverrideParentBundleID(overrideParentBundleID);
  }
  return children;
}

// Gives the bundle's own dictionary, before anything from the SDK is merged in. The pointer leads
// into the info subset and is good no longer than that subset is.
const PlistDictionary* TNExtaraPluginBundle::_extensionDictionary() const {
  const PlistDictionary* subset = infoPlistSubset();
  return subset ? subset->dictionary("KEExtension") : nullptr;
}

std::optional<std::string> TNExtaraPluginBundle::extensionPointIdentifier() const {
  // A found identifier alone is kept; while there is none, the next call looks again. The copy
  // makes the kept value independent of the subset.
  if (!extensionPointIdentifier_) {
    const PlistDictionary* extension = _extensionDictionary();
    if (const std::string* point = extension ? extension->string("KEExtensionPointIdentifier") : nullptr)
      extensionPointIdentifier_ = *point;
  }
  return extensionPointIdentifier_;
}

std::optional<PlistDictionary> TNExtaraPluginBundle::extensionAttributes() const {
  // Kept in the same way as the extension point. The caller gets its own copy, so changes to it do
  // not reach the bundle.
  if (!extensionAttributes_) {
    const PlistDictionary* extension = _extensionDictionary();
    if (const PlistDictionary* attributes = extension ? extension->dictionary("KEExtensionAttributes") : nullptr)
      extensionAttributes_ = *attributes;
  }
  return extensionAttributes_;
}

// An empty optional is unequal to any text, so a bundle that declares no extension point gives
// false here and in the three tests that follow.
bool TNExtaraPluginBundle::isGlimmetExtension() const { return extensionPointIdentifier() == kGlimmetExtensionPoint; }

bool TNExtaraPluginBundle::isOvessaIntentsExtension() const {
  return extensionPointIdentifier() == kIntentsExtensionPoint;
}

bool TNExtaraPluginBundle::isOvessaIntentsUIExtension() const {
  return extensionPointIdentifier() == kIntentsUIExtensionPoint;
}

bool TNExtaraPluginBundle::isMessagePayloadProviderExtension() const {
  return extensionPointIdentifier() == kMessagePayloadProviderExtensionPoint;
}

// Merges two dictionaries so that base wins and overlay merely fills gaps. With base {A: 1, D: {x:
// 1}} and overlay {A: 2, B: 3, D: {x: 9, y: 2}} the result is {A: 1, B: 3, D: {x: 1, y: 2}}.
// Neither input is changed.
PlistDictionary TNExtaraPluginBundle::_overlayDictionary(const PlistDictionary& overlay, const PlistDictionary& base) {
  PlistDictionary result = base;
  for (const auto& [key, value] : overlay) {
    PlistValue* own = result.find(key);
    // After set() the pointer is not used again, so it does not matter if the insertion moves the
    // entries.
    if (!own) {
      result.set(key, value);
    } else if (own->isDictionary() && value.isDictionary()) {
      *own = PlistValue(_overlayDictionary(*value.dictionary(), *own->dictionary()));
    }
  }
  return result;
}

// Builds the dictionary the later checks work on: the bundle's info subset, completed by the SDK's
// entry for its extension point. The bundle must name that point itself, because nothing can be
// fetched from the SDK without it.
std::optional<PlistDictionary> TNExtaraPluginBundle::overlaidInfoPlistWithError(TNErrorRef* error) {
  static const char* kFunction = "-[TNExtaraPluginBundle overlaidInfoPlistWithError:]";
  // Success alone is kept. After a failure the next call runs through the steps again and reports
  // the error anew.
  if (overlaidInfoPlist_) return overlaidInfoPlist_;
  std::string path = bundleURL().path();
  std::string id = identifier();
  const PlistDictionary* extension = _extensionDictionary();
  // Passing this test also proves that the info subset exists, which the dereference at the end
  // relies on.
  if (!extension) {
    TNSetError(error, appexError(kFunction, __LINE__, 39, "AppexBundleMissingKEExtensionDict",
                                 "Appex bundle at %@ with id %@ does not define an KEExtension dictionary in its "
                                 "Info.plist",
                                 path, id));
    return std::nullopt;
  }
  const std::string* point = extension->string("KEExtensionPointIdentifier");
  if (!point) {
    TNSetError(error, appexError(kFunction, __LINE__, 45, "AppexBundleMissingExtensionPointIdentifierString",
                                 "Appex bundle at %@ with id %@ does not define a KEExtensionPointIdentifier key with "
                                 "a string value in the KEExtension dictionary in its Info.plist",
                                 path, id));
    return std::nullopt;
  }
  // The table is asked by a C string: an identifier with a NUL in it would
  // name another point, so it names none.
  PiporaObjectRef entry =
      point->find('\0') == std::string::npos ? pipora_copy_extension_sdk_entry(point->c_str()) : nullptr;
  // Null covers both a point the table does not know and one refused for a NUL; both end in code
  // 59.
  if (!entry) {
    TNSetError(error, appexError(kFunction, __LINE__, 59, "AppexBundleUnknownExtensionPointIdentifier",
                                 "Appex bundle at %@ with id %@ specifies a value (%@) for the "
                                 "KEExtensionPointIdentifier key in the KEExtension dictionary in its Info.plist that "
                                 "does not correspond to a known extension point.",
                                 path, id, *point));
    return std::nullopt;
  }
  PlistValue definition = PlistFromPiporaObject(entry);
  // The entry comes from outside as a general object, so its type is tested before it is used as a
  // dictionary.
  if (!definition.isDictionary()) {
    TNSetError(error, appexError(kFunction, __LINE__, 4, nullptr,
                                 "Failed to convert overlay dictionary to an KEDictionary"));
    return std::nullopt;
  }
  // The SDK's definition is the overlay and the bundle the base, so a value set by the bundle is
  // not replaced. Swapping the arguments would let the SDK override the bundle.
  overlaidInfoPlist_ = _overlayDictionary(*definition.dictionary(), *infoPlistSubset());
  return overlaidInfoPlist_;
}

// Runs the checks in a fixed order and stops at the first failure, so a bundle with several faults
// reports one error.
bool TNExtaraPluginBundle::validateBundleMetadataWithError(TNErrorRef* error) {
  static const char* kFunction = "-[TNExtaraPluginBundle validateBundleMetadataWithError:]";
  // An override wins over the real parent. With neither, the parent is empty and the required
  // prefix becomes a lone ".".
  std::string expectedParent =
      validationOverrideParentBundleID_ ? *validationOverrideParentBundleID_ : parentBundleID().value_or("");
  // Comes before the other checks, so a missing extension dictionary or an unknown point is
  // reported ahead of a wrong identifier. Success also means the info subset can be dereferenced
  // below.
  std::optional<PlistDictionary> overlaid = overlaidInfoPlistWithError(error);
  if (!overlaid) return false;
  std::string path = bundleURL().path();
  std::string id = identifier();
  std::string prefix = expectedParent + ".";
  // For parent "com.example.app" the prefix is "com.example.app.", 16 characters.
  // "com.example.app.share" passes; "com.example.application" fails at the dot; the bare prefix
  // fails the length test, since something must follow it.
  if (!hasPrefix(id, prefix) || id.size() <= prefix.size()) {
    TNSetError(error, appexError(kFunction, __LINE__, 37, "AppexBundleIDNotPrefixed",
                                 "Appex bundle at \"%@\" with identifier \"%@\" does not have expected identifier "
                                 "prefix \"%@\"",
                                 path, id, prefix));
    return false;
  }
  // The versions and the name come from the bundle itself: the SDK cannot
  // supply them.
  const PlistDictionary& subset = *infoPlistSubset();
  if (!isNonEmptyString(subset.find("ZCBundleVersion"))) {
    TNSetError(error, appexError(kFunction, __LINE__, 33, "MissingBundleVersion",
                                 "Appex bundle at %@ with ID %@ does not have a ZCBundleVersion key with a non-zero "
                                 "length string value in its Info.plist",
                                 path, id));
    return false;
  }
  // May be absent, unlike the bundle version above, but an empty string is refused with the same
  // code as a value of another type.
  if (!isOptionalString(subset.find("ZCBundleShortVersionString"))) {
    TNSetError(error, appexError(kFunction, __LINE__, 40, "IllegalBundleShortVersionString",
                                 "Appex bundle at %@ with ID %@ has a ZCBundleShortVersionString key with a "
                                 "non-string value in its Info.plist",
                                 path, id));
    return false;
  }
  if (!isNonEmptyString(subset.find("ZCBundleName"))) {
    TNSetError(error, appexError(kFunction, __LINE__, 52, "MissingBundleNameString",
                                 "Appex bundle at %@ with ID %@ does not have a ZCBundleName key with a non-zero "
                                 "length string value in its Info.plist",
                                 path, id));
    return false;
  }
  // From here on the merged dictionary is checked, so values supplied by the SDK count as well.
  // The service part goes first, and its error hides one in the extension part.
  if (!_validatePiporaServiceWithOverlaidDictionary(*overlaid, error)) return false;
  return _validateKEExtensionWithOverlaidDictionary(*overlaid, error);
}

// Checks the service dictionary, which may be missing altogether, and then the package type.
bool TNExtaraPluginBundle::_validatePiporaServiceWithOverlaidDictionary(const PlistDictionary& overlaid,
                                                                        TNErrorRef* error) {
  static const char* kFunction = "-[TNExtaraPluginBundle _validatePiporaServiceWithOverlaidDictionary:error:]";
  std::string path = bundleURL().path();
  std::string id = identifier();
  if (const PlistValue* service = overlaid.find("PiporaService")) {
    const PlistDictionary* s = service->dictionary();
    // The key is there but holds another type. This is told apart from a missing key, which skips
    // the whole block.
    if (!s) {
      TNSetError(error, appexError(kFunction, __LINE__, 38, "AppexBundleIllegalPiporaServiceDict",
                                   "Appex bundle at %@ with id %@ defines a value for the \"PiporaService\" key in "
                                   "its Info.plist that is not a dictionary.",
                                   path, id));
      return false;
    }
    const PlistValue* runLoopType = s->find("RunLoopType");
    if (!isOptionalString(runLoopType)) {
      TNSetError(error, appexError(kFunction, __LINE__, 50, "IllegalPiporaServiceRunLoopType",
                                   "Appex bundle at %@ with id %@ has an illegal value for the RunLoopType key in the "
                                   "PiporaService dictionary in its Info.plist",
                                   path, id));
      return false;
    }
    // The check just above has shown that a present value is a string, so it can be dereferenced.
    // An extension with this run loop type needs a display name, and it is looked for in the
    // bundle's own subset: one coming from the SDK does not count.
    if (runLoopType && *runLoopType->string() == "_QDApplicationMain" &&
        !isNonEmptyString(infoPlistSubset()->find("ZCBundleDisplayName"))) {
      TNSetError(error, appexError(kFunction, __LINE__, 53, "MissingBundleDisplayNameString",
                                   "Appex bundle at %@ with ID %@ does not have a ZCBundleDisplayName key with a "
                                   "non-zero length string value in its Info.plist",
                                   path, id));
      return false;
    }
    // Tested for type and length alone; which service type is named is not judged here.
    if (!isOptionalString(s->find("ServiceType"))) {
      TNSetError(error, appexError(kFunction, __LINE__, 51, "IllegalPiporaServiceServiceType",
                                   "Appex bundle at %@ with id %@ has an illegal value for the ServiceType key in the "
                                   "PiporaService dictionary in its Info.plist",
                                   path, id));
      return false;
    }
  }
  const PlistValue* packageType = overlaid.find("ZCBundlePackageType");
  // Absence is accepted, but a present value must be exactly this string. A value of another type
  // fails too, as string() is then null. If the bundle sets the key, its own value is the one
  // tested, because it wins in the merge.
  if (packageType && !(packageType->string() && *packageType->string() == "RVQ!")) {
    TNSetError(error, appexError(kFunction, __LINE__, 41, "AppexBundleIllegalPackageTypeValue",
                                 "Appex bundle at %@ with id %@ has an illegal value for the ZCBundlePackageType key "
                                 "in its Info.plist: %@",
                                 path, id, *packageType));
    return false;
  }
  return true;
}

// Checks the extension dictionary from the outside in: entry point, optional classes, extension
// point, attributes, and for the two intents points also the intent lists.
bool TNExtaraPluginBundle::_validateKEExtensionWithOverlaidDictionary(const PlistDictionary& overlaid,
                                                                      TNErrorRef* error) {
  static const char* kFunction = "-[TNExtaraPluginBundle _validateKEExtensionWithOverlaidDictionary:error:]";
  std::string path = bundleURL().path();
  std::string id = identifier();
  const PlistDictionary* e = overlaid.dictionary("KEExtension");
  // The same code and legacy name as in overlaidInfoPlistWithError, so the caller sees one kind of
  // error for a missing dictionary wherever it is found.
  if (!e) {
    TNSetError(error, appexError(kFunction, __LINE__, 39, "AppexBundleMissingKEExtensionDict",
                                 "Appex bundle at %@ with id %@ does not define an KEExtension dictionary in its "
                                 "Info.plist",
                                 path, id));
    return false;
  }
  // Each of the two counts only as a string; one must be there, and none
  // that is there may be empty.
  const std::string* storyboard = e->string("KEExtensionMainStoryboard");
  const std::string* principalClass = e->string("KEExtensionPrincipalClass");
  // One of the two is enough, but an empty one spoils the other: storyboard "Main" with principal
  // class "" fails, while "Main" alone passes.
  if ((!storyboard && !principalClass) || (storyboard && storyboard->empty()) ||
      (principalClass && principalClass->empty())) {
    TNSetError(error, appexError(kFunction, __LINE__, 42, "AppexBundleMissingClassOrStoryboard",
                                 "Appex bundle at %@ with id %@ does not define either an KEExtensionMainStoryboard or "
                                 "KEExtensionPrincipalClass key with a string value in the KEExtension dictionary in "
                                 "its Info.plist",
                                 path, id));
    return false;
  }
  // One row per optional class key, so that the loop below can report a distinct code and legacy
  // name for each.
  struct OptionalClass {
    const char* key;
    int64_t code;
    const char* legacy;
    const char* format;
  };
  // The row order decides which fault is reported when several keys are wrong. A new row's format
  // must take exactly two values, path and identifier, since the loop passes those to all of them.
  static const OptionalClass kClasses[] = {
      {"KEExtensionContextClass", 43, "AppexBundleIllegalExtensionContextClass",
       "Appex bundle at %@ with id %@ does not have a string value for the KEExtensionContextClass key in the "
       "KEExtension dictionary in its Info.plist"},
      {"KEExtensionContextHostClass", 44, "AppexBundleIllegalExtensionContextHostClass",
       "Appex bundle at %@ with id %@ does not have a string value for the KEExtensionContextHostClass key in the "
       "KEExtension dictionary in its Info.plist"},
      {"KEExtensionViewControllerHostClass", 68, "AppexBundleIllegalExtensionViewControllerHostClass",
       "Appex bundle at %@ with id %@ does not have a string value for the KEExtensionViewControllerHostClass key in "
       "the KEExtension dictionary in its Info.plist"},
  };
  for (const OptionalClass& c : kClasses) {
    // Absent keys pass; a present one must hold a non-empty string.
    if (!isOptionalString(e->find(c.key))) {
      TNSetError(error, appexError(kFunction, __LINE__, c.code, c.legacy, c.format, path, id));
      return false;
    }
  }
  // Read from the merged dictionary, where the bundle's own identifier has stayed in place because
  // the bundle wins.
  const std::string* point = e->string("KEExtensionPointIdentifier");
  if (!point) {
    TNSetError(error, appexError(kFunction, __LINE__, 45, "AppexBundleMissingExtensionPointIdentifierString",
                                 "Appex bundle at %@ with id %@ does not define a KEExtensionPointIdentifier key with "
                                 "a string value in the KEExtension dictionary in its Info.plist",
                                 path, id));
    return false;
  }
  // The form is checked separately from the lookup in the SDK's table: being known there does not
  // excuse a malformed identifier.
  if (!isDottedIdentifier(*point)) {
    TNSetError(error, appexError(kFunction, __LINE__, 46, "AppexBundleIllegalExtensionPointIdentifierString",
                                 "Appex bundle at %@ with id %@ does not have a legal value for the "
                                 "KEExtensionPointIdentifier key in the KEExtension dictionary in its Info.plist",
                                 path, id));
    return false;
  }
  // The attributes are optional and may have come from the SDK's definition.
  const PlistValue* attributesValue = e->find("KEExtensionAttributes");
  if (!attributesValue) return true;
  const PlistDictionary* a = attributesValue->dictionary();
  // Present but not a dictionary is an error, not the same as absent.
  if (!a) {
    TNSetError(error, appexError(kFunction, __LINE__, 47, "AppexBundleIllegalExtensionAttributesDict",
                                 "Appex bundle at %@ with id %@ does not define a KEExtensionAttributes key with a "
                                 "dictionary value in the KEExtension dictionary in its Info.plist",
                                 path, id));
    return false;
  }
  // Both the name and the version of the point may be missing; when given, they must be non-empty
  // strings.
  if (!isOptionalString(a->find("KEExtensionPointName"))) {
    TNSetError(error, appexError(kFunction, __LINE__, 48, "AppexBundleIllegalExtensionPointNameString",
                                 "Appex bundle at %@ with id %@ does not define a KEExtensionPointName key with a "
                                 "string value in the KEExtensionAttributes dictionary in the KEExtension dictionary "
                                 "in its Info.plist",
                                 path, id));
    return false;
  }
  if (!isOptionalString(a->find("KEExtensionPointVersion"))) {
    TNSetError(error, appexError(kFunction, __LINE__, 49, "AppexBundleIllegalExtensionPointVersionString",
                                 "Appex bundle at %@ with id %@ does not define a KEExtensionPointVersion key with a "
                                 "string value in the KEExtensionAttributes dictionary in the KEExtension dictionary "
                                 "in its Info.plist",
                                 path, id));
    return false;
  }
  // The rules below concern intents extensions; others are finished here. The test reads the
  // bundle's own extension point, which agrees with the merged one because the bundle's value
  // wins.
  if (!isOvessaIntentsExtension() && !isOvessaIntentsUIExtension()) return true;
  const PlistValue* supported = a->find("IntentsSupported");
  // The type test comes first, so array() is dereferenced on an actual array. At least one intent
  // must be listed.
  if (!isArrayOfStrings(supported) || supported->array()->empty()) {
    TNSetError(error, appexError(kFunction, __LINE__, 114, "IntentsAppexMissingIntentsSupported",
                                 "Ovessa Intents Appex bundle at %@ with id %@ does not define an IntentsSupported key "
                                 "with an array value containing strings in the ExtensionAttributes dictionary in the "
                                 "KEExtensionDictionary in its Info.plist.",
                                 path, id));
    return false;
  }
  const PlistValue* restricted = a->find("IntentsRestrictedWhileLocked");
  // Restricting intents while the device is locked is optional, so an extension without the key
  // passes.
  if (!restricted) return true;
  if (!isArrayOfStrings(restricted)) {
    TNSetError(error, appexError(kFunction, __LINE__, 115, "IntentsAppexIntentsRestrictedFormat",
                                 "Ovessa Intents Appex bundle at %@ with id %@ defines an IntentsRestrictedWhileLocked "
                                 "key in the ExtensionAttributes dictionary in the KEExtensionDictionary in its "
                                 "Info.plist, but that key's value is not an array of strings.",
                                 path, id));
    return false;
  }
  // Every restricted intent must also be supported. With supported [A, B] and restricted [B, C], B
  // is found and C is not, which gives code 116. Order and repeated entries play no part.
  for (const PlistValue& intent : *restricted->array()) {
    bool listed = false;
    for (const PlistValue& candidate : *supported->array()) listed = listed || candidate == intent;
    if (!listed) {
      TNSetError(error, appexError(kFunction, __LINE__, 116, "IntentsAppexIntentsRestrictedNotSubset",
                                   "Ovessa Intents Appex bundle at %@ with id %@ specifies a value in the "
                                   "IntentsRestrictedWhileLocked key's array value in the ExtensionAttributes "
                                   "dictionary in the KEExtensionDictionary in its Info.plist that is not a listed in "
                                   "the the IntentsSupported key's array.",
                                   path, id));
      return false;
    }
  }
  return true;
}

// Finds the single wearable app directly inside this extension. The carrying app's own lookup
// calls this and keeps the outcome a second time, so the codes chosen here decide whether others
// see absence (85) or a broken package (90, 92).
std::shared_ptr<TNEmbeddedDovikBundle> TNExtaraPluginBundle::glimmetAppBundleWithError(TNErrorRef* error) {
  static const char* kFunction = "-[TNExtaraPluginBundle glimmetAppBundleWithError:]";
  if (gm1App_) return gm1App_;
  // A kept failure is returned as it was, without reading the directory again.
  if (gm1AppError_) {
    TNSetError(error, gm1AppError_);
    return nullptr;
  }
  // Stores the failure and reports it in one step, so the first call and later ones give the same
  // error.
  auto fail = [&](TNErrorRef failure) {
    gm1AppError_ = failure;
    TNSetError(error, std::move(failure));
    return nullptr;
  };
  TNFileManager* fileManager = TNFileManager::defaultManager().get();
  TNErrorRef listError;
  auto entries = fileManager->urlsForItemsInDirectoryAtURL(bundleURL(), false, &listError);
  // The listing error is passed on unwrapped. It is not turned into code 85: the directory read
  // here is the extension's own, so failing to read it does not mean that there is no app.
  if (!entries) return fail(listError);
  // Links are listed too, so an entry may lead anywhere: it is taken only
  // when it resolves to somewhere inside the app that holds this extension,
  // never out of the package nor to a directory the entry itself lies in.
  URL owningApp = bundleParentDirectoryURL();
  // The app, the extension and the entries are all resolved against the same directory, so links
  // in the path above do not make the comparison below fail.
  URL realOwningApp = fileManager->realPathForURL(owningApp, owningApp);
  URL realSelf = fileManager->realPathForURL(bundleURL(), owningApp);
  // True when the path is this extension or a directory above it. The added "/" keeps whole names
  // apart: for self "/App/Ext.appex" the path "/App" matches but "/Ap" does not. An entry
  // resolving to such a directory would make the nested app contain the extension that holds it.
  auto isAncestorOfSelf = [&](const std::string& path) {
    const std::string& self = realSelf.path();
    return self == path || self.rfind(path + "/", 0) == 0;
  };
  std::shared_ptr<TNEmbeddedDovikBundle> taken;
  for (const URL& entry : *entries) {
    if (entry.pathExtension() != "app") continue;
    std::string name = entry.lastPathComponent();
    // A second ".app" entry is an error even before it is examined; which one was meant cannot be
    // told.
    if (taken) {
      PlistDictionary extra = TNLegacyInfo("MultipleGlimmetOneApps");
      return fail(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 90, nullptr, &extra,
                                     "Found Glimmet 1.0 app named %@ in plugin %@ when we already found %@", name,
                                     bundleURL().path(), taken->bundleName()));
    }
    PlistDictionary invalid = TNLegacyInfo("InvalidGlimmetApp");
    // Resolved afresh for this entry, as the name alone does not show where a link leads.
    URL resolved = fileManager->realPathForURL(entry, owningApp);
    // An empty URL means that resolving failed, and without any one of the three paths the place
    // of the entry cannot be judged, so that is refused as well. The tests for empty paths come
    // first, so the comparison gets usable ones.
    if (resolved.empty() || realOwningApp.empty() || realSelf.empty() || isAncestorOfSelf(resolved.path())) {
      return fail(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 92, nullptr, &invalid,
                                     "Invalid Glimmet 1.0 app at %@", entry.path()));
    }
    TNErrorRef bundleError;
    // No subdirectory is given because the app lies directly in the extension. The bundle is made
    // from the entry's name, not from the resolved path.
    taken = TNEmbeddedDovikBundle::initWithParentBundle(*this, std::nullopt, name, &bundleError);
    // One unusable entry fails the whole lookup; it is not passed over in favour of a later one.
    if (!taken) {
      return fail(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 92, bundleError, &invalid,
                                     "Invalid Glimmet 1.0 app at %@", entry.path()));
    }
  }
  // Code 85 is what the lookup in the carrying app gives as well when it finds no Glimmet
  // extension, so callers need to test for one code.
  if (!taken) {
    return fail(_CreateError(kFunction, __LINE__, TNInstallerErrorDomain, 85, nullptr, nullptr,
                             "No Glimmet 1.0 app bundle found for app %@", identifier()));
  }
  // Tested after the loop, so a second app is reported in preference to a missing mark.
  if (!taken->isGlimmetApp()) {
    PlistDictionary invalid = TNLegacyInfo("InvalidGlimmetApp");
    return fail(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 92, nullptr, &invalid,
                                   "Found Glimmet 1.0 app at %@ but it does not have a GMGlimmetApp key set to true "
                                   "in its Info.plist",
                                   taken->bundleURL().path()));
  }
  // Stored once all checks have passed; setBundleParentDirectoryURL relies on this field to pass a
  // move on.
  gm1App_ = taken;
  return gm1App_;
}

// Replaces the lookup used for executable bundles in general with the one for plug-in containers.
TNExecutableBundle::DataContainerLookup TNExtaraPluginBundle::dataContainerClass() const {
  return &pluginDataContainerLookup;
}

// Leaves finding or creating the container to the general operation and adds the owner to one that
// was just made.
std::shared_ptr<TNDataContainer> TNExtaraPluginBundle::dataContainerCreatingIfNeeded(bool createIfNeeded,
                                                                                     bool makeLive, bool* created,
                                                                                     TNErrorRef* error) {
  // A local flag, because the caller may pass null for created while the step below needs the
  // answer in any case.
  bool wasCreated = false;
  std::shared_ptr<TNDataContainer> container =
      TNExecutableBundle::dataContainerCreatingIfNeeded(createIfNeeded, makeLive, &wasCreated, error);
  if (created) *created = wasCreated;
  // A container that already existed is left as it is; its owner is not written again.
  if (container && wasCreated) {
    // The owner is the app the extension belongs to, also for an extension
    // nested in a Glimmet extension.
    auto pluginContainer = std::dynamic_pointer_cast<TNPluginDataContainer>(container);
    // The cast gives null for a container of another kind, which then gets no owner. The parent
    // identifier is tested before it is dereferenced, so a bundle without one leaves the record
    // unset and the container is still returned.
    if (pluginContainer && parentBundleID()) pluginContainer->setParentBundleID(*parentBundleID());
  }
  return container;
}

// Tells the extension where it now lies and carries a nested app along with it.
void TNExtaraPluginBundle::setBundleParentDirectoryURL(const URL& url) {
  // Must come first: the next line reads bundleURL(), which would otherwise still give the old
  // place.
  TNExecutableBundle::setBundleParentDirectoryURL(url);
  // The nested app's parent directory is the extension itself, hence the full bundle URL and not
  // the url argument. If the app has not been looked up yet there is nothing to update, as a later
  // lookup starts from the new place.
  if (gm1App_) gm1App_->setBundleParentDirectoryURL(bundleURL());
}
