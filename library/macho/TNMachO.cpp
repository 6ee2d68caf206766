// Slice walk, header-and-commands reader and SDK-version query over Mach-O files.
#include "library/macho/TNMachO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "platform/arch/Arch.h"
#include "platform/dyld/DyldSDKVersion.h"
#include "platform/foundation/Format.h"
#include "platform/log/Syslane.h"

namespace {
// Walks the architecture slices of a Mach-O file and gives a callback each slice's header and load
// commands as a checked copy in memory. iterate_macho_file opens the path and lends the descriptor
// to iterate_macho_slices, which validates the whole fat table before it loads any slice through
// copy_macho_header_and_commands. File contents are read with pread at explicit offsets, so the
// descriptor's own position is neither used nor moved, and a callback may seek on it. The SDK
// query is one such callback that keeps a running maximum.
constexpr uint64_t kMaxReadSize = 0x7FFFFFFF;  // what one read may ask for (SSIZE_MAX on the target)
// The largest count whose product with the 8-byte command head still fits 32 bits: 0x1FFFFFFF * 8
// = 0xFFFFFFF8.
constexpr uint32_t kMaxCommandCount = 0x1FFFFFFF;

template <typename... Args>
void systemLog(int level, const char* function, const char* format, Args&&... args) {
  SyslaneSystemLog(level, function, TNFormat(format, std::forward<Args>(args)...));
}

// Reads until count bytes or end of file; -1 with errno on error.
ssize_t preadFully(int fd, void* buffer, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, static_cast<uint8_t*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // Nothing was transferred, so the same offset is tried again.
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file is not an error here: the count so far is returned, and callers must compare it
    // with what they asked for.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// A read that came back short names no system error; say so instead of "Success".
const char* readFailureText(ssize_t n) { return n < 0 ? strerror(errno) : "unexpected end of file"; }

// Every slice must start inside the file; beyond that, slices must lie wholly
// inside it and must not share bytes: a hostile fat header could otherwise
// make one slice's contents count for another's.
bool fatSlicesFitFile(const std::vector<MachOFatArch>& archs, uint64_t fileSize, const char* path) {
  static const char* const kFunction = "iterate_macho_slices";
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(archs.size());
  for (size_t i = 0; i < archs.size(); ++i) {
    uint64_t start = archs[i].offset;
    uint64_t end = start + archs[i].size;  // both 32-bit: cannot overflow 64 bits
    // Tested apart from the end so that an empty slice placed at or past the end of the file is
    // refused as well.
    if (start >= fileSize) {
      systemLog(kSyslaneLevelError, kFunction, "Fat arch %u in %s specifies offset which is beyond the end of the file",
                static_cast<uint32_t>(i), path);
      return false;
    }
    if (end > fileSize) {
      systemLog(kSyslaneLevelError, kFunction, "Fat arch %u in %s specifies a slice which extends beyond the end of the file",
                static_cast<uint32_t>(i), path);
      return false;
    }
    // Empty slices share no bytes with others. Left in, one at 150 inside a slice from 100 to 200
    // would be reported as an overlap.
    if (end > start) ranges.emplace_back(start, end);
  }
  // Once the ranges are sorted by start, comparing neighbours is enough to find any overlap.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Touching slices pass: after one from 4096 to 8192, the next may start at 8192 but not at
    // 8000.
    if (ranges[i].first < ranges[i - 1].second) {
      systemLog(kSyslaneLevelError, kFunction, "Fat archs in %s specify overlapping slices at offsets %llu and %llu", path,
                static_cast<unsigned long long>(ranges[i - 1].first), static_cast<unsigned long long>(ranges[i].first));
      return false;
    }
  }
  return true;
}
}  // namespace

// Owns the descriptor for the length of the walk; iterate_macho_slices leaves it open on success
// and on failure, so it is closed here for both.
bool iterate_macho_file(const char* path, const TNMachOSliceCallback& callback) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    systemLog(kSyslaneLevelError, "iterate_macho_file", "Failed to open macho file at %s for reading: %s", path,
              strerror(errno));
    return false;
  }
  bool ok = iterate_macho_slices(fd, path, callback);
  close(fd);
  return ok;
}

// A false result may come after the callback has already seen earlier slices, because each slice
// is loaded just before its call. Callers must then treat what they gathered as incomplete. The
// descriptor stays the caller's to close.
bool iterate_macho_slices(int fd, const char* path, const TNMachOSliceCallback& callback) {
  static const char* const kFunction = "iterate_macho_slices";
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    systemLog(kSyslaneLevelError, kFunction, "Failed to stat %s : %s", path, strerror(errno));
    return false;
  }
  uint64_t fileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (fileSize < 9) {
    systemLog(kSyslaneLevelError, kFunction,
              "File at %s is not a valid mach-o (too small to contain a valid header)", path);
    return false;
  }

  uint8_t magicBytes[4];
  if (ssize_t n = preadFully(fd, magicBytes, sizeof magicBytes, 0); n != sizeof magicBytes) {
    systemLog(kSyslaneLevelError, kFunction, "Failed to read magic from %s : %s", path, readFailureText(n));
    return false;
  }
  uint32_t magic = MachOLoad32(magicBytes);

  // Both byte orders are accepted. The magic is read without conversion, so the swapped value
  // means that the header needs swapping.
  if (magic == kMachOFatMagicSwapped || magic == kMachOFatMagic) {
    MachOFatHeader header{};
    if (ssize_t n = preadFully(fd, &header, sizeof header, 0); n != sizeof header) {
      systemLog(kSyslaneLevelError, kFunction, "Failed to read fat header of %s : %s", path, readFailureText(n));
      return false;
    }
    if (magic == kMachOFatMagicSwapped) ArchSwapFatHeader(&header);
    systemLog(kSyslaneLevelDebug, kFunction, "Got fat header with magic 0x%08x and %u archs", header.magic,
              header.nfat_arch);
    uint32_t count = header.nfat_arch;
    uint64_t archsSize = uint64_t{count} * kMachOFatArchSize;
    // At least one byte must follow the table. Two entries end at 8 + 2 * 20 = 48, so a file of 48
    // bytes is refused and one of 49 goes on. This also bounds the vector allocated below by the
    // file's size.
    if (fileSize <= kMachOFatHeaderSize + archsSize) {
      systemLog(kSyslaneLevelError, kFunction,
                "File is not large enough to contain %u fat arch headers and their referenced slices.", count);
      return false;
    }
    if (archsSize >= kMaxReadSize) {
      systemLog(kSyslaneLevelError, kFunction, "Fat archs size (%llu) is greater than SSIZE_MAX; failing",
                static_cast<unsigned long long>(archsSize));
      return false;
    }
    std::vector<MachOFatArch> archs(count);
    if (count) {
      ssize_t n = preadFully(fd, archs.data(), archsSize, kMachOFatHeaderSize);
      if (n < 0 || static_cast<uint64_t>(n) != archsSize) {
        systemLog(kSyslaneLevelError, kFunction, "Failed to read fat archs from %s : %s", path, readFailureText(n));
        return false;
      }
    }
    ArchFatArchsToHost(archs.data(), count);
    // The whole table is checked before the first callback, so a bad last entry stops the walk
    // before any slice is handed out.
    if (!fatSlicesFitFile(archs, fileSize, path)) return false;

    for (uint32_t i = 0; i < count; ++i) {
      const MachOFatArch& arch = archs[i];
      systemLog(kSyslaneLevelDebug, kFunction, "Evaluating fat slice with cputype %d; subtype %d; offset %u; size %u; align %u",
                arch.cputype, arch.cpusubtype, arch.offset, arch.size, arch.align);
      std::optional<std::vector<uint8_t>> buffer = copy_macho_header_and_commands(fd, arch.offset, fileSize);
      if (!buffer) {
        systemLog(kSyslaneLevelError, kFunction, "Failed to read macho header and load commands in %s at %u", path,
                  arch.offset);
        return false;
      }
      if (callback(&arch, *buffer) != 1) break;
    }
    // Also reached with an entry count of zero, in which case the callback has not run at all.
    return true;
  }

  if (magic == kMachOMagic32 || magic == kMachOMagic64 || magic == kMachOMagic32Swapped ||
      magic == kMachOMagic64Swapped) {
    // A thin file is treated as one slice that starts at offset zero.
    std::optional<std::vector<uint8_t>> buffer = copy_macho_header_and_commands(fd, 0, fileSize);
    if (!buffer) {
      systemLog(kSyslaneLevelError, kFunction, "Failed to read macho header and load commands in %s at %u", path, 0u);
      return false;
    }
    (void)callback(nullptr, *buffer);  // a thin file has one slice: nothing to stop
    return true;
  }

  systemLog(kSyslaneLevelError, kFunction, "Unknown binary with magic 0x%08x at %s", magic, path);
  return false;
}

std::optional<std::vector<uint8_t>> copy_macho_header_and_commands(int fd, uint64_t offset, uint64_t fileSize) {
  static const char* const kFunction = "copy_macho_header_and_commands";
  // total is kept below kMaxReadSize further down, so this limit keeps every offset + total within
  // the signed range that pread takes.
  if (offset > static_cast<uint64_t>(INT64_MAX) - kMaxReadSize) {
    systemLog(kSyslaneLevelError, kFunction, "Failed to read mach header at offset %llu : %s",
              static_cast<unsigned long long>(offset), strerror(EINVAL));
    return std::nullopt;
  }
  uint8_t header[kMachOHeaderSize64];
  // The width is not known yet, so the larger header is asked for; for a 32-bit slice the last
  // four bytes already belong to what follows its header.
  ssize_t got = preadFully(fd, header, sizeof header, offset);
  if (got < 0) {
    systemLog(kSyslaneLevelError, kFunction, "Failed to read mach header at offset %zd : %s",
              static_cast<ssize_t>(offset), strerror(errno));
    return std::nullopt;
  }
  if (got != static_cast<ssize_t>(kMachOHeaderSize32) && got != static_cast<ssize_t>(kMachOHeaderSize64)) {
    systemLog(kSyslaneLevelError, kFunction,
              "Expected to read at least sizeof(struct mach_header) but only got %zd bytes", got);
    return std::nullopt;
  }

  uint32_t magic = MachOLoad32(header);
  // Both header kinds keep these two counts at offsets 16 and 20, so they can be read before the
  // width is known.
  uint32_t ncmds = MachOLoad32(header + 16);
  uint32_t sizeofcmds = MachOLoad32(header + 20);
  size_t headerSize;
  switch (magic) {
    case kMachOMagic32Swapped:
      // Only these local copies are swapped. The returned buffer keeps the file's byte order, and
      // its users must look at the magic themselves.
      ncmds = ArchSwap32(ncmds);
      sizeofcmds = ArchSwap32(sizeofcmds);
      [[fallthrough]];
    case kMachOMagic32:
      headerSize = kMachOHeaderSize32;
      break;
    case kMachOMagic64Swapped:
      ncmds = ArchSwap32(ncmds);
      sizeofcmds = ArchSwap32(sizeofcmds);
      [[fallthrough]];
    case kMachOMagic64:
      headerSize = kMachOHeaderSize64;
      // The copy into the result below takes headerSize bytes from header, so all 32 must really
      // have been read.
      if (got != static_cast<ssize_t>(kMachOHeaderSize64)) {
        systemLog(kSyslaneLevelError, kFunction, "Got 64-bit magic but didn't read size of 64-bit mach header");
        return std::nullopt;
      }
      break;
    default:
      systemLog(kSyslaneLevelError, kFunction, "Unknown magic in macho header at offset %llu: 0x%08x",
                static_cast<unsigned long long>(offset), magic);
      return std::nullopt;
  }

  // Each command takes at least its 8-byte head: three commands need 24 bytes, so a sizeofcmds of
  // 20 is refused.
  uint64_t required = uint64_t{ncmds} * kMachOLoadCommandHeadSize;
  if (sizeofcmds < required || ncmds > kMaxCommandCount) {
    systemLog(kSyslaneLevelError, kFunction,
              "Space required for total size of load commands (%llu) is greater than indicated size of commands (%u).",
              static_cast<unsigned long long>(required), sizeofcmds);
    return std::nullopt;
  }
  uint64_t total = uint64_t{headerSize} + sizeofcmds;
  if (total >= kMaxReadSize) {
    systemLog(kSyslaneLevelError, kFunction, "Size of mach_header + load commands is greater than SSIZE_MAX");
    return std::nullopt;
  }
  // The commands must end before the last byte of the file. A 64-bit slice at 16384 with 1000
  // bytes of commands ends at 16384 + 32 + 1000 = 17416, so the file needs at least 17417 bytes.
  if (offset + total >= fileSize) {
    systemLog(kSyslaneLevelError, kFunction, "File is not large enough to contain commands with length %u", sizeofcmds);
    return std::nullopt;
  }

  std::vector<uint8_t> buffer;
  try {
    buffer.resize(total);
  } catch (const std::bad_alloc&) {
    systemLog(kSyslaneLevelError, kFunction, "Failed to allocate %llu bytes: %s", static_cast<unsigned long long>(total),
              strerror(ENOMEM));
    return std::nullopt;
  }
  // The header already checked is copied, not read again, so the counts in the result are those
  // validated above even if the file changes meanwhile.
  std::memcpy(buffer.data(), header, headerSize);
  if (sizeofcmds) {
    ssize_t n = preadFully(fd, buffer.data() + headerSize, sizeofcmds, offset + headerSize);
    if (n < 0) {
      systemLog(kSyslaneLevelError, kFunction, "Failed to read %u bytes at offset %lld : %s", sizeofcmds,
                static_cast<long long>(offset + headerSize), strerror(errno));
      return std::nullopt;
    }
    // fileSize was measured earlier, so a file that has shrunk since then shows up here as a short
    // read.
    if (static_cast<uint64_t>(n) != sizeofcmds) {
      systemLog(kSyslaneLevelError, kFunction, "Expected to read %zd bytes of commands but only got %zd bytes",
                static_cast<ssize_t>(sizeofcmds), n);
      return std::nullopt;
    }
  }
  return buffer;
}

uint32_t macho_max_linked_sdk_version(const char* path) {
  static const char* const kFunction = "macho_max_linked_sdk_version";
  uint32_t maxVersion = 0;
  bool ok = iterate_macho_file(path, [&](const MachOFatArch*, std::span<const uint8_t> headerAndCommands) {
    uint32_t version = DyldGetSDKVersionFromHeader(headerAndCommands);
    if (version == 0) systemLog(kSyslaneLevelError, kFunction, "Failed to get SDK version from slice in %s", path);
    systemLog(kSyslaneLevelDebug, kFunction, "Slice had version 0x%08x", version);
    // Packed versions compare as plain integers because the major number has the highest bits:
    // 14.5 is 0x000E0500 and exceeds 13.6, 0x000D0600. A slice without a version gives 0 and
    // cannot raise the maximum; if no slice has one, the answer is 0 too.
    maxVersion = std::max(maxVersion, version);
    return 1;
  });
  if (!ok) {
    systemLog(kSyslaneLevelError, kFunction, "Failed to iterate macho file at %s", path);
    // A maximum over only some of the slices would mislead, so it is dropped.
    return 0;
  }
  return maxVersion;
}
