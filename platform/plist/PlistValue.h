// Stands in for the platform's property-list object types (dictionary, array,
// string, number, boolean, data, date) as one value type.
// It does not do: sets, URLs or arbitrary objects; a null value stands for "nil".
// Failure: accessors of the wrong type return nullptr (or the given default); nothing throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

class PlistValue;

using PlistArray = std::vector<PlistValue>;
using PlistData = std::vector<uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC.
struct PlistDate {
  double seconds = 0;
  bool operator==(const PlistDate& other) const { return seconds == other.seconds; }
  // Seconds between 1970-01-01 and 2001-01-01.
  static constexpr double kUnixOffset = 978307200.0;
  static PlistDate now();
  double unixTime() const { return seconds + kUnixOffset; }
};

// A signed 64-bit integer, or an unsigned one above INT64_MAX.
struct PlistInteger {
  uint64_t bits = 0;
  bool isBigUnsigned = false;  // true only when the value is above INT64_MAX
  int64_t signedValue() const { return static_cast<int64_t>(bits); }
  uint64_t unsignedValue() const { return bits; }
  // The flag only matters for bit patterns above INT64_MAX, where it tells a
  // big unsigned value from a negative one.
  bool isAboveInt64Max() const { return isBigUnsigned && bits > static_cast<uint64_t>(INT64_MAX); }
  bool operator==(const PlistInteger& other) const {
    return bits == other.bits && isAboveInt64Max() == other.isAboveInt64Max();
  }
};

// String-keyed dictionary that keeps insertion order.
class PlistDictionary {
 public:
  using Entry = std::pair<std::string, PlistValue>;

  PlistDictionary() = default;
  PlistDictionary(std::initializer_list<Entry> entries);
  PlistDictionary(const PlistDictionary&) = default;
  PlistDictionary(PlistDictionary&&) noexcept = default;
  PlistDictionary& operator=(const PlistDictionary&) = default;
  PlistDictionary& operator=(PlistDictionary&&) noexcept = default;

  // Defined below PlistValue: they need its size, which clang asks for here.
  size_t size() const;
  bool empty() const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const PlistValue* find(std::string_view key) const;
  PlistValue* find(std::string_view key);
  // Inserts or replaces; a replaced key keeps its position.
  void set(std::string key, PlistValue value);
  // Returns true when the key was there.
  bool remove(std::string_view key);
  void clear();

  // Typed lookups: nullptr when absent or of another type.
  const std::string* string(std::string_view key) const;
  const PlistDictionary* dictionary(std::string_view key) const;
  const PlistArray* array(std::string_view key) const;
  const PlistData* data(std::string_view key) const;

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> keys() const;

  // Order-insensitive, as property-list dictionaries compare.
  bool operator==(const PlistDictionary& other) const;

 private:
  void reindex();
  std::vector<Entry> entries_;
  // Built only for larger dictionaries; small ones are searched linearly.
  std::unordered_map<std::string, size_t> index_;
};

class PlistValue {
 public:
  enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };

  PlistValue() = default;
  PlistValue(std::nullptr_t) {}
  PlistValue(bool b) : v_(b) {}
  PlistValue(int i) : v_(PlistInteger{static_cast<uint64_t>(static_cast<int64_t>(i)), false}) {}
  PlistValue(long i) : v_(PlistInteger{static_cast<uint64_t>(static_cast<int64_t>(i)), false}) {}
  PlistValue(long long i) : v_(PlistInteger{static_cast<uint64_t>(static_cast<int64_t>(i)), false}) {}
  PlistValue(unsigned int i) : v_(PlistInteger{i, false}) {}
  PlistValue(unsigned long i) : v_(PlistInteger{i, i > static_cast<uint64_t>(INT64_MAX)}) {}
  PlistValue(unsigned long long i) : v_(PlistInteger{i, i > static_cast<uint64_t>(INT64_MAX)}) {}
  PlistValue(PlistInteger i) : v_(i) {}
  PlistValue(double d) : v_(d) {}
  // A null C string is nil, not a crash.
  PlistValue(const char* s) { if (s) v_ = std::string(s); }
  PlistValue(std::string s) : v_(std::move(s)) {}
  PlistValue(std::string_view s) : v_(std::string(s)) {}
  PlistValue(PlistData d) : v_(std::move(d)) {}
  PlistValue(PlistDate d) : v_(d) {}
  PlistValue(PlistArray a) : v_(std::move(a)) {}
  PlistValue(PlistDictionary d) : v_(std::move(d)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  static const char* typeName(Type type);
  const char* typeName() const { return typeName(type()); }

  bool isNull() const { return type() == Type::Null; }
  bool isBoolean() const { return type() == Type::Boolean; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  // Booleans count as numbers, as on the platform.
  bool isNumber() const { return isBoolean() || isInteger() || isReal(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Pointers to the held value, or nullptr when it holds another type.
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  std::string* string() { return std::get_if<std::string>(&v_); }
  const PlistData* data() const { return std::get_if<PlistData>(&v_); }
  const PlistDate* date() const { return std::get_if<PlistDate>(&v_); }
  const PlistArray* array() const { return std::get_if<PlistArray>(&v_); }
  PlistArray* array() { return std::get_if<PlistArray>(&v_); }
  const PlistDictionary* dictionary() const { return std::get_if<PlistDictionary>(&v_); }
  PlistDictionary* dictionary() { return std::get_if<PlistDictionary>(&v_); }
  const PlistInteger* integer() const { return std::get_if<PlistInteger>(&v_); }

  // Numeric views of any number (boolean, integer, real); `fallback` otherwise.
  bool boolValue(bool fallback = false) const;
  int64_t int64Value(int64_t fallback = 0) const;
  uint64_t uint64Value(uint64_t fallback = 0) const;
  double doubleValue(double fallback = 0) const;

  // Deep equality. Numbers compare by value across boolean, integer and real,
  // exactly (no rounding through double); NaN equals NaN so that equal trees
  // compare equal.
  bool operator==(const PlistValue& other) const;
  bool operator!=(const PlistValue& other) const { return !(*this == other); }
  // Stricter than ==: same types throughout (a boolean is not the integer 1),
  // dictionaries in the same key order. What a lossless round trip keeps.
  bool isIdenticalTo(const PlistValue& other) const;

  // Readable text, as "%@" prints the value: strings bare, numbers in decimal,
  // booleans as 1/0, containers in the old-style nested form.
  std::string description() const;

 private:
  std::variant<std::monostate, bool, PlistInteger, double, std::string, PlistData, PlistDate,
               PlistArray, PlistDictionary>
      v_;
};

inline size_t PlistDictionary::size() const { return entries_.size(); }
inline bool PlistDictionary::empty() const { return entries_.empty(); }
