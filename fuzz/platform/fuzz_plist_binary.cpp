// Fuzzes the binary property-list reader; whatever it accepts must survive a
// binary round trip unchanged and must not trouble the XML writer.
#include <cstdlib>

#include "platform/plist/PlistSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlistLimits limits;
  limits.maxInputBytes = 1 << 20;
  limits.maxObjects = 200000;
  limits.maxDecodedBytes = 64u << 20;
  TNErrorRef error;
  auto value = PlistDecodeBinary(data, size, &error, limits);
  if (!value) {
    if (!error) abort();  // a refusal always says why
    return 0;
  }
  PlistData bytes;
  if (!PlistEncodeBinary(*value, &bytes, &error)) abort();
  auto back = PlistDecodeBinary(bytes.data(), bytes.size(), &error);
  if (!back || !back->isIdenticalTo(*value)) abort();
  // The XML form may refuse (a NUL in a string, a date beyond year 9999) but
  // must not crash; what it writes must read back.
  if (PlistEncodeXML(*value, &bytes, &error) && !PlistDecodeXML(bytes.data(), bytes.size(), &error))
    abort();
  return 0;
}
