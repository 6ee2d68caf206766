// Fuzzes the property-list form of error values (how errors cross the
// service layer): any decoded value is refused or read, never a crash, and a
// value read once reads back the same.
#include <cstddef>
#include <cstdint>

#include "platform/foundation/TNError.h"
#include "platform/plist/PlistSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlistLimits limits;
  limits.maxInputBytes = 1 << 20;
  std::optional<PlistValue> value = PlistDecode(data, size, nullptr, nullptr, limits);
  if (!value) return 0;
  TNErrorRef error = TNError::fromPlist(*value);
  if (!error) return 0;
  std::string text = error->description();
  TNErrorRef again = TNError::fromPlist(PlistValue(error->toPlist()));
  if (!again || again->description() != text) __builtin_trap();
  return 0;
}
