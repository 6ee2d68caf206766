// Error constructors, the crash report and the value helpers.
#include "library/base/TNErrors.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "platform/crash/CrashAnnotation.h"
#include "platform/log/Syslane.h"

TNErrorRef _CreateErrorV(const char* function, int32_t line, const std::string& domain,
                         int64_t code, const TNErrorRef& underlying, const PlistDictionary* extra,
                         const char* format, const std::vector<TNFormatArg>& args) {
  // The constructor's own entries go in after the site's, so they win; a key
  // it does not write (a description when there is no format) stays as given.
  PlistDictionary info = extra ? *extra : PlistDictionary{};
  if (format) info.set(kLocalizedDescriptionKey, TNFormatV(format, args));
  // The underlying error lives beside the dictionary; a same-named entry of
  // the site's would otherwise shadow it in descriptions and copies.
  if (underlying) info.remove(kUnderlyingErrorKey);
  info.set(TNFunctionNameErrorKey, std::string(function ? function : ""));
  info.set(TNSourceFileLineErrorKey, static_cast<int>(line));
  return TNError::make(domain, code, std::move(info), underlying);
}

TNErrorRef _CreateAndLogErrorV(const char* function, int32_t line, const std::string& domain,
                               int64_t code, const TNErrorRef& underlying,
                               const PlistDictionary* extra, const char* format,
                               const std::vector<TNFormatArg>& args) {
  TNErrorRef error = _CreateErrorV(function, line, domain, code, underlying, extra, format, args);
  const std::string* description = error->localizedDescription();
  PlistValue descriptionValue = description ? PlistValue(*description) : PlistValue();
  if (underlying) {
    TNLog(kSyslaneLevelError, function, "%d: %@ (%@:%ld %@)", line, descriptionValue,
          underlying->domain(), underlying->code(),
          underlying->localizedDescription() ? PlistValue(*underlying->localizedDescription())
                                             : PlistValue());
  } else {
    TNLog(kSyslaneLevelError, function, "%d: %@", line, descriptionValue);
  }
  return error;
}

PlistDictionary TNLegacyInfo(const char* legacyName) {
  PlistDictionary d;
  d.set(TNLegacyErrorStringKey, std::string(legacyName));
  return d;
}

TNException::TNException(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)) {
  void* frames[64];
  int n = backtrace(frames, 64);
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) stack_.emplace_back(symbols[i]);
    free(symbols);
  }
}

TNException TNException::fromStd(const std::exception& e) {
  if (auto* tn = dynamic_cast<const TNException*>(&e)) return *tn;
  // The readable class name ("std::out_of_range"), not the mangled one.
  const char* mangled = typeid(e).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : mangled;
  free(readable);
  return TNException(std::move(name), e.what());
}

std::string TNCurrentThreadName() {
  // Every Linux thread carries a name, inherited from the process's until
  // someone sets one; only a name that was set counts as the thread's own.
  char name[64] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  char inherited[16] = {0};
  strncpy(inherited, program_invocation_short_name, sizeof inherited - 1);
  if (strcmp(name, inherited) == 0) return {};
  return name;
}

std::string TNCrashReportText(const TNException& exception, const std::string& threadName) {
  std::string text = "** INTERNAL ERROR: Uncaught Exception **\n";
  text += "Exception: ";
  if (!threadName.empty()) text += "<" + threadName + "> ";
  if (!exception.name().empty()) text += exception.name() + ": ";
  text += exception.reason();
  text += "\nStack:\n";
  const auto& stack = exception.callStackSymbols();
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) text += "\n";
    text += stack[i];
  }
  return text;
}

void TNCrashOnException(const TNException& exception) {
  // Taken and never released: a second crashing thread waits here until the process is gone.
  static std::mutex crashMutex;
  std::string text = TNCrashReportText(exception, TNCurrentThreadName());
  crashMutex.lock();
  CrashAnnotationSetMessage(text);
  abort();
}

bool TNBooleanValue(const PlistValue* value, bool defaultValue) {
  if (value && value->isNumber()) return value->boolValue();
  return defaultValue;
}

namespace {
// Booleans, integers and reals are all one number class on the platform.
bool isInstanceOf(const PlistValue& v, PlistValue::Type type) {
  bool numeric = type == PlistValue::Type::Boolean || type == PlistValue::Type::Integer ||
                 type == PlistValue::Type::Real;
  return numeric ? v.isNumber() : v.type() == type;
}
}  // namespace

bool TNArrayContainsOnlyClass(const PlistValue* collection, PlistValue::Type type) {
  if (!collection || collection->isNull()) return true;
  // Not a collection at all: it cannot vouch for its elements.
  if (!collection->isArray()) return false;
  for (const PlistValue& v : *collection->array())
    if (!isInstanceOf(v, type)) return false;
  return true;
}

std::optional<PlistArray> TNArrayifyThing(const PlistValue* value, PlistValue::Type type) {
  if (!value || value->isNull()) return std::nullopt;
  if (value->isArray()) {
    if (TNArrayContainsOnlyClass(value, type)) return *value->array();
    return std::nullopt;
  }
  if (isInstanceOf(*value, type)) return PlistArray{*value};
  return std::nullopt;
}

std::optional<std::string> TNStringifyObject(const PlistValue* value) {
  if (!value || value->isNull()) return std::nullopt;
  if (const std::string* s = value->string()) return *s;
  return TNFormat("%@", *value);
}
