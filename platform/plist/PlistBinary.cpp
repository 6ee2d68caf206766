// Binary property lists ("bplist00").
#include "platform/plist/PlistSerialization.h"

std::optional<PlistValue> PlistDecodeBinary(const uint8_t*, size_t, TNErrorRef* error, const PlistLimits&) {
  TNSetError(error, TNError::make(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt));
  return std::nullopt;
}
bool PlistEncodeBinary(const PlistValue&, PlistData*, TNErrorRef* error) {
  TNSetError(error, TNError::make(kGeneralErrorDomain, kGeneralErrorPropertyListUnencodable));
  return false;
}
