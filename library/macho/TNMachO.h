// Defensive reading of Mach-O executables from packages: the walk over the
// slices of a thin or fat file, each slice's header and load commands, and
// the highest SDK version the slices were linked against. These functions
// answer only yes/no (or nothing) and write their reasons to the system log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/arch/MachOFormat.h"

// Called once per slice with the slice's fat entry in host byte order (null
// for a thin file) and the slice's header and load commands as stored in the
// file. Returning 1 goes on to the next slice; anything else ends the walk,
// which still counts as successful. The buffer lives only during the call.
using TNMachOSliceCallback =
    std::function<int(const MachOFatArch* arch, std::span<const uint8_t> headerAndCommands)>;

// Opens path (refusing a final symbolic link) and walks its slices.
[[nodiscard]] bool iterate_macho_file(const char* path, const TNMachOSliceCallback& callback);
// Walks the slices of the open descriptor; path is used only in messages.
[[nodiscard]] bool iterate_macho_slices(int fd, const char* path, const TNMachOSliceCallback& callback);
// The Mach-O header at offset and the load commands after it, checked against
// fileSize; nothing when they cannot be read or do not fit.
[[nodiscard]] std::optional<std::vector<uint8_t>> copy_macho_header_and_commands(int fd, uint64_t offset,
                                                                                 uint64_t fileSize);
// The highest packed SDK version (major << 16 | minor << 8 | patch) of any
// slice of the file at path; 0 when the file cannot be read.
uint32_t macho_max_linked_sdk_version(const char* path);
