// Stands in for the platform's printf-style string formatting with "%@".
// It does not do: positional arguments ("%1$d"), wide strings, "%n".
// Failure: a missing or mismatched argument prints "(null)" or 0; it never crashes.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// Anything with a readable description prints through "%@".
template <typename T>
concept TNDescribable = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

// One argument of a format, already reduced to what printing needs.
struct TNFormatArg {
  struct CString { const char* s; };
  struct Object { std::string text; };  // what "%@" prints
  struct Pointer { const void* p; };
  std::variant<int64_t, uint64_t, double, CString, Object, Pointer> v;

  TNFormatArg(bool b) : v(int64_t(b ? 1 : 0)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  TNFormatArg(T i) : v(int64_t(i)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  TNFormatArg(T i) : v(uint64_t(i)) {}
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  TNFormatArg(T e) : v(int64_t(static_cast<std::underlying_type_t<T>>(e))) {}
  TNFormatArg(double d) : v(d) {}
  TNFormatArg(float d) : v(double(d)) {}
  TNFormatArg(const char* s) : v(CString{s}) {}
  TNFormatArg(char* s) : v(CString{s}) {}
  TNFormatArg(const std::string& s) : v(Object{s}) {}
  TNFormatArg(std::string_view s) : v(Object{std::string(s)}) {}
  TNFormatArg(std::nullptr_t) : v(Object{"(null)"}) {}
  TNFormatArg(const PlistValue& value) : v(Object{value.description()}) {}
  TNFormatArg(const PlistDictionary& value) : v(Object{PlistValue(value).description()}) {}
  TNFormatArg(const PlistArray& value) : v(Object{PlistValue(value).description()}) {}
  TNFormatArg(const URL& url) : v(Object{url.description()}) {}
  TNFormatArg(const TNErrorRef& error) : v(Object{error ? error->description() : "(null)"}) {}
  TNFormatArg(const TNError& error) : v(Object{error.description()}) {}
  TNFormatArg(const void* p) : v(Pointer{p}) {}
  // Objects of later layers (bundles, containers, ...) print their description;
  // an empty reference prints "(null)", as a nil object does.
  template <TNDescribable T>
  TNFormatArg(const T& object) : v(Object{std::string(object.description())}) {}
  template <TNDescribable T>
  TNFormatArg(const std::shared_ptr<T>& object)
      : v(Object{object ? std::string(object->description()) : std::string("(null)")}) {}
  // An absent optional is nil.
  template <typename T>
  TNFormatArg(const std::optional<T>& value)
      : TNFormatArg(value ? TNFormatArg(*value) : TNFormatArg(nullptr)) {}
};

// Formats with printf conversions plus "%@" (an object's description).
// Length modifiers keep their C meaning: the value is cut to the width they
// name ("%hhu" of 300 prints 44, "%x" of -1 prints ffffffff), so messages come
// out as the same format would print them in C.
std::string TNFormatV(const char* format, const std::vector<TNFormatArg>& args);

template <typename... Args>
std::string TNFormat(const char* format, Args&&... args) {
  return TNFormatV(format, std::vector<TNFormatArg>{TNFormatArg(std::forward<Args>(args))...});
}
