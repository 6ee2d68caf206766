// Looking up what a test compares in a property list (a registration record,
// a registry map, a receipt): a missing key, or a step that is no dictionary,
// gives nothing, so that EXPECT_EQ(StringAt(record, {"Path"}), path) fails
// that one comparison, naming what it got, where a dereference of the lookup
// would crash the whole test program and every test after it. (Strings and
// integers come out as such, so that a failure prints them readably.)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/PlistValue.h"

namespace plist_lookup {

using KeyPath = std::initializer_list<std::string_view>;

// The value at the key path below the dictionary (each key one level down).
inline std::optional<PlistValue> At(const PlistDictionary* dictionary, KeyPath path) {
  const PlistValue* value = nullptr;
  for (std::string_view key : path) {
    if (value) dictionary = value->dictionary();
    if (!dictionary) return std::nullopt;
    value = dictionary->find(key);
    if (!value) return std::nullopt;
  }
  if (!value) return std::nullopt;
  return *value;
}
inline std::optional<PlistValue> At(const PlistDictionary& dictionary, KeyPath path) { return At(&dictionary, path); }
inline std::optional<PlistValue> At(const std::optional<PlistDictionary>& dictionary, KeyPath path) {
  return dictionary ? At(&*dictionary, path) : std::nullopt;
}
inline std::optional<PlistValue> At(const PlistValue& value, KeyPath path) { return At(value.dictionary(), path); }
inline std::optional<PlistValue> At(const PlistValue* value, KeyPath path) {
  return value ? At(value->dictionary(), path) : std::nullopt;
}
inline std::optional<PlistValue> At(const std::optional<PlistValue>& value, KeyPath path) {
  return value ? At(value->dictionary(), path) : std::nullopt;
}

// The dictionary at the key path, in place (no copy); null when a step is
// missing or no dictionary. An empty path gives the dictionary itself.
inline const PlistDictionary* DictionaryAt(const PlistDictionary* dictionary, KeyPath path) {
  for (std::string_view key : path) {
    if (!dictionary) return nullptr;
    dictionary = dictionary->dictionary(key);
  }
  return dictionary;
}
inline const PlistDictionary* DictionaryAt(const PlistDictionary& dictionary, KeyPath path) {
  return DictionaryAt(&dictionary, path);
}
inline const PlistDictionary* DictionaryAt(const PlistValue& value, KeyPath path) {
  return DictionaryAt(value.dictionary(), path);
}
inline const PlistDictionary* DictionaryAt(const PlistValue* value, KeyPath path) {
  return value ? DictionaryAt(value->dictionary(), path) : nullptr;
}
template <typename T>
const PlistDictionary* DictionaryAt(const std::optional<T>& plist, KeyPath path) {
  return plist ? DictionaryAt(*plist, path) : nullptr;
}

// The string at the key path; nothing when it is missing or of another class.
template <typename Plist>
std::optional<std::string> StringAt(const Plist& plist, KeyPath path) {
  std::optional<PlistValue> value = At(plist, path);
  const std::string* text = value ? value->string() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The unsigned integer at the key path; nothing when it is missing or no integer.
template <typename Plist>
std::optional<uint64_t> UInt64At(const Plist& plist, KeyPath path) {
  std::optional<PlistValue> value = At(plist, path);
  return value && value->isInteger() ? std::optional<uint64_t>(value->uint64Value()) : std::nullopt;
}

// The string at the key path, for collecting: "<none>" where nothing is.
template <typename Plist>
std::string StringOrNone(const Plist& plist, KeyPath path) {
  return StringAt(plist, path).value_or("<none>");
}

}  // namespace plist_lookup
