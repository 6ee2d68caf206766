// The SDK's extension-point definitions, read from the device root.
#include "platform/ipc/PiporaExtensionPoint.h"

#include <unistd.h>

#include "platform/ipc/PiporaPeer.h"
#include "platform/ipc/PiporaService.h"
#include "platform/root/DeviceRoot.h"

std::string PiporaExtensionPointDirectory() {
  return TNDevicePath("/System/Library/Pipora/ExtensionPoints");
}

PiporaObjectRef pipora_copy_extension_sdk_entry(const char* identifier) {
  // The identifier comes from a bundle's Info.plist: it names a file only
  // when it cannot leave the directory.
  if (!identifier || !PiporaIsValidServiceName(identifier)) return nullptr;
  int dirFd = PiporaOpenTrustedDirectory(PiporaExtensionPointDirectory());
  if (dirFd < 0) return nullptr;
  std::optional<PlistValue> definition = PiporaReadTrustedRegistryFile(dirFd, std::string(identifier) + ".plist");
  close(dirFd);
  if (!definition) return nullptr;
  return PiporaObjectFromPlist(*definition);
}
