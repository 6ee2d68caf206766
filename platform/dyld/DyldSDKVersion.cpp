// Walks a slice's load commands for the SDK version it records.
#include "platform/dyld/DyldSDKVersion.h"

#include "platform/arch/Arch.h"
#include "platform/arch/MachOFormat.h"

// Takes word size and byte order from the magic, limits the walk to the command area the header
// declares, and returns the SDK field of the first command that has one. Sizes are checked before
// the fields they cover are read, and a header or command that does not fit gives 0.
uint32_t DyldGetSDKVersionFromHeader(std::span<const uint8_t> buffer) {
  if (buffer.size() < kMachOHeaderSize32) return 0;
  uint32_t magic = MachOLoad32(buffer.data());
  bool swapped = magic == kMachOMagic32Swapped || magic == kMachOMagic64Swapped;
  size_t headerSize;
  if (magic == kMachOMagic32 || magic == kMachOMagic32Swapped) headerSize = kMachOHeaderSize32;
  else if (magic == kMachOMagic64 || magic == kMachOMagic64Swapped) headerSize = kMachOHeaderSize64;
  else return 0;
  if (buffer.size() < headerSize) return 0;
  auto load = [&](size_t at) {
    uint32_t v = MachOLoad32(buffer.data() + at);
    return swapped ? ArchSwap32(v) : v;
  };
  uint32_t ncmds = load(16);
  // Added in 64 bits, so a huge declared size cannot wrap round and pass the check below.
  uint64_t end = uint64_t{headerSize} + load(20);
  if (end > buffer.size()) return 0;

  uint64_t at = headerSize;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (at + kMachOLoadCommandHeadSize > end) return 0;
    uint32_t cmd = load(at);
    uint32_t cmdsize = load(at + 4);
    // The lower limit keeps the walk moving, as a cmdsize of 0 would stay on the same command; the
    // upper one keeps it inside the area.
    if (cmdsize < kMachOLoadCommandHeadSize || at + cmdsize > end) return 0;
    switch (cmd) {
      case LC_BUILD_VERSION:  // cmd, cmdsize, platform, minos, sdk
        // The field at offset 16 ends at byte 20; a shorter command would give bytes of the one
        // after it.
        if (cmdsize < 20) return 0;
        return load(at + 16);
      case LC_VERSION_MIN_DESKTOP:
      case LC_VERSION_MIN_PHONE:
      case LC_VERSION_MIN_TV:
      case LC_VERSION_MIN_WEARABLE:  // cmd, cmdsize, version, sdk
        if (cmdsize < 16) return 0;
        return load(at + 12);
      default:
        break;
    }
    at += cmdsize;
  }
  return 0;
}
