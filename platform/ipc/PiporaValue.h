// Stands in for the values the platform's inter-process service layer carries
// as message arguments and replies: property-list values, file URLs and error values.
// It does not do: arbitrary objects, file descriptors, shared memory; URLs and
// errors cross only as whole arguments, not nested inside collections.
// Failure: none here; the message encoding (PiporaMessage.h) refuses arguments
// that are not of their kinds, and no value is ever guessed.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// One argument of a message. Nil is the null property-list value.
class PiporaValue {
 public:
  PiporaValue() = default;
  PiporaValue(std::nullptr_t) {}
  PiporaValue(PlistValue value) : v_(std::move(value)) {}
  PiporaValue(PlistDictionary value) : v_(PlistValue(std::move(value))) {}
  PiporaValue(PlistArray value) : v_(PlistValue(std::move(value))) {}
  PiporaValue(std::string value) : v_(PlistValue(std::move(value))) {}
  PiporaValue(const char* value) : v_(PlistValue(value)) {}
  PiporaValue(URL url) : v_(std::move(url)) {}
  PiporaValue(TNErrorRef error) {
    if (error) v_ = std::move(error);
  }

  bool isNil() const;
  bool isURL() const { return std::holds_alternative<URL>(v_); }
  bool isError() const { return std::holds_alternative<TNErrorRef>(v_); }
  bool isPlist() const { return std::holds_alternative<PlistValue>(v_) && !isNil(); }

  // The property-list value; nil for URLs and errors.
  const PlistValue& plist() const;
  const URL* url() const { return std::get_if<URL>(&v_); }
  TNErrorRef error() const;
  // Typed views of a property-list value, nullptr for anything else.
  const PlistDictionary* dictionary() const { return plist().dictionary(); }
  const PlistArray* array() const { return plist().array(); }
  const std::string* string() const { return plist().string(); }

  // "%@" text of whatever is held.
  std::string description() const;

  // The property-list value, moved out (this value is left nil).
  PlistValue takePlist();

  bool operator==(const PiporaValue& other) const;

 private:
  std::variant<PlistValue, URL, TNErrorRef> v_;
};

using PiporaArguments = std::vector<PiporaValue>;
