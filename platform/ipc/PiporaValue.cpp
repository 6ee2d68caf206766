// Message argument values.
#include "platform/ipc/PiporaValue.h"

namespace {
// Reads, prints, moves out and compares message arguments; asking for the wrong kind gives a
// shared null property list or a null error instead of a failure.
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

PlistValue PiporaValue::takePlist() {
  PlistValue* p = std::get_if<PlistValue>(&v_);
  PlistValue taken = p ? std::move(*p) : PlistValue();
  // Resetting after the move leaves a true nil rather than a moved-from value. A URL or error held
  // here is dropped too, and null is returned.
  v_ = PlistValue();
  return taken;
}

bool PiporaValue::operator==(const PiporaValue& other) const {
  if (isURL() || other.isURL()) return isURL() && other.isURL() && *url() == *other.url();
  if (isError() || other.isError()) {
    if (!isError() || !other.isError()) return false;
    // Errors compare by their property-list form, so separate objects with the same content are
    // equal.
    return PlistValue(error()->toPlist()) == PlistValue(other.error()->toPlist());
  }
  return plist() == other.plist();
}
