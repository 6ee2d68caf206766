// Fuzzes the container store's readers of what may be tampered with on disk
// or comes from untrusted Info.plists: the first byte picks identifier checks,
// container metadata or a live-container record; the rest is the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/holdara/HDMStore.h"
#include "platform/plist/PlistSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 0) {
    // An accepted identifier only ever names a digest file.
    if (hdm::validateIdentifier(rest, nullptr)) {
      std::string name = hdm::pointerFileName(rest);
      if (name.size() != 64 + 6 || name.find('/') != std::string::npos) abort();
    }
    return 0;
  }
  std::optional<PlistValue> value = PlistDecode(rest, nullptr, nullptr);
  if (!value) return 0;
  if (mode == 1) {
    hdm::Metadata m;
    if (hdm::metadataFromPlist(*value, &m)) {
      // What was accepted reads back the same after a write.
      hdm::Metadata again;
      if (!hdm::metadataFromPlist(hdm::metadataToPlist(m), &again) || again.containerID != m.containerID ||
          again.identifier != m.identifier || again.containerClass != m.containerClass || !(again.info == m.info))
        abort();
      if (m.containerID.find('/') != std::string::npos || !HDMContainerClassIsValid(m.containerClass)) abort();
    }
  } else {
    hdm::Pointer p;
    if (hdm::pointerFromPlist(*value, &p) &&
        (p.directory.empty() || p.directory == "." || p.directory == ".." || p.directory.find('/') != std::string::npos))
      abort();
  }
  return 0;
}
