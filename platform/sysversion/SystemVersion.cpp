// The system version dictionary, read from its file on every call.
#include "platform/sysversion/SystemVersion.h"

#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

std::string SystemVersionPath() { return TNDevicePath("/System/Library/SystemVersion.plist"); }

std::optional<PlistDictionary> SystemVersionCopyDictionary() {
  auto value = PlistReadFile(SystemVersionPath(), nullptr, nullptr);
  if (!value || !value->dictionary()) return std::nullopt;
  return *value->dictionary();
}
