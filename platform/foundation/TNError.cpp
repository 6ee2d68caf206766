// The error value: description and its property-list form.
#include "platform/foundation/TNError.h"

#include <cstring>

// Builds errors from error numbers and turns an error into one line of text or into a property
// list and back. The underlying error is held apart from the user information, so description and
// toPlist each recurse into it and emit it separately, and fromPlist rebuilds the chain from
// there.
TNErrorRef TNError::posix(int err, const std::string& message) {
  PlistDictionary info;
  info.set(kLocalizedDescriptionKey, message.empty() ? std::string(strerror(err)) : message);
  return make(kPOSIXErrorDomain, err, std::move(info));
}

std::string TNError::descriptionText() const {
  const std::string* d = localizedDescription();
  return d ? *d : std::string("(null)");
}

std::string TNError::description() const {
  // One line, as the platform prints errors, so a logged error stays one line:
  // Error Domain=D Code=N "message" UserInfo={key=value, ...}
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_);
  const std::string* d = localizedDescription();
  out += " \"" + (d ? *d : std::string("(null)")) + "\"";
  if (userInfo_.empty() && !underlying_) return out;
  out += " UserInfo={";
  bool first = true;
  for (const auto& [key, value] : userInfo_) {
    // With an underlying error held, a user entry under the same key is skipped, so the key prints
    // once.
    if (underlying_ && key == kUnderlyingErrorKey) continue;
    if (!first) out += ", ";
    first = false;
    out += key + "=" + value.description();
  }
  if (underlying_) {
    if (!first) out += ", ";
    out += std::string(kUnderlyingErrorKey) + "={" + underlying_->description() + "}";
  }
  return out + "}";
}

PlistDictionary TNError::toPlist() const {
  PlistDictionary d;
  d.set("Domain", domain_);
  d.set("Code", static_cast<long long>(code_));
  d.set("UserInfo", userInfo_);
  if (underlying_) d.set("Underlying", underlying_->toPlist());
  return d;
}

TNErrorRef TNError::fromPlist(const PlistValue& value, int depth) {
  const PlistDictionary* d = value.dictionary();
  // The top call has depth 0, so 33 levels are read. A nested level that is too deep or malformed
  // becomes nullptr, and the error above it is still made, without an underlying error.
  if (!d || depth > 32) return nullptr;
  const std::string* domain = d->string("Domain");
  const PlistValue* code = d->find("Code");
  if (!domain || !code || !code->isInteger()) return nullptr;
  PlistDictionary info;
  if (const PlistDictionary* ui = d->dictionary("UserInfo")) info = *ui;
  TNErrorRef underlying;
  if (const PlistValue* u = d->find("Underlying")) underlying = fromPlist(*u, depth + 1);
  return make(*domain, code->int64Value(), std::move(info), std::move(underlying));
}
