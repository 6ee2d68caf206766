// Layer value objects and their property-list conversion.
#include "platform/ipc/PiporaObject.h"

#include <cmath>

// Sets no type, so it relies on a default-constructed object being the null one.
PiporaObjectRef PiporaObject::makeNull() { return std::make_shared<PiporaObject>(); }

PiporaObjectRef PiporaObject::makeBool(bool value) {
  auto o = std::make_shared<PiporaObject>();
  o->type_ = PiporaObjectType::Bool;
  o->b_ = value;
  return o;
}
// The signed value shares u_ with the unsigned and date kinds. The cast keeps the bit pattern, -1
// becoming 2^64 - 1, so type_ must be looked at before u_ is read.
PiporaObjectRef PiporaObject::makeInt64(int64_t value) {
  auto o = std::make_shared<PiporaObject>();
  o->type_ = PiporaObjectType::Int64;
  o->u_ = static_cast<uint64_t>(value);
  return o;
}
PiporaObjectRef PiporaObject::makeUInt64(uint64_t value) {
  auto o = std::make_shared<PiporaObject>();
  o->type_ = PiporaObjectType::UInt64;
  o->u_ = value;
  return o;
}
PiporaObjectRef PiporaObject::makeDouble(double value) {
  auto o = std::make_shared<PiporaObject>();
  o->type_ = PiporaObjectType::Double;
  o->d_ = value;
  return o;
}
PiporaObjectRef PiporaObject::makeString(std::string value) {
  auto o = std::make_shared<PiporaObject>();
  o->type_ = PiporaObjectType::String;
  o->s_ = std::move(value);
  return o;
}
PiporaObjectRef PiporaObject::makeData(PlistData value) {
  auto o = std::make_shared<PiporaObject>();
  o->type_ = PiporaObjectType::Data;
  o->data_ = std::move(value);
  return o;
}
PiporaObjectRef PiporaObject::makeDate(int64_t nanoseconds) {
  auto o = std::make_shared<PiporaObject>();
  o->type_ = PiporaObjectType::Date;
  o->u_ = static_cast<uint64_t>(nanoseconds);
  return o;
}
// Missing elements become null objects, so an array built here holds no empty pointers.
PiporaObjectRef PiporaObject::makeArray(std::vector<PiporaObjectRef> elements) {
  auto o = std::make_shared<PiporaObject>();
  o->type_ = PiporaObjectType::Array;
  for (auto& e : elements)
    if (!e) e = makeNull();
  o->array_ = std::move(elements);
  return o;
}
// Entries keep their order, and duplicate keys are not merged. Empty values become null objects,
// as in makeArray.
PiporaObjectRef PiporaObject::makeDictionary(Entries entries) {
  auto o = std::make_shared<PiporaObject>();
  o->type_ = PiporaObjectType::Dictionary;
  for (auto& [k, v] : entries)
    if (!v) v = makeNull();
  o->entries_ = std::move(entries);
  return o;
}

// Searches from the front, so the first of two equal keys wins and the cost grows with the number
// of entries. An empty pointer means that the key is absent; a key stored without a value gives a
// null object instead. On an object without entries it finds nothing.
PiporaObjectRef PiporaObject::valueForKey(const std::string& key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return nullptr;
}

// Copies the tree recursively. A null at the top gives an empty pointer, while one inside a
// container ends up as a null object, because makeArray and makeDictionary replace empty pointers.
PiporaObjectRef PiporaObjectFromPlist(const PlistValue& value) {
  switch (value.type()) {
    case PlistValue::Type::Null: return nullptr;
    case PlistValue::Type::Boolean: return PiporaObject::makeBool(value.boolValue());
    case PlistValue::Type::Integer: {
      const PlistInteger* i = value.integer();
      // Values flagged as big unsigned keep their own type, as reading them as signed would change
      // them.
      return i->isBigUnsigned ? PiporaObject::makeUInt64(i->unsignedValue())
                              : PiporaObject::makeInt64(i->signedValue());
    }
    case PlistValue::Type::Real: return PiporaObject::makeDouble(value.doubleValue());
    case PlistValue::Type::String: return PiporaObject::makeString(*value.string());
    case PlistValue::Type::Data: return PiporaObject::makeData(*value.data());
    case PlistValue::Type::Date:
      // Seconds become whole nanoseconds, rounded to the nearest: 1.5 gives 1500000000. For
      // present-day dates a double of seconds steps by about 240 ns, so finer digits are lost.
      return PiporaObject::makeDate(static_cast<int64_t>(std::llround(value.date()->unixTime() * 1e9)));
    case PlistValue::Type::Array: {
      std::vector<PiporaObjectRef> elements;
      for (const PlistValue& e : *value.array()) elements.push_back(PiporaObjectFromPlist(e));
      return PiporaObject::makeArray(std::move(elements));
    }
    case PlistValue::Type::Dictionary: {
      PiporaObject::Entries entries;
      for (const auto& [k, v] : *value.dictionary()) entries.emplace_back(k, PiporaObjectFromPlist(v));
      return PiporaObject::makeDictionary(std::move(entries));
    }
  }
  return nullptr;
}

// The reverse conversion. An empty pointer and a null object both become the null value, so the
// difference between them does not survive a round trip.
PlistValue PlistFromPiporaObject(const PiporaObjectRef& object) {
  if (!object) return PlistValue();
  switch (object->type()) {
    case PiporaObjectType::Null: return PlistValue();
    case PiporaObjectType::Bool: return PlistValue(object->boolValue());
    // The casts here and in the next case name the integer type outright, so the choice of
    // constructor does not hang on what int64_t stands for on the platform.
    case PiporaObjectType::Int64: return PlistValue(static_cast<long long>(object->int64Value()));
    case PiporaObjectType::UInt64: return PlistValue(static_cast<unsigned long long>(object->uint64Value()));
    case PiporaObjectType::Double: return PlistValue(object->doubleValue());
    case PiporaObjectType::String: return PlistValue(object->stringValue());
    case PiporaObjectType::Data: return PlistValue(object->dataValue());
    case PiporaObjectType::Date:
      // Goes from nanoseconds to seconds and then shifts from the Unix epoch to the one PlistDate
      // counts from: 1500000000 gives 1.5 - kUnixOffset.
      return PlistValue(PlistDate{static_cast<double>(object->dateNanoseconds()) / 1e9 - PlistDate::kUnixOffset});
    case PiporaObjectType::Array: {
      PlistArray a;
      for (const PiporaObjectRef& e : object->arrayValue()) a.push_back(PlistFromPiporaObject(e));
      return PlistValue(std::move(a));
    }
    case PiporaObjectType::Dictionary: {
      PlistDictionary d;
      for (const auto& [k, v] : object->dictionaryEntries()) d.set(k, PlistFromPiporaObject(v));
      return PlistValue(std::move(d));
    }
  }
  // Reached only when the type is none of those listed above; such an object is written as null.
  return PlistValue();
}
