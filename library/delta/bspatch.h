// The binary patcher of delta updates: rebuilds a changed file from the
// installed one and a bsdiff 4.0 patch ("BSDIFF40"), all I/O positional and
// through callbacks, so that no file is ever held wholly in memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// Which part of the patch a read is for; the old-file reader and the
// new-file writer are called with kTNPatchTagFile.
enum TNPatchRegionTag : int {
  kTNPatchTagHeader = 0,
  kTNPatchTagControl = 1,
  kTNPatchTagDiff = 2,
  kTNPatchTagExtra = 3,
  kTNPatchTagFile = 4,
};

// (tag, buffer, length, offset) -> bytes read or written, or -1. A reader
// returns fewer bytes than asked only at the end of its file.
using TNPatchIOFunction = std::function<ssize_t(int tag, void* buffer, size_t length, int64_t offset)>;

// Bytes of each of the two work buffers.
constexpr size_t kTNPatchBufferSize = 65536;

// One bzip2-compressed region of a patch, read forward from its start.
struct TNPatchRegionReader;

// A reader of the region at `start`; null (logged) when it cannot be set up.
[[nodiscard]] TNPatchRegionReader* BZOpen(const TNPatchIOFunction& patchReader, int tag, uint64_t patchSize,
                                          uint64_t start);
// Decompressed bytes into buffer: the count (short only at the end of the
// stream), or -1 on a corrupt or truncated stream.
[[nodiscard]] ssize_t BZRead(TNPatchRegionReader* region, void* buffer, int length);
// Ends the decompression and frees the reader; null is allowed.
void BZClose(TNPatchRegionReader* region);

// Applies the patch read through patchReader to the old file read through
// oldReader, writing the new file through newWriter. False (logged) on any
// malformed or truncated patch; the new file is then partial. The old-file
// reader and the writer are called on the caller's thread only; for a large
// new file the patch reader is called from one thread per region at once
// (each read with its region's tag), all of them ended before the return.
[[nodiscard]] bool patchFile(const TNPatchIOFunction& oldReader, const TNPatchIOFunction& patchReader,
                             uint64_t patchSize, const TNPatchIOFunction& newWriter);

// Testing: the smallest new file whose regions are decoded on threads of
// their own (4 MiB unless set; 0 for every file).
void TNSetPatchParallelMinimumForTesting(uint64_t newSize);

// Writes the patched file to newFd (left open for the caller): 0 on
// success, -1 on failure (logged).
[[nodiscard]] int patch_file(const char* oldPath, const char* patchPath, int newFd);
