// Fuzzes the XML property-list reader; whatever it accepts must survive a
// round trip through both writers unchanged.
#include <cstdlib>

#include "platform/plist/PlistSerialization.h"

namespace {
PlistLimits fuzzLimits() {
  PlistLimits limits;
  limits.maxInputBytes = 1 << 20;
  limits.maxObjects = 200000;
  limits.maxDecodedBytes = 64u << 20;
  return limits;
}

void roundTrip(const PlistValue& value, PlistFormat format) {
  PlistData bytes;
  TNErrorRef error;
  if (!PlistEncode(value, format, &bytes, &error)) abort();  // everything XML gives is encodable
  auto back = PlistDecode(bytes.data(), bytes.size(), nullptr, &error);
  if (!back || !back->isIdenticalTo(value)) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TNErrorRef error;
  auto value = PlistDecodeXML(data, size, &error, fuzzLimits());
  if (!value) {
    if (!error) abort();  // a refusal always says why
    return 0;
  }
  roundTrip(*value, PlistFormat::XML);
  roundTrip(*value, PlistFormat::Binary);
  return 0;
}
