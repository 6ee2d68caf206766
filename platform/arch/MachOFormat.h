// Stands in for the platform's executable-format definitions: the fat and Mach-O header layouts, magics and load-command numbers this system reads.
// It does not do: any parsing or validation; these are plain layouts and byte loads, the readers check bounds.
// Failure: none; loads take a pointer the caller has bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Magics as read from the first four bytes into a little-endian host number.
inline constexpr uint32_t kMachOFatMagic = 0xCAFEBABE;         // fat header, host order
inline constexpr uint32_t kMachOFatMagicSwapped = 0xBEBAFECA;  // fat header as stored (big-endian)
inline constexpr uint32_t kMachOMagic32 = 0xFEEDFACE;
inline constexpr uint32_t kMachOMagic32Swapped = 0xCEFAEDFE;
inline constexpr uint32_t kMachOMagic64 = 0xFEEDFACF;
inline constexpr uint32_t kMachOMagic64Swapped = 0xCFFAEDFE;

inline constexpr size_t kMachOHeaderSize32 = 28;
inline constexpr size_t kMachOHeaderSize64 = 32;
inline constexpr size_t kMachOFatHeaderSize = 8;
inline constexpr size_t kMachOFatArchSize = 20;

// CPU types carry this bit for the 64-bit ABI of a family.
inline constexpr int32_t kMachOCPUArch64Bit = 0x01000000;
// The top byte of a CPU type or subtype holds ABI or capability bits.
inline constexpr uint32_t kMachOCPUArchMask = 0xFF000000;
inline constexpr int32_t kMachOCPUTypeARM = 12;
inline constexpr int32_t kMachOCPUTypeARM64 = kMachOCPUTypeARM | kMachOCPUArch64Bit;
inline constexpr int32_t kMachOCPUSubtypeARMV7K = 12;
inline constexpr int32_t kMachOCPUSubtypeARMV8 = 13;

inline constexpr uint32_t kMachOFileTypeExecute = 2;

inline constexpr uint32_t LC_SEGMENT = 0x1;
inline constexpr uint32_t LC_SEGMENT_64 = 0x19;
inline constexpr uint32_t LC_CODE_SIGNATURE = 0x1D;
inline constexpr uint32_t LC_VERSION_MIN_DESKTOP = 0x24;
inline constexpr uint32_t LC_VERSION_MIN_PHONE = 0x25;
inline constexpr uint32_t LC_VERSION_MIN_TV = 0x2F;
inline constexpr uint32_t LC_VERSION_MIN_WEARABLE = 0x30;
inline constexpr uint32_t LC_BUILD_VERSION = 0x32;

// Field offsets inside load commands.
inline constexpr size_t kMachOLoadCommandHeadSize = 8;
inline constexpr size_t kMachOSegmentNameOffset = 8;
inline constexpr size_t kMachOSegmentNameSize = 16;
inline constexpr size_t kMachOSegment32VMSizeOffset = 28;
inline constexpr size_t kMachOSegment32FileSizeOffset = 36;
inline constexpr size_t kMachOSegment32NSectsOffset = 48;
inline constexpr size_t kMachOSegment32FixedSize = 56;
inline constexpr size_t kMachOSection32Size = 68;
inline constexpr size_t kMachOSegment64VMSizeOffset = 32;
inline constexpr size_t kMachOSegment64FileSizeOffset = 48;
inline constexpr size_t kMachOSegment64NSectsOffset = 64;
inline constexpr size_t kMachOSegment64FixedSize = 72;
inline constexpr size_t kMachOSection64Size = 80;
inline constexpr size_t kMachOSectionNameSize = 16;
inline constexpr size_t kMachOCodeSignatureCommandSize = 16;
inline constexpr size_t kMachOCodeSignatureDataOffOffset = 8;
inline constexpr size_t kMachOCodeSignatureDataSizeOffset = 12;

struct MachOFatHeader {
  uint32_t magic;
  uint32_t nfat_arch;
};

struct MachOFatArch {
  int32_t cputype;
  int32_t cpusubtype;
  uint32_t offset;
  uint32_t size;
  uint32_t align;
};

struct MachOHeader {
  uint32_t magic;
  int32_t cputype;
  int32_t cpusubtype;
  uint32_t filetype;
  uint32_t ncmds;
  uint32_t sizeofcmds;
  uint32_t flags;
};

struct MachOHeader64 {
  uint32_t magic;
  int32_t cputype;
  int32_t cpusubtype;
  uint32_t filetype;
  uint32_t ncmds;
  uint32_t sizeofcmds;
  uint32_t flags;
  uint32_t reserved;
};

static_assert(sizeof(MachOFatHeader) == kMachOFatHeaderSize);
static_assert(sizeof(MachOFatArch) == kMachOFatArchSize);
static_assert(sizeof(MachOHeader) == kMachOHeaderSize32);
static_assert(sizeof(MachOHeader64) == kMachOHeaderSize64);

// Unaligned loads in host byte order; buffers from files carry no alignment.
inline uint32_t MachOLoad32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t MachOLoad64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
