// Stands in for the platform's dynamic-linker query of the SDK version a Mach-O slice was linked against.
// It does not do: any loading, or guessing a version from linked libraries when the slice records none.
// Failure: 0 when the buffer is not a Mach-O header with its commands, or no build-version or version-min command gives an SDK.
#pragma once

#include <cstdint>
#include <span>

// headerAndCommands holds one slice's Mach-O header and its load commands, in
// the slice's byte order. Answers the SDK of the first LC_BUILD_VERSION or
// LC_VERSION_MIN_* command, a packed version (major << 16 | minor << 8 | patch).
uint32_t DyldGetSDKVersionFromHeader(std::span<const uint8_t> headerAndCommands);
