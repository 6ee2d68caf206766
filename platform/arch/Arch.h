// Stands in for the platform's architecture services: the running system's CPU type and subtype, the best fat entry for it, byte-order conversion of fat and Mach-O headers.
// It does not do: probing the host CPU; the answer describes the emulated device, from the device property store ("CPUType", "CPUSubtype").
// Failure: the host query answers nothing when the store holds no CPU type; the selection answers nothing when no entry can run.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/arch/MachOFormat.h"

struct ArchHostInfo {
  int32_t cputype;
  int32_t cpusubtype;
};

// Device-property keys of the emulated device's CPU.
inline constexpr const char* kArchCPUTypePropertyKey = "CPUType";
inline constexpr const char* kArchCPUSubtypePropertyKey = "CPUSubtype";

// The running system's CPU, or nothing when the device property store has no
// numeric CPU type (a missing subtype counts as 0).
std::optional<ArchHostInfo> ArchGetHostArchInfo();

// The entry of archs that runs best on a host of cputype/cpusubtype, or null.
//
// The rule: an entry can run when its CPU type is the host's and its subtype
// (capability bits in the top byte ignored) is not above the host's, or, on a
// host with a 64-bit CPU type, when its CPU type is the host's 32-bit family
// (any subtype). Entries of the host's own CPU type beat those of the 32-bit
// family; then the higher subtype wins; among equals the first listed wins.
const MachOFatArch* ArchFindBestFatArch(int32_t cputype, int32_t cpusubtype, const MachOFatArch* archs,
                                        uint32_t count);

uint32_t ArchSwap32(uint32_t value);
// Reverses the byte order of every field.
void ArchSwapFatHeader(MachOFatHeader* header);
void ArchSwapMachHeader(MachOHeader* header);
void ArchSwapMachHeader64(MachOHeader64* header);
// Fat entries are stored big-endian whatever the host: converts them to host order.
void ArchFatArchsToHost(MachOFatArch* archs, uint32_t count);
