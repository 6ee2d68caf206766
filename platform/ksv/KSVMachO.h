// Stands in for the part of the platform's executable loader that the signature library needs:
// finding the slices of a thin or fat executable and each slice's signature load command.
// It does not do: symbols, sections, dylibs, or anything beyond headers and load command bounds.
// Failure: malformed headers give false with a KSV error number; nothing is read out of bounds.
// The headers of a file can be read from the file itself, without reading the rest of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One architecture slice of an executable file, in file coordinates.
struct KSVSlice {
  uint64_t offset = 0;  // of the slice in the file
  uint64_t size = 0;
  uint32_t cpuType = 0;
  uint32_t cpuSubtype = 0;
  uint32_t fatAlign = 0;  // log2 alignment from the fat table; 0 for a thin file
  bool is64 = false;
  bool bigEndian = false;
  uint32_t headerSize = 0;      // mach header, before the load commands
  uint32_t sizeOfCommands = 0;  // of all load commands
  uint32_t numberOfCommands = 0;
  // Lowest file offset of any section or non-header segment content: where
  // the load commands would run out of room.
  uint64_t firstContentOffset = 0;
  // Slice-relative offsets of the signature command and the link-edit segment
  // command (0 when absent), and the signature's place.
  uint32_t signatureCommandOffset = 0;
  uint32_t linkEditCommandOffset = 0;
  uint32_t signatureOffset = 0;
  uint32_t signatureSize = 0;
  bool hasSignature() const { return signatureCommandOffset != 0; }
};

struct KSVExecutable {
  bool fat = false;
  bool fat64 = false;
  std::vector<KSVSlice> slices;
};

// Parses the headers of a file's bytes. On failure returns false and sets
// *errorNumber (one of the kKSVError numbers); *out is then untouched.
[[nodiscard]] bool KSVParseExecutable(const uint8_t* bytes, size_t length, KSVExecutable* out,
                                      uint32_t* errorNumber);
// The same for an open file of `length` bytes, reading only its fat table,
// headers and load commands (at most 16 MiB of them per slice); a read error
// gives its POSIX number, a file shorter than `length` a malformed executable.
[[nodiscard]] bool KSVParseExecutableFile(int fd, uint64_t length, KSVExecutable* out, uint32_t* errorNumber);

// Byte-order helpers for the big-endian signature structures.
inline uint32_t KSVReadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t KSVReadBE64(const uint8_t* p) {
  return (uint64_t(KSVReadBE32(p)) << 32) | KSVReadBE32(p + 4);
}
inline void KSVWriteBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void KSVWriteBE64(uint8_t* p, uint64_t v) {
  KSVWriteBE32(p, uint32_t(v >> 32));
  KSVWriteBE32(p + 4, uint32_t(v));
}

// Load command and header constants of the executable format.
inline constexpr uint32_t kKSVMachMagic32 = 0xfeedface;
inline constexpr uint32_t kKSVMachMagic64 = 0xfeedfacf;
inline constexpr uint32_t kKSVFatMagic = 0xcafebabe;
inline constexpr uint32_t kKSVFatMagic64 = 0xcafebabf;
inline constexpr uint32_t kKSVLoadCommandSegment = 0x1;
inline constexpr uint32_t kKSVLoadCommandSegment64 = 0x19;
inline constexpr uint32_t kKSVLoadCommandCodeSignature = 0x1d;
