// Message argument values and their tagged wire form.
#include "platform/ipc/PiporaValue.h"

namespace {
const PlistValue& nilPlist() {
  static const PlistValue nil;
  return nil;
}
}  // namespace

bool PiporaValue::isNil() const {
  const PlistValue* p = std::get_if<PlistValue>(&v_);
  return p && p->isNull();
}

const PlistValue& PiporaValue::plist() const {
  const PlistValue* p = std::get_if<PlistValue>(&v_);
  return p ? *p : nilPlist();
}

TNErrorRef PiporaValue::error() const {
  const TNErrorRef* e = std::get_if<TNErrorRef>(&v_);
  return e ? *e : nullptr;
}

std::string PiporaValue::description() const {
  if (const URL* u = url()) return u->description();
  if (TNErrorRef e = error()) return e->description();
  if (isNil()) return "(null)";
  return plist().description();
}

PlistValue PiporaValue::toWire() const {
  PlistDictionary wire;
  if (const URL* u = url()) {
    if (!u->empty()) wire.set("U", u->description());
  } else if (TNErrorRef e = error()) {
    wire.set("E", e->toPlist());
  } else if (!isNil()) {
    wire.set("P", plist());
  }
  return wire;
}

std::optional<PiporaValue> PiporaValue::fromWire(const PlistValue& wire) {
  const PlistDictionary* d = wire.dictionary();
  if (!d || d->size() > 1) return std::nullopt;
  if (d->empty()) return PiporaValue();
  const auto& [tag, value] = *d->begin();
  if (tag == "P") {
    if (value.isNull()) return std::nullopt;
    return PiporaValue(value);
  }
  if (tag == "U") {
    const std::string* text = value.string();
    if (!text) return std::nullopt;
    URL url = URL::fromString(*text);
    if (url.empty()) return std::nullopt;
    return PiporaValue(std::move(url));
  }
  if (tag == "E") {
    TNErrorRef error = TNError::fromPlist(value);
    if (!error) return std::nullopt;
    return PiporaValue(std::move(error));
  }
  return std::nullopt;
}

bool PiporaValue::operator==(const PiporaValue& other) const {
  if (isURL() || other.isURL()) return isURL() && other.isURL() && *url() == *other.url();
  if (isError() || other.isError()) {
    if (!isError() || !other.isError()) return false;
    return PlistValue(error()->toPlist()) == PlistValue(other.error()->toPlist());
  }
  return plist() == other.plist();
}
