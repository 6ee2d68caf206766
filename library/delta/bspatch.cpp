// Binary patcher: bsdiff 4.0 patches over positional callbacks, the three
// bzip2 regions each read by its own decompressor from one patch descriptor.
#include "library/delta/bspatch.h"

#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/log/Syslane.h"

// Rebuilds a new file from an old one and a bsdiff patch. patch_file opens the files and wraps the
// descriptors as callbacks; patchFile reads the header, opens three region readers and runs the
// control tuples: each adds diff bytes to old bytes, copies extra bytes, then moves the old
// position. A region reader joins a stdio stream, whose reads come back to regionStreamRead, to a
// bzip2 decompressor. Its address is the stream's cookie, so it must stay put until BZClose has
// closed the stream. Each reader keeps its own position, so the three can be read in turn.
struct TNPatchRegionReader {
  int tag = 0;
  TNPatchIOFunction patchReader;
  uint64_t start = 0;
  uint64_t consumed = 0;
  FILE* stream = nullptr;
  BZFILE* bz = nullptr;
};

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;

// The byte at the highest address is taken first and ends up on top: 2C 01 followed by six zeros
// gives 0x012C, which is 300.
uint64_t readLittleEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The stream's read function: the patch at the region's current position.
ssize_t regionStreamRead(void* cookie, char* buffer, size_t size) {
  auto* region = static_cast<TNPatchRegionReader*>(cookie);
  uint64_t position = region->start + region->consumed;
  if (position < region->start || position > static_cast<uint64_t>(INT64_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  ssize_t got = region->patchReader(region->tag, buffer, size, static_cast<int64_t>(position));
  // stdio may read past the end of the region into the next one. That changes nothing: bzip2 stops
  // at its own end-of-stream mark, and no other region shares this counter.
  if (got > 0) region->consumed += static_cast<uint64_t>(got);
  return got;
}

// A reader that fills the whole count unless its file ends first.
ssize_t readFully(const TNPatchIOFunction& reader, void* buffer, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = reader(kTNPatchTagFile, static_cast<char*>(buffer) + done, length - done,
                         offset + static_cast<int64_t>(done));
    // An error after some progress gives the short count; patchFile compares it with the full
    // chunk, so it still fails.
    if (got < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

struct RegionCloser {
  void operator()(TNPatchRegionReader* r) const { BZClose(r); }
};
using RegionPtr = std::unique_ptr<TNPatchRegionReader, RegionCloser>;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

}  // namespace

TNPatchRegionReader* BZOpen(const TNPatchIOFunction& patchReader, int tag, uint64_t patchSize, uint64_t start) {
  auto* region = new (std::nothrow) TNPatchRegionReader;
  if (!region) {
    TNLog(kSyslaneLevelError, "BZOpen", "malloc of wrapper failed: %s\n", strerror(ENOMEM));
    return nullptr;
  }
  region->tag = tag;
  region->patchReader = patchReader;
  region->start = start;
  cookie_io_functions_t functions = {regionStreamRead, nullptr, nullptr, nullptr};
  region->stream = fopencookie(region, "r", functions);
  if (!region->stream) {
    TNLog(kSyslaneLevelError, "BZOpen", "fropen failed: %s\n", strerror(errno));
    delete region;
    return nullptr;
  }
  int bzError = BZ_OK;
  region->bz = BZ2_bzReadOpen(&bzError, region->stream, 0, 0, nullptr, 0);
  if (!region->bz || bzError != BZ_OK) {
    TNLog(kSyslaneLevelError, "BZOpen", "BZ2_bzReadOpen failed: %d\n", bzError);
    if (region->bz) BZ2_bzReadClose(&bzError, region->bz);
    // Cleared so that BZClose doesn't close the decompressor a second time.
    region->bz = nullptr;
    BZClose(region);
    return nullptr;
  }
  return region;
}

// A short count means that the bzip2 stream ended first; the callers ask for exact counts and
// treat it as a failure.
ssize_t BZRead(TNPatchRegionReader* region, void* buffer, int length) {
  if (length == 0) return 0;
  int bzError = BZ_OK;
  int got = BZ2_bzRead(&bzError, region->bz, buffer, length);
  if (bzError != BZ_OK && bzError != BZ_STREAM_END) {
    TNLog(kSyslaneLevelError, "BZRead", "BZ2_bzRead failed: %d\n", bzError);
    return -1;
  }
  return got;
}

// The order matters: the decompressor reads through the stream, and the stream uses region as its
// cookie, so region goes last. BZ2_bzReadClose leaves the FILE open, so it is closed here.
void BZClose(TNPatchRegionReader* region) {
  if (!region) return;
  if (region->bz) {
    int bzError = BZ_OK;
    BZ2_bzReadClose(&bzError, region->bz);
  }
  if (region->stream) fclose(region->stream);
  delete region;
}

// True only when all newSize bytes have been written. Chunks are written as they are made, so a
// failure can leave the new file partly filled. The header read and each write are a single
// callback call, so those callbacks must handle the full count themselves, as preadFully and
// pwriteFully do.
bool patchFile(const TNPatchIOFunction& oldReader, const TNPatchIOFunction& patchReader, uint64_t patchSize,
               const TNPatchIOFunction& newWriter) {
  unsigned char header[32];
  ssize_t headerRead = patchReader(kTNPatchTagHeader, header, sizeof(header), 0);
  if (headerRead != static_cast<ssize_t>(sizeof(header))) {
    TNLog(kSyslaneLevelError, "patchFile", "failed to read header: %s\n",
          headerRead < 0 ? strerror(errno) : "short read");
    return false;
  }
  if (memcmp(header, "BSDIFF40", 8) != 0) {
    TNLog(kSyslaneLevelError, "patchFile", "bad magic\n");
    return false;
  }
  uint64_t controlLength = readLittleEndian64(header + 8);
  uint64_t diffLength = readLittleEndian64(header + 16);
  uint64_t newSize = readLittleEndian64(header + 24);
  // A length with the sign bit set is negative in the bsdiff encoding, and
  // region offsets must stay within what a positional read can address.
  if ((controlLength & kSignBit) || (diffLength & kSignBit) || (newSize & kSignBit) ||
      controlLength + diffLength + 32 > static_cast<uint64_t>(INT64_MAX)) {
    TNLog(kSyslaneLevelError, "patchFile", "corrupt header: lengths %llu, %llu, new size %llu\n",
          (unsigned long long)controlLength, (unsigned long long)diffLength, (unsigned long long)newSize);
    return false;
  }

  // The regions follow the 32-byte header back to back. With a control length of 100 and a diff
  // length of 50 they start at 32, 132 and 182; the extra region has no length in the header.
  RegionPtr control(BZOpen(patchReader, kTNPatchTagControl, patchSize, 32));
  if (!control) {
    TNLog(kSyslaneLevelError, "patchFile", "failed to open control region: %s\n", strerror(errno));
    return false;
  }
  RegionPtr diff(BZOpen(patchReader, kTNPatchTagDiff, patchSize, 32 + controlLength));
  if (!diff) {
    TNLog(kSyslaneLevelError, "patchFile", "failed to open diff region: %s\n", strerror(errno));
    return false;
  }
  RegionPtr extra(BZOpen(patchReader, kTNPatchTagExtra, patchSize, 32 + controlLength + diffLength));
  if (!extra) {
    TNLog(kSyslaneLevelError, "patchFile", "failed to open extra region: %s\n", strerror(errno));
    return false;
  }

  std::unique_ptr<unsigned char, FreeDeleter> fileBuffer(static_cast<unsigned char*>(malloc(kTNPatchBufferSize)));
  if (!fileBuffer) {
    TNLog(kSyslaneLevelError, "patchFile", "malloc of filebuf failed: %s\n", strerror(errno));
    return false;
  }
  std::unique_ptr<unsigned char, FreeDeleter> patchBuffer(static_cast<unsigned char*>(malloc(kTNPatchBufferSize)));
  if (!patchBuffer) {
    TNLog(kSyslaneLevelError, "patchFile", "malloc of patchbuf failed: %s\n", strerror(errno));
    return false;
  }

  // Signed, because a seek may carry it below zero; that is an error only if a later tuple reads
  // old bytes from there.
  int64_t oldPosition = 0;
  uint64_t newPosition = 0;
  // A new size of 0 skips the loop and succeeds with nothing written.
  while (newPosition < newSize) {
    unsigned char tuple[24];
    if (BZRead(control.get(), tuple, sizeof(tuple)) != static_cast<ssize_t>(sizeof(tuple))) {
      TNLog(kSyslaneLevelError, "patchFile", "failed to read control block\n");
      return false;
    }
    uint64_t addLength = readLittleEndian64(tuple);
    uint64_t extraLength = readLittleEndian64(tuple + 8);
    uint64_t seekBits = readLittleEndian64(tuple + 16);
    // bsdiff stores sign and magnitude, not two's complement: magnitude 5 with the top bit set is
    // -5. The magnitude is at most INT64_MAX, so negating it can't overflow.
    int64_t seek = static_cast<int64_t>(seekBits & ~kSignBit);
    if (seekBits & kSignBit) seek = -seek;

    // Compared as remainders, so that no sum can wrap round.
    uint64_t room = newSize - newPosition;
    // With a new size of 100 and 90 written, room is 10: add 6 and extra 4 fit, add 6 and extra 5
    // are refused. Testing addLength first keeps room - addLength from wrapping.
    if (addLength > room || extraLength > room - addLength) {
      TNLog(kSyslaneLevelError, "patchFile",
            "control tuple (add %llu, extra %llu) at new position %llu runs past the new size %llu\n",
            (unsigned long long)addLength, (unsigned long long)extraLength, (unsigned long long)newPosition,
            (unsigned long long)newSize);
      return false;
    }

    for (uint64_t remaining = addLength; remaining > 0;) {
      // Both buffers hold kTNPatchBufferSize bytes, and that size must fit an int, which is what
      // BZRead takes.
      size_t chunk = remaining < kTNPatchBufferSize ? static_cast<size_t>(remaining) : kTNPatchBufferSize;
      int64_t oldEnd = 0;
      ssize_t got = -1;
      if (oldPosition >= 0 && !__builtin_add_overflow(oldPosition, static_cast<int64_t>(chunk), &oldEnd))
        got = readFully(oldReader, fileBuffer.get(), chunk, oldPosition);
      if (got != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "read %zd from orig file, expected %d\n", got, (int)chunk);
        return false;
      }
      got = BZRead(diff.get(), patchBuffer.get(), static_cast<int>(chunk));
      if (got != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "read %zd from diff sect, expected %d\n", got, (int)chunk);
        return false;
      }
      unsigned char* out = patchBuffer.get();
      const unsigned char* old = fileBuffer.get();
      // Addition wraps at 256, as the diff bytes need: 0xFF added to an old byte of 0x10 gives
      // 0x0F, one less.
      for (size_t i = 0; i < chunk; ++i) out[i] = static_cast<unsigned char>(out[i] + old[i]);
      ssize_t wrote = newWriter(kTNPatchTagFile, out, chunk, static_cast<int64_t>(newPosition));
      if (wrote != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "wrote %zd to new file, expected %d\n", wrote, (int)chunk);
        return false;
      }
      oldPosition += static_cast<int64_t>(chunk);
      newPosition += chunk;
      remaining -= chunk;
    }

    // Extra bytes are new data, so the old position stays where the add step left it.
    for (uint64_t remaining = extraLength; remaining > 0;) {
      size_t chunk = remaining < kTNPatchBufferSize ? static_cast<size_t>(remaining) : kTNPatchBufferSize;
      ssize_t got = BZRead(extra.get(), patchBuffer.get(), static_cast<int>(chunk));
      if (got != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "read %zd from extra sect, expected %d\n", got, (int)chunk);
        return false;
      }
      ssize_t wrote = newWriter(kTNPatchTagFile, patchBuffer.get(), chunk, static_cast<int64_t>(newPosition));
      if (wrote != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "wrote %zd to new file, expected %d\n", wrote, (int)chunk);
        return false;
      }
      newPosition += chunk;
      remaining -= chunk;
    }

    // Relative to the end of the add step: from 100, an add of 20 and a seek of -50 give 70.
    if (__builtin_add_overflow(oldPosition, seek, &oldPosition)) {
      TNLog(kSyslaneLevelError, "patchFile", "seek by %lld leaves the orig file\n", (long long)seek);
      return false;
    }
  }
  return true;
}

namespace {

// pread leaves the descriptor's own offset alone, so the three regions can share one patch
// descriptor. An interrupted call is repeated with done unchanged; reaching the end of the file
// gives a short count.
ssize_t preadFully(int fd, void* buffer, size_t length, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, static_cast<char*>(buffer) + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// A write can be cut short, so the rest is sent from offset + done until the full count is out, as
// patchFile expects from one call.
ssize_t pwriteFully(int fd, const void* buffer, size_t length, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t put = pwrite(fd, static_cast<const char*>(buffer) + done, length - done, offset + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(put);
  }
  return static_cast<ssize_t>(done);
}

// Makes the early returns of patch_file close what has been opened; a failed open leaves -1, which
// isn't closed.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Returns 0 or -1. newFd stays the caller's: it isn't closed here, and it is written at absolute
// positions from 0.
int patch_file(const char* oldPath, const char* patchPath, int newFd) {
  FdCloser oldFd{open(oldPath, O_RDONLY | O_CLOEXEC)};
  if (oldFd.fd < 0) {
    TNLog(kSyslaneLevelError, "patch_file", "open(%s): %s\n", oldPath, strerror(errno));
    return -1;
  }
  struct stat oldStat;
  if (fstat(oldFd.fd, &oldStat) != 0) {
    TNLog(kSyslaneLevelError, "patch_file", "fstat(%s): %s\n", oldPath, strerror(errno));
    return -1;
  }
  FdCloser patchFd{open(patchPath, O_RDONLY | O_CLOEXEC)};
  if (patchFd.fd < 0) {
    TNLog(kSyslaneLevelError, "patch_file", "open(%s): %s\n", patchPath, strerror(errno));
    return -1;
  }
  struct stat patchStat;
  if (fstat(patchFd.fd, &patchStat) != 0) {
    TNLog(kSyslaneLevelError, "patch_file", "fstat(%s): %s\n", patchPath, strerror(errno));
    return -1;
  }
  int oldDescriptor = oldFd.fd;
  int patchDescriptor = patchFd.fd;
  bool ok = patchFile(
      [oldDescriptor](int, void* buffer, size_t length, int64_t offset) {
        return preadFully(oldDescriptor, buffer, length, offset);
      },
      [patchDescriptor](int, void* buffer, size_t length, int64_t offset) {
        return preadFully(patchDescriptor, buffer, length, offset);
      },
      static_cast<uint64_t>(patchStat.st_size),
      [newFd](int, void* buffer, size_t length, int64_t offset) {
        return pwriteFully(newFd, buffer, length, offset);
      });
  if (!ok) {
    TNLog(kSyslaneLevelError, "patch_file", "patch failed\n");
    return -1;
  }
  return 0;
}
