// The signature library's own header reader: slices and the signature command of each.
#include "platform/ksv/KSVMachO.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ksv/libksv.h"

namespace {

// Reads the header of a single-architecture executable, or the slice table and each slice's header
// of a fat one, and records where the code signature, the link-edit segment command and the first
// content lie. Both public entry points wrap their input in a Source, a whole buffer or a
// descriptor read piecewise, and run the same parser over it. For each slice the first 32 bytes
// tell how far the load commands reach, that span is fetched, and the commands are walked with
// every length checked before use. Offsets found inside a slice are relative to that slice, not to
// the file.
constexpr uint32_t kMaxFatSlices = 64;
// Far beyond what any linker writes; it bounds what reading the headers of a
// file costs, whatever its size.
constexpr uint64_t kMaxLoadCommandBytes = 16u << 20;

uint32_t readLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t readLE64(const uint8_t* p) { return uint64_t(readLE32(p)) | (uint64_t(readLE32(p + 4)) << 32); }

// Reads fields in the slice's own byte order. The accessors check no bounds, so the caller must
// first prove that the field lies inside the bytes it holds.
struct Reader {
  const uint8_t* base;
  uint64_t length;
  bool big;
  uint32_t u32(uint64_t at) const { return big ? KSVReadBE32(base + at) : readLE32(base + at); }
  uint64_t u64(uint64_t at) const { return big ? KSVReadBE64(base + at) : readLE64(base + at); }
};

// Fills the header fields of one slice of `length` bytes. Only the header and
// its load commands are read: `bytes` needs to hold no more than
// sliceHeaderSpan() of them.
bool parseSlice(const uint8_t* bytes, uint64_t length, KSVSlice* slice, uint32_t* errorNumber) {
  // 28 bytes is the smaller, 32-bit header; it covers every fixed field read below, since both
  // widths keep them at the same offsets.
  if (length < 28) {
    *errorNumber = kKSVErrorNotExecutable;
    return false;
  }
  uint32_t magicLE = readLE32(bytes);
  uint32_t magicBE = KSVReadBE32(bytes);
  Reader r{bytes, length, false};
  if (magicLE == kKSVMachMagic32 || magicLE == kKSVMachMagic64) {
    slice->is64 = magicLE == kKSVMachMagic64;
  } else if (magicBE == kKSVMachMagic32 || magicBE == kKSVMachMagic64) {
    r.big = true;
    slice->is64 = magicBE == kKSVMachMagic64;
  } else {
    *errorNumber = kKSVErrorNotExecutable;
    return false;
  }
  slice->bigEndian = r.big;
  slice->headerSize = slice->is64 ? 32 : 28;
  if (length < slice->headerSize) {
    *errorNumber = kKSVErrorMalformedExecutable;
    return false;
  }
  slice->cpuType = r.u32(4);
  slice->cpuSubtype = r.u32(8);
  slice->numberOfCommands = r.u32(16);
  slice->sizeOfCommands = r.u32(20);
  // Added in 64 bits because the command size comes from the file: in 32 bits, 0xFFFFFFF0 + 32
  // would wrap to 16 and pass the check against the length.
  uint64_t commandsEnd = uint64_t(slice->headerSize) + slice->sizeOfCommands;
  if (commandsEnd > length || slice->sizeOfCommands > kMaxLoadCommandBytes) {
    *errorNumber = kKSVErrorMalformedExecutable;
    return false;
  }
  // Starts at the slice's end and only moves down, so a slice whose segments and sections name no
  // nonzero offset keeps its full length here.
  slice->firstContentOffset = length;
  uint64_t at = slice->headerSize;
  // The stated count needs no bound of its own: each command takes at least 8 bytes of a region
  // already limited in size, so a huge count runs out of room and fails.
  for (uint32_t i = 0; i < slice->numberOfCommands; i++) {
    if (at + 8 > commandsEnd) {
      *errorNumber = kKSVErrorMalformedExecutable;
      return false;
    }
    uint32_t cmd = r.u32(at);
    uint32_t cmdSize = r.u32(at + 4);
    if (cmdSize < 8 || cmdSize % 4 != 0 || at + cmdSize > commandsEnd) {
      *errorNumber = kKSVErrorMalformedExecutable;
      return false;
    }
    if (cmd == kKSVLoadCommandCodeSignature) {
      // A command lies after the header, at 28 or later, so a nonzero offset means a signature
      // command was already seen; a second one is refused rather than leaving it open which
      // counts.
      if (cmdSize < 16 || slice->signatureCommandOffset != 0) {
        *errorNumber = kKSVErrorMalformedExecutable;
        return false;
      }
      // The signature must end within the slice and start after the load commands, so it can never
      // overlap the headers that describe it.
      uint32_t dataOff = r.u32(at + 8);
      uint32_t dataSize = r.u32(at + 12);
      if (uint64_t(dataOff) + dataSize > length || dataOff < commandsEnd) {
        *errorNumber = kKSVErrorMalformedExecutable;
        return false;
      }
      slice->signatureCommandOffset = uint32_t(at);
      slice->signatureOffset = dataOff;
      slice->signatureSize = dataSize;
    } else if (cmd == kKSVLoadCommandSegment64 || cmd == kKSVLoadCommandSegment) {
      bool wide = cmd == kKSVLoadCommandSegment64;
      uint32_t fixed = wide ? 72 : 56;
      if (cmdSize < fixed) {
        *errorNumber = kKSVErrorMalformedExecutable;
        return false;
      }
      // The name field is 16 bytes and need not be NUL-terminated; the 17th byte ends it for
      // strcmp.
      char name[17] = {};
      memcpy(name, bytes + at + 8, 16);
      uint64_t fileOff = wide ? r.u64(at + 40) : r.u32(at + 32);
      uint64_t fileSize = wide ? r.u64(at + 48) : r.u32(at + 36);
      uint32_t nSects = r.u32(at + (wide ? 64 : 48));
      uint32_t sectSize = wide ? 80 : 68;
      // The subtraction cannot wrap, as cmdSize was just checked against fixed. A 64-bit segment
      // of 232 bytes leaves 160, room for exactly two 80-byte sections.
      if (uint64_t(nSects) * sectSize > cmdSize - fixed) {
        *errorNumber = kKSVErrorMalformedExecutable;
        return false;
      }
      if (strcmp(name, "__LINKEDIT") == 0) slice->linkEditCommandOffset = uint32_t(at);
      // The segment holding the header starts at 0; its sections tell where
      // the first content lies.
      if (fileSize != 0 && fileOff != 0 && fileOff < slice->firstContentOffset) {
        slice->firstContentOffset = fileOff;
      }
      for (uint32_t s = 0; s < nSects; s++) {
        uint64_t sect = at + fixed + uint64_t(s) * sectSize;
        uint32_t offset = r.u32(sect + (wide ? 48 : 40));
        uint64_t size = wide ? r.u64(sect + 40) : r.u32(sect + 36);
        // A section with offset or size zero names no file content and must not pull the minimum
        // down to the header.
        if (offset != 0 && size != 0 && offset < slice->firstContentOffset) {
          slice->firstContentOffset = offset;
        }
      }
    }
    at += cmdSize;
  }
  return true;
}

// How many bytes of a slice parseSlice() reads, given its first bytes (up to 32).
uint64_t sliceHeaderSpan(const uint8_t* first, size_t available, uint64_t length) {
  // Must agree with parseSlice() on what gets read. Where this returns only the available bytes,
  // parseSlice() refuses the slice before it reaches the load commands.
  if (available < 28) return available;
  uint32_t magicLE = readLE32(first);
  bool big;
  if (magicLE == kKSVMachMagic32 || magicLE == kKSVMachMagic64) {
    big = false;
  } else if (KSVReadBE32(first) == kKSVMachMagic32 || KSVReadBE32(first) == kKSVMachMagic64) {
    big = true;
  } else {
    return available;
  }
  uint32_t headerSize = (big ? KSVReadBE32(first) : magicLE) == kKSVMachMagic64 ? 32 : 28;
  uint32_t sizeOfCommands = big ? KSVReadBE32(first + 20) : readLE32(first + 20);
  if (sizeOfCommands > kMaxLoadCommandBytes) return available;  // refused without reading on
  return std::min<uint64_t>(length, uint64_t(headerSize) + sizeOfCommands);
}

// Where the bytes come from: a buffer holding the whole file, or a file read
// piece by piece.
struct Source {
  const uint8_t* bytes = nullptr;  // the whole file, or nullptr
  int fd = -1;
  uint64_t length = 0;
  // Holds the latest piece read from a file. Each further read overwrites it and may move it, so a
  // pointer from at() is good only until the next call.
  std::vector<uint8_t> buffer;

  // The bytes at [offset, offset + count) (within length); nullptr on a read error.
  const uint8_t* at(uint64_t offset, size_t count, uint32_t* errorNumber) {
    if (bytes) return bytes + offset;
    buffer.resize(count);
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on until the piece is full; it
    // leaves the descriptor's file position alone.
    while (done < count) {
      ssize_t n = pread(fd, buffer.data() + done, count - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *errorNumber = KSVPOSIXErrorNumber(errno);
        return nullptr;
      }
      if (n == 0) {  // the file shrank since its size was taken
        *errorNumber = kKSVErrorMalformedExecutable;
        return nullptr;
      }
      done += size_t(n);
    }
    return buffer.data();
  }
};

bool parseSliceFrom(Source* source, uint64_t offset, uint64_t size, KSVSlice* slice, uint32_t* errorNumber) {
  size_t first = size_t(std::min<uint64_t>(size, 32));
  const uint8_t* head = source->at(offset, first, errorNumber);
  if (!head) return false;
  uint64_t span = sliceHeaderSpan(head, first, size);
  // Reads again from the slice's start when the commands go past the first piece; head is dead
  // after that. parseSlice() still gets the full slice size, as its checks concern the slice and
  // not the bytes held.
  const uint8_t* bytes = span > first ? source->at(offset, size_t(span), errorNumber) : head;
  if (!bytes) return false;
  return parseSlice(bytes, size, slice, errorNumber);
}

bool parseExecutable(Source* source, KSVExecutable* out, uint32_t* errorNumber) {
  uint32_t localError = 0;
  if (!errorNumber) errorNumber = &localError;
  const uint64_t length = source->length;
  if (length < 8) {
    *errorNumber = kKSVErrorNotExecutable;
    return false;
  }
  const uint8_t* start = source->at(0, 8, errorNumber);
  if (!start) return false;
  // Built locally and moved to the caller at the end, so a failure leaves *out untouched.
  KSVExecutable result;
  uint32_t magic = KSVReadBE32(start);
  if (magic == kKSVFatMagic || magic == kKSVFatMagic64) {
    result.fat = true;
    result.fat64 = magic == kKSVFatMagic64;
    uint32_t count = KSVReadBE32(start + 4);
    // A thin 32-bit big-endian header of another kind can share the magic; a
    // slice count this large never is a fat table.
    if (count == 0 || count > kMaxFatSlices) {
      *errorNumber = kKSVErrorMalformedExecutable;
      return false;
    }
    uint64_t entrySize = result.fat64 ? 32 : 20;
    // Two 20-byte entries need 48 bytes in all, and no slice may then start before offset 48. With
    // at most 64 slices the table never exceeds 2056 bytes.
    if (8 + count * entrySize > length) {
      *errorNumber = kKSVErrorMalformedExecutable;
      return false;
    }
    const uint8_t* table = source->at(0, size_t(8 + count * entrySize), errorNumber);
    if (!table) return false;
    // Copied because parsing each slice reads through the same Source and would overwrite the
    // table in its buffer.
    std::vector<uint8_t> entries(table, table + 8 + count * entrySize);
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t* e = entries.data() + 8 + i * entrySize;
      KSVSlice slice;
      slice.cpuType = KSVReadBE32(e);
      slice.cpuSubtype = KSVReadBE32(e + 4);
      slice.offset = result.fat64 ? KSVReadBE64(e + 8) : KSVReadBE32(e + 8);
      slice.size = result.fat64 ? KSVReadBE64(e + 16) : KSVReadBE32(e + 12);
      slice.fatAlign = KSVReadBE32(e + (result.fat64 ? 24 : 16));
      if (slice.offset < 8 + count * entrySize || slice.offset > length ||
          slice.size > length - slice.offset || slice.fatAlign > 30) {
        *errorNumber = kKSVErrorMalformedExecutable;
        return false;
      }
      // Kept aside because parsing replaces both fields with those of the slice's own header. The
      // comparison below leaves out the subtype's top byte.
      uint32_t headerCPU = slice.cpuType;
      uint32_t headerSub = slice.cpuSubtype;
      if (!parseSliceFrom(source, slice.offset, slice.size, &slice, errorNumber)) {
        // A fat table promises executables, so a slice without a known magic makes the whole file
        // malformed instead of merely not an executable.
        if (*errorNumber == kKSVErrorNotExecutable) *errorNumber = kKSVErrorMalformedExecutable;
        return false;
      }
      // The fat table and the slice must describe the same architecture, or
      // the slice a loader picks would not be the one that was checked.
      if (slice.cpuType != headerCPU || (slice.cpuSubtype & 0x00ffffff) != (headerSub & 0x00ffffff)) {
        *errorNumber = kKSVErrorMalformedExecutable;
        return false;
      }
      for (const KSVSlice& other : result.slices) {
        // Half-open ranges: slices at [4096, 8192) and [8192, 12288) may touch. The sums cannot
        // overflow, since each slice was checked to end within the file.
        if (slice.offset < other.offset + other.size && other.offset < slice.offset + slice.size) {
          *errorNumber = kKSVErrorMalformedExecutable;
          return false;
        }
      }
      result.slices.push_back(slice);
    }
  } else {
    KSVSlice slice;
    slice.offset = 0;
    slice.size = length;
    if (!parseSliceFrom(source, 0, length, &slice, errorNumber)) return false;
    result.slices.push_back(slice);
  }
  *out = std::move(result);
  return true;
}

}  // namespace

bool KSVParseExecutable(const uint8_t* bytes, size_t length, KSVExecutable* out, uint32_t* errorNumber) {
  // A null pointer must stop here, because Source takes null bytes to mean reading from its
  // descriptor.
  if (!bytes) {
    if (errorNumber) *errorNumber = kKSVErrorNotExecutable;
    return false;
  }
  Source source;
  source.bytes = bytes;
  source.length = length;
  return parseExecutable(&source, out, errorNumber);
}

// length is the size the caller measured and bounds every offset; a file that turns out shorter
// while being read gives a malformed error. The descriptor stays open.
bool KSVParseExecutableFile(int fd, uint64_t length, KSVExecutable* out, uint32_t* errorNumber) {
  Source source;
  source.fd = fd;
  source.length = length;
  return parseExecutable(&source, out, errorNumber);
}
