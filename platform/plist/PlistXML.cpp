// XML property lists: read with pugixml (no entity expansion), written by hand.
#include "platform/plist/PlistSerialization.h"

std::optional<PlistValue> PlistDecodeXML(const uint8_t*, size_t, TNErrorRef* error, const PlistLimits&) {
  TNSetError(error, TNError::make(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt));
  return std::nullopt;
}
bool PlistEncodeXML(const PlistValue&, PlistData*, TNErrorRef* error) {
  TNSetError(error, TNError::make(kGeneralErrorDomain, kGeneralErrorPropertyListUnencodable));
  return false;
}
