// Stands in for the platform's error object: an immutable, reference-counted
// value of domain, code and user information.
// It does not do: localisation or recovery suggestions.
// Failure: none; building an error cannot fail.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/plist/PlistValue.h"

class TNError;
using TNErrorRef = std::shared_ptr<const TNError>;

// Domains of the platform's own failures.
inline constexpr const char* kPOSIXErrorDomain = "POSIXErrorDomain";
inline constexpr const char* kGeneralErrorDomain = "GeneralErrorDomain";
// User-information keys the platform defines.
inline constexpr const char* kLocalizedDescriptionKey = "LocalizedDescription";
inline constexpr const char* kUnderlyingErrorKey = "UnderlyingError";

// General-domain codes.
inline constexpr int64_t kGeneralErrorNotADictionary = 2048;
inline constexpr int64_t kGeneralErrorPropertyListCorrupt = 2050;
inline constexpr int64_t kGeneralErrorPropertyListUnencodable = 2051;
inline constexpr int64_t kGeneralErrorFileRead = 2052;
inline constexpr int64_t kGeneralErrorFileWrite = 2053;

// A missing extended attribute: ENODATA on Linux (ENOATTR elsewhere).
inline constexpr int kErrnoNoAttribute = ENODATA;

class TNError {
 public:
  // The underlying error is kept apart from the property-list user information
  // (it is not a property-list value) and is reported under kUnderlyingErrorKey.
  TNError(std::string domain, int64_t code, PlistDictionary userInfo = {},
          TNErrorRef underlying = nullptr)
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)),
        underlying_(std::move(underlying)) {}

  static TNErrorRef make(std::string domain, int64_t code, PlistDictionary userInfo = {},
                         TNErrorRef underlying = nullptr) {
    return std::make_shared<const TNError>(std::move(domain), code, std::move(userInfo),
                                           std::move(underlying));
  }
  // A POSIX-domain error whose code is the error number.
  static TNErrorRef posix(int err, const std::string& message = {});

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const PlistDictionary& userInfo() const { return userInfo_; }
  const TNErrorRef& underlyingError() const { return underlying_; }

  // The formatted message, or nullptr when none was given.
  const std::string* localizedDescription() const { return userInfo_.string(kLocalizedDescriptionKey); }
  // The message, or "(null)" when there is none: what "%@" of a description prints.
  std::string descriptionText() const;
  // "Error Domain=<d> Code=<c> \"<message>\" UserInfo={key=value, ...}" (the
  // underlying error nested in braces): what "%@" of an error prints.
  std::string description() const;

  // The whole error, nested underlying errors included, as a property list
  // (for crossing process boundaries) and back. fromPlist returns nullptr for
  // a value that does not describe an error.
  PlistDictionary toPlist() const;
  static TNErrorRef fromPlist(const PlistValue& value, int depth = 0);

 private:
  std::string domain_;
  int64_t code_;
  PlistDictionary userInfo_;
  TNErrorRef underlying_;
};

// Sets *out when out is not null; the usual way to fill an error out-parameter.
inline void TNSetError(TNErrorRef* out, TNErrorRef error) {
  if (out) *out = std::move(error);
}
