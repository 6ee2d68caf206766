// Stands in for the service layer's own value objects (what the container
// manager's cache and the SDK's extension-point table hand out) and their
// conversion to and from property-list values.
// It does not do: file descriptors, shared memory, endpoints, UUIDs.
// Failure: none; every property-list value has a layer form and back. A nil
// property-list value converts to no object (nullptr) and no object to nil.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/PlistValue.h"

class PiporaObject;
using PiporaObjectRef = std::shared_ptr<const PiporaObject>;

enum class PiporaObjectType { Null, Bool, Int64, UInt64, Double, String, Data, Date, Array, Dictionary };

class PiporaObject {
 public:
  using Entries = std::vector<std::pair<std::string, PiporaObjectRef>>;

  static PiporaObjectRef makeNull();
  static PiporaObjectRef makeBool(bool value);
  static PiporaObjectRef makeInt64(int64_t value);
  static PiporaObjectRef makeUInt64(uint64_t value);
  static PiporaObjectRef makeDouble(double value);
  static PiporaObjectRef makeString(std::string value);
  static PiporaObjectRef makeData(PlistData value);
  // Nanoseconds since 1970-01-01 UTC.
  static PiporaObjectRef makeDate(int64_t nanoseconds);
  static PiporaObjectRef makeArray(std::vector<PiporaObjectRef> elements);
  static PiporaObjectRef makeDictionary(Entries entries);

  PiporaObjectType type() const { return type_; }
  bool boolValue() const { return b_; }
  int64_t int64Value() const { return static_cast<int64_t>(u_); }
  uint64_t uint64Value() const { return u_; }
  double doubleValue() const { return d_; }
  int64_t dateNanoseconds() const { return static_cast<int64_t>(u_); }
  const std::string& stringValue() const { return s_; }
  const PlistData& dataValue() const { return data_; }
  const std::vector<PiporaObjectRef>& arrayValue() const { return array_; }
  const Entries& dictionaryEntries() const { return entries_; }
  // A dictionary's value for key, or nullptr.
  PiporaObjectRef valueForKey(const std::string& key) const;

 private:
  PiporaObjectType type_ = PiporaObjectType::Null;
  bool b_ = false;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  PlistData data_;
  std::vector<PiporaObjectRef> array_;
  Entries entries_;
};

// Integers above INT64_MAX become UInt64 objects and come back unsigned.
PiporaObjectRef PiporaObjectFromPlist(const PlistValue& value);
PlistValue PlistFromPiporaObject(const PiporaObjectRef& object);
