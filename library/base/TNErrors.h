// Error values of the installer: the domain, the user-information keys, the
// constructors every failure site uses, the crash report for thrown
// exceptions, and the small value helpers for loosely typed values.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Format.h"
#include "platform/foundation/TNError.h"
#include "platform/holdara/HDMErrors.h"  // the container manager's domain
#include "platform/plist/PlistValue.h"

inline constexpr const char* TNInstallerErrorDomain = "TNInstallerErrorDomain";
inline constexpr const char* TNFunctionNameErrorKey = "FunctionName";
inline constexpr const char* TNSourceFileLineErrorKey = "SourceFileLine";
inline constexpr const char* TNPathArgumentErrorKey = "PathArgument";
inline constexpr const char* TNLibKSVErrorNumberKey = "LibKSVErrorNumber";
inline constexpr const char* TNLegacyErrorStringKey = "LegacyErrorString";

using TNErrorCode = int64_t;

// Builds an error value: the extra dictionary's entries first, then the
// message (when a format is given), the underlying error, "FunctionName" and
// "SourceFileLine". Never returns null.
TNErrorRef _CreateErrorV(const char* function, int32_t line, const std::string& domain,
                         int64_t code, const TNErrorRef& underlying, const PlistDictionary* extra,
                         const char* format, const std::vector<TNFormatArg>& args);
// As _CreateErrorV, then logs the error at level 3 under function.
TNErrorRef _CreateAndLogErrorV(const char* function, int32_t line, const std::string& domain,
                               int64_t code, const TNErrorRef& underlying,
                               const PlistDictionary* extra, const char* format,
                               const std::vector<TNFormatArg>& args);

template <typename... Args>
TNErrorRef _CreateError(const char* function, int32_t line, const std::string& domain, int64_t code,
                        const TNErrorRef& underlying, const PlistDictionary* extra,
                        const char* format, Args&&... args) {
  return _CreateErrorV(function, line, domain, code, underlying, extra, format,
                       std::vector<TNFormatArg>{TNFormatArg(std::forward<Args>(args))...});
}

template <typename... Args>
TNErrorRef _CreateAndLogError(const char* function, int32_t line, const std::string& domain,
                              int64_t code, const TNErrorRef& underlying,
                              const PlistDictionary* extra, const char* format, Args&&... args) {
  return _CreateAndLogErrorV(function, line, domain, code, underlying, extra, format,
                             std::vector<TNFormatArg>{TNFormatArg(std::forward<Args>(args))...});
}

// The extra dictionary most sites pass: {"LegacyErrorString": name}.
PlistDictionary TNLegacyInfo(const char* legacyName);

// The thrown exception object of the system: a name, a reason and the call
// stack where it was made.
class TNException : public std::exception {
 public:
  TNException(std::string name, std::string reason);
  const char* what() const noexcept override { return reason_.c_str(); }
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const std::vector<std::string>& callStackSymbols() const { return stack_; }
  // An exception object describing any caught standard exception.
  static TNException fromStd(const std::exception& e);

 private:
  std::string name_;
  std::string reason_;
  std::vector<std::string> stack_;
};

// The crash-report text for an exception (without thread name when empty).
std::string TNCrashReportText(const TNException& exception, const std::string& threadName);
// The name set for the calling thread, or empty when it has none of its own.
std::string TNCurrentThreadName();
// Stores the crash report of exception as the process's crash annotation
// (which also writes it to standard error and the crash-report file) and
// aborts. Concurrent callers wait: only the first report is stored.
[[noreturn]] void TNCrashOnException(const TNException& exception);

// Value helpers. nullptr (or a null value) stands for nil. A class is named by
// a value type; booleans, integers and reals are all one number class.
bool TNBooleanValue(const PlistValue* value, bool defaultValue);
// True for nil and for an array whose every element is of the class; false
// for a value that is not a collection.
bool TNArrayContainsOnlyClass(const PlistValue* collection, PlistValue::Type type);
std::optional<PlistArray> TNArrayifyThing(const PlistValue* value, PlistValue::Type type);
std::optional<std::string> TNStringifyObject(const PlistValue* value);
