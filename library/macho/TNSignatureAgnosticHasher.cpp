// The signature-agnostic hasher: finds the ranges that signing rewrites from
// the load commands, then streams each slice through SHA-1 around them.
#include "library/macho/TNSignatureAgnosticHasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "library/base/TNErrors.h"
#include "library/macho/TNMachO.h"
#include "platform/arch/MachOFormat.h"

namespace {
// Computes one digest per architecture slice of a signed executable. performHashWithError opens
// the file into fd_ and passes a block to iterate_macho_slices; the block checks what the slice
// claims to be and calls _hashSliceAtOffset. That method turns the load commands into a
// SigningLayout, the layout into ordered skip ranges, and reads everything between them into the
// digest. It needs fd_ open and moves its position, which does not disturb the walk, since the
// walk reads by explicit offset. The results are stored in the object once the walk is over.
constexpr const char* kPerformFunction = "-[TNSignatureAgnosticHasher performHashWithError:]";
constexpr const char* kSliceBlockFunction = "__50-[TNSignatureAgnosticHasher performHashWithError:]_block_invoke";
constexpr const char* kHashSliceFunction =
    "-[TNSignatureAgnosticHasher _hashSliceAtOffset:withSize:machHeaderAndCommands:dictionaryKey:error:]";
constexpr int64_t kHashFailedCode = 73;
constexpr uint32_t kMaxSizeOfCommands = 4096;
constexpr uint32_t kMaxDataSections = 4096;
constexpr size_t kReadBufferSize = 16384;

// A byte range of the slice that the digest leaves out.
struct SkipRange {
  // Counted from the start of the slice, not of the file, as are all the offsets in SigningLayout.
  uint64_t start;
  uint64_t length;
};

// What the load commands say about the parts that signing rewrites.
struct SigningLayout {
  bool haveLinkedit = false;
  // Where the field lies, not the value it holds; the value itself is never needed.
  uint64_t linkeditVMSizeAt = 0;
  uint64_t linkeditFileSizeAt = 0;
  // 8 bytes in a 64-bit segment command, 4 in a 32-bit one; the vmsize and filesize fields have
  // the same width.
  uint64_t linkeditFieldWidth = 0;
  bool haveCodeSignature = false;
  uint64_t codeSignatureAt = 0;
  uint32_t dataoff = 0;
  uint32_t datasize = 0;
  // Can become true only when the hasher was given a section name to look for.
  bool foundSection = false;
};

// Frees the context on each early return while the slice is being read.
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Walks the command area of one slice. header is the header size; the area is
// [header, header + sizeofcmds) of the buffer, which the caller has checked.
bool scanLoadCommands(std::span<const uint8_t> buffer, size_t header, uint32_t ncmds, uint32_t sizeofcmds,
                      const std::optional<std::string>& sectionName, const std::string& path, SigningLayout* out,
                      TNErrorRef* error) {
  const uint8_t* base = buffer.data();
  // Computed in 64 bits, so a large sizeofcmds cannot wrap the end of the area to a small number.
  const uint64_t end = uint64_t{header} + sizeofcmds;
  uint64_t at = header;
  // Filled here and copied to out only after every command has passed, so a failed walk leaves out
  // untouched.
  SigningLayout layout;
  for (uint32_t i = 0; i < ncmds; ++i) {
    auto outOfBounds = [&] {
      TNSetError(error, _CreateAndLogError(kHashSliceFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode,
                                           nullptr, nullptr, "Load command %d exceeds bounds in %@",
                                           static_cast<int>(i), path));
      return false;
    };
    // The 8-byte head must lie inside the area before its type and size are read.
    if (at + kMachOLoadCommandHeadSize > end) return outOfBounds();
    const uint32_t cmd = MachOLoad32(base + at);
    const uint32_t cmdsize = MachOLoad32(base + at + 4);
    // A command smaller than its own head would make the walk stand still.
    if (cmdsize < kMachOLoadCommandHeadSize || at + cmdsize > end) return outOfBounds();
    const uint8_t* command = base + at;

    if (cmd == LC_CODE_SIGNATURE) {
      // The size must match exactly, which also guarantees that the two fields read below belong
      // to this command.
      if (cmdsize != kMachOCodeSignatureCommandSize) {
        TNSetError(error, _CreateAndLogError(kHashSliceFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode,
                                             nullptr, nullptr, "Invalid LC_CODE_SIGNATURE command in %@", path));
        return false;
      }
      layout.haveCodeSignature = true;
      layout.codeSignatureAt = at;
      layout.dataoff = MachOLoad32(command + kMachOCodeSignatureDataOffOffset);
      layout.datasize = MachOLoad32(command + kMachOCodeSignatureDataSizeOffset);
    } else if (cmd == LC_SEGMENT_64 || cmd == LC_SEGMENT) {
      const bool is64 = cmd == LC_SEGMENT_64;
      const size_t fixed = is64 ? kMachOSegment64FixedSize : kMachOSegment32FixedSize;
      // The name field must be inside the command before it is compared; the rest of the fixed
      // part is checked only for segments whose fields are used.
      if (cmdsize < kMachOSegmentNameOffset + kMachOSegmentNameSize) return outOfBounds();
      const char* name = reinterpret_cast<const char*>(command + kMachOSegmentNameOffset);
      if (strncmp(name, "__LINKEDIT", 10) == 0) {
        // Ensures that the two size fields whose offsets are recorded below lie within this
        // command, and so within the checked area.
        if (cmdsize < fixed) return outOfBounds();
        layout.haveLinkedit = true;
        // For a 64-bit segment command at 1000, vmsize lies at 1032 and filesize at 1048, each 8
        // bytes wide. The file offset between them, 1040 to 1047, stays in the digest. If several
        // __LINKEDIT segments appear, the last one counts.
        layout.linkeditVMSizeAt = at + (is64 ? kMachOSegment64VMSizeOffset : kMachOSegment32VMSizeOffset);
        layout.linkeditFileSizeAt = at + (is64 ? kMachOSegment64FileSizeOffset : kMachOSegment32FileSizeOffset);
        layout.linkeditFieldWidth = is64 ? 8 : 4;
      } else if (sectionName && strncmp(name, "__DATA", 6) == 0) {
        // Only six characters are compared, so __DATA_CONST and other names that begin with __DATA
        // are searched too.
        if (cmdsize < fixed) return outOfBounds();
        const uint32_t nsects =
            MachOLoad32(command + (is64 ? kMachOSegment64NSectsOffset : kMachOSegment32NSectsOffset));
        // The count comes from the file; the limit bounds the loop below however large the segment
        // command claims to be.
        if (nsects > kMaxDataSections) {
          TNSetError(error, _CreateAndLogError(kHashSliceFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode,
                                               nullptr, nullptr, "__DATA segment has too many sections in %@", path));
          return false;
        }
        const uint64_t sectionSize = is64 ? kMachOSection64Size : kMachOSection32Size;
        // All section entries must fit after the fixed part. In a 64-bit command two sections need
        // 72 + 2 * 80 = 232 bytes.
        if (cmdsize < fixed + sectionSize * nsects) {
          TNSetError(error, _CreateAndLogError(kHashSliceFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode,
                                               nullptr, nullptr, "__DATA segment exceeds bounds in %@", path));
          return false;
        }
        for (uint32_t s = 0; s < nsects; ++s) {
          const char* sectname = reinterpret_cast<const char*>(command + fixed + sectionSize * s);
          // A name that fills its 16-byte field has no terminating zero, so the comparison must be
          // limited to the field's length.
          if (strncmp(sectname, sectionName->c_str(), kMachOSectionNameSize) == 0) layout.foundSection = true;
        }
      }
    }
    // cmdsize was checked against the end, so at can reach the end of the area but not pass it.
    at += cmdsize;
  }
  *out = layout;
  return true;
}

// The ranges to leave out, in file order, or nothing (with the error) when the
// commands do not describe a signed executable whose ranges can be skipped.
std::optional<std::vector<SkipRange>> skipRanges(const SigningLayout& l, uint32_t sizeofcmds, const std::string& path,
                                                 TNErrorRef* error) {
  auto fail = [&](int line, const char* format) {
    TNSetError(error, _CreateAndLogError(kHashSliceFunction, line, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                         nullptr, format, path));
    return std::nullopt;
  };
  if (!l.haveLinkedit) return fail(__LINE__, "Failed to find __LINKEDIT segment in %@");
  if (!l.haveCodeSignature) return fail(__LINE__, "Failed to find LC_CODE_SIGNATURE load command in %@");
  // The list below is written in a fixed order and the file is read forwards, so the segment's
  // fields must come before the signature command.
  if (l.codeSignatureAt < l.linkeditVMSizeAt || l.codeSignatureAt < l.linkeditFileSizeAt)
    return fail(__LINE__, "__LINKEDIT segment found after LC_CODE_SIGNATURE load command in %@");
  if (l.dataoff < sizeofcmds)
    return fail(__LINE__, "LC_CODE_SIGNATURE command's data offset is less than the size of the mach header in %@");
  // With __LINKEDIT at 1000, the signature command at 1200, dataoff 50000 and datasize 9000, a
  // 64-bit slice skips 1032 to 1039, 1048 to 1055, 1212 to 1215 and 50000 to 58999. Only the
  // signature's size field is skipped in its command; dataoff is still hashed, so moving the
  // signature changes the digest.
  std::vector<SkipRange> ranges = {
      {l.linkeditVMSizeAt, l.linkeditFieldWidth},
      {l.linkeditFileSizeAt, l.linkeditFieldWidth},
      {l.codeSignatureAt + kMachOCodeSignatureDataSizeOffset, 4},
      {l.dataoff, l.datasize},
  };
  // Overlapping ranges would let the digest skip bytes it never looked at, so
  // that unrelated files could share a digest: refuse them.
  uint64_t previousEnd = 0;
  for (const SkipRange& r : ranges) {
    // Ranges may touch but not overlap. In the example above a dataoff of 1214 would fail, because
    // the size field ends at 1216.
    if (r.start < previousEnd) {
      TNSetError(error, _CreateAndLogError(kHashSliceFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode,
                                           nullptr, nullptr, "Skipped range at offset %llu overlaps the one before it in %@",
                                           static_cast<unsigned long long>(r.start), path));
      return std::nullopt;
    }
    // The sum is taken in 64 bits, so dataoff plus datasize, both 32-bit values, cannot overflow.
    previousEnd = r.start + r.length;
  }
  return ranges;
}
}  // namespace

// Opens nothing: a missing or unreadable file is noticed only in performHashWithError.
std::shared_ptr<TNSignatureAgnosticHasher> TNSignatureAgnosticHasher::initWithExecutable(
    const URL& url, std::optional<std::string> sectionName) {
  return std::make_shared<TNSignatureAgnosticHasher>(url, std::move(sectionName));
}

TNSignatureAgnosticHasher::TNSignatureAgnosticHasher(URL url, std::optional<std::string> sectionName)
    : url_(std::move(url)), sectionName_(std::move(sectionName)) {}

TNSignatureAgnosticHasher::~TNSignatureAgnosticHasher() {
  // performHashWithError sets fd_ to -1 after closing it, so a finished run is not closed a second
  // time here.
  if (fd_ >= 0) close(fd_);
}

// The type takes the upper 32 bits and the subtype the lower. The subtype must pass through
// uint32_t: 0x80000002 is negative as int32_t and would otherwise spread ones over the type. With
// type 0x0100000C the key is 0x0100000C80000002.
uint64_t TNSignatureAgnosticHasher::packedNumberForCPUType(int32_t cputype, int32_t subtype) {
  return (uint64_t{static_cast<uint32_t>(cputype)} << 32) | static_cast<uint32_t>(subtype);
}

// The reverse of packedNumberForCPUType; either output may be null when the caller does not want
// it.
void TNSignatureAgnosticHasher::unpackPackedCpuTypeAndSubType(uint64_t packed, int32_t* cputype, int32_t* subtype) {
  if (cputype) *cputype = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
  if (subtype) *subtype = static_cast<int32_t>(static_cast<uint32_t>(packed));
}

// Two kinds of failure meet here: the walk itself can fail, or the block can reject a slice. In
// the second case iterate_macho_slices still returns true, so sliceError has to be looked at
// separately.
bool TNSignatureAgnosticHasher::performHashWithError(TNErrorRef* error) {
  const std::string& path = url_.path();
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    // Saved at once, because the calls that build the error may change errno.
    int err = errno;
    TNErrorRef posix = TNError::posix(err, TNFormat("Failed to open %s: %s", path.c_str(), strerror(err)));
    TNSetError(error, _CreateAndLogError(kPerformFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, posix,
                                         nullptr, "Failed to open executable for reading at %@ : %s", path,
                                         strerror(err)));
    return false;
  }

  TNSliceHashes collected;
  uint32_t hashedSlices = 0;
  TNErrorRef sliceError;
  countOfSlicesWithNamedSection_ = 0;  // a second run counts afresh
  auto perSlice = [&](const MachOFatArch* arch, std::span<const uint8_t> buffer) -> int {
    auto fail = [&](TNErrorRef e) {
      // The walk knows no errors from its callback, so the error is kept outside it and 0 ends the
      // walk.
      sliceError = std::move(e);
      return 0;
    };
    // The walk hands over at least a 32-bit header; anything less is not one.
    const uint32_t filetype = buffer.size() >= kMachOHeaderSize32 ? MachOLoad32(buffer.data() + 12) : 0;
    // The field is read without swapping, so a slice in the other byte order shows 0x02000000
    // where 2 is expected and is refused here already.
    if (filetype != kMachOFileTypeExecute)
      return fail(_CreateAndLogError(kSliceBlockFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                     nullptr, "Mach header specified unknown filetype %u", filetype));
    const int32_t headerType = static_cast<int32_t>(MachOLoad32(buffer.data() + 4));
    const int32_t headerSubtype = static_cast<int32_t>(MachOLoad32(buffer.data() + 8));
    uint64_t offset = 0;
    uint64_t size = 0;
    // A thin file has no fat entry to give its bounds, so the slice starts at zero and is as long
    // as the file.
    if (!arch) {
      struct stat st {};
      if (fstat(fd_, &st) != 0) {
        int err = errno;
        TNErrorRef posix = TNError::posix(err, TNFormat("fstat of %@ failed: %s", path, strerror(err)));
        return fail(_CreateAndLogError(kSliceBlockFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, posix,
                                       nullptr, "Could not determine size of %@ : %s", path, strerror(err)));
      }
      size = static_cast<uint64_t>(st.st_size);
    } else {
      // The result is keyed by the types in the Mach-O header. Requiring the fat entry to agree
      // makes the same key valid for a lookup by fat entry.
      if (arch->cputype != headerType)
        return fail(_CreateAndLogError(kSliceBlockFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                       nullptr, "Mismatched cputype between fat_arch and mach_header: fa: %d, mh: %d",
                                       arch->cputype, headerType));
      if (arch->cpusubtype != headerSubtype)
        return fail(_CreateAndLogError(kSliceBlockFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                       nullptr, "Mismatched cpusubtype between fat_arch and mach_header: fa: %d, mh: %d",
                                       arch->cpusubtype, headerSubtype));
      offset = arch->offset;
      size = arch->size;
    }
    uint64_t key = 0;
    TNErrorRef hashError;
    std::optional<PlistData> digest = _hashSliceAtOffset(offset, size, buffer, &key, &hashError);
    if (!digest) return fail(hashError);
    // Two slices with the same type and subtype would compete for one key, and neither digest
    // could stand for both, so the file is refused.
    if (collected.count(key))
      return fail(_CreateAndLogError(kSliceBlockFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                     nullptr, "Already have an entry in hashes dictionary for key %@", key));
    collected.emplace(key, std::move(*digest));
    ++hashedSlices;
    return 1;
  };

  bool iterated = iterate_macho_slices(fd_, path.c_str(), perSlice);
  // Closed before any result is looked at, so all the returns below leave no descriptor open.
  close(fd_);
  fd_ = -1;
  // On this path hashes_ and hasNamedSection_ keep their values from before the call.
  if (!iterated) {
    TNSetError(error, _CreateAndLogError(kPerformFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                         nullptr, "Could not iterate slices in macho %@", path));
    return false;
  }
  // Stored before sliceError is checked, so after a rejected slice hashes_ holds the digests of
  // the slices before it. The return value alone tells whether the set is complete.
  hashes_ = std::move(collected);
  // True only when every hashed slice has the section: one out of two gives false. With no slice
  // hashed, 0 equals 0 and the result is true.
  hasNamedSection_ = countOfSlicesWithNamedSection_ == hashedSlices;
  if (sliceError) {
    TNSetError(error, sliceError);
    return false;
  }
  return true;
}

namespace {
// Streams count bytes from the descriptor's current position into the digest.
bool digestBytes(int fd, EVP_MD_CTX* ctx, std::vector<uint8_t>& buffer, uint64_t count, const std::string& path,
                 TNErrorRef* error) {
  while (count > 0) {
    // Large ranges are read in pieces: 40000 bytes take reads of 16384, 16384 and 7232. want never
    // exceeds count, so the subtraction below cannot wrap.
    const size_t want = count < buffer.size() ? static_cast<size_t>(count) : buffer.size();
    ssize_t got;
    do {
      got = read(fd, buffer.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      int err = errno;
      TNErrorRef posix = TNError::posix(err, TNFormat("Failed to read %zu bytes : %s", want, strerror(err)));
      TNSetError(error, _CreateAndLogError(kHashSliceFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode,
                                           posix, nullptr, "Failed to read file at %@: %s", path, strerror(err)));
      return false;
    }
    // A short read ends the hash with an error and is not continued; at end of file got is 0 and
    // stops here too, so the loop cannot spin.
    if (static_cast<size_t>(got) != want) {
      TNSetError(error, _CreateAndLogError(kHashSliceFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode,
                                           nullptr, nullptr, "Expected to read %zu bytes but got %ld bytes when reading %@",
                                           want, static_cast<long>(got), path));
      return false;
    }
    EVP_DigestUpdate(ctx, buffer.data(), want);
    count -= want;
  }
  return true;
}
}  // namespace

// Takes the structure from buffer but the hashed bytes from fd_, which must be open. The key is
// written before the commands are checked, so it may be set even when no digest is returned.
std::optional<PlistData> TNSignatureAgnosticHasher::_hashSliceAtOffset(uint64_t offset, uint64_t size,
                                                                       std::span<const uint8_t> buffer,
                                                                       uint64_t* dictionaryKey, TNErrorRef* error) {
  const std::string& path = url_.path();
  auto fail = [&](int line, TNErrorRef underlying, const char* format, auto&&... args) -> std::optional<PlistData> {
    TNSetError(error, _CreateAndLogError(kHashSliceFunction, line, TNInstallerErrorDomain, kHashFailedCode, underlying,
                                         nullptr, format, args...));
    return std::nullopt;
  };

  // A buffer too short for a magic counts as magic 0 and is refused below as invalid.
  const uint32_t magic = buffer.size() >= 4 ? MachOLoad32(buffer.data()) : 0;
  size_t header;
  if (magic == kMachOMagic32) header = kMachOHeaderSize32;
  else if (magic == kMachOMagic64) header = kMachOHeaderSize64;
  else if (magic == kMachOMagic32Swapped || magic == kMachOMagic64Swapped)
    return fail(__LINE__, nullptr, "Header magic indicates non-native-endian slice; that's not allowed.");
  else
    return fail(__LINE__, nullptr, "Invalid mach_header.magic in %@ : 0x%08x", path, magic);
  // Must come before the header fields are read, as the last of them ends at byte 24.
  if (buffer.size() < header) return fail(__LINE__, nullptr, "Invalid mach_header.magic in %@ : 0x%08x", path, magic);

  const int32_t cputype = static_cast<int32_t>(MachOLoad32(buffer.data() + 4));
  const int32_t cpusubtype = static_cast<int32_t>(MachOLoad32(buffer.data() + 8));
  if (dictionaryKey) *dictionaryKey = packedNumberForCPUType(cputype, cpusubtype);

  // ncmds needs no limit of its own: scanLoadCommands checks every command against the area and
  // stops at the first that does not fit.
  const uint32_t ncmds = MachOLoad32(buffer.data() + 16);
  const uint32_t sizeofcmds = MachOLoad32(buffer.data() + 20);
  // The buffer may come from anywhere: its commands must be in it.
  if (sizeofcmds > kMaxSizeOfCommands || header + uint64_t{sizeofcmds} > buffer.size())
    return fail(__LINE__, nullptr, "Invalid mach_header.sizeofcmds in %@", path);

  SigningLayout layout;
  if (!scanLoadCommands(buffer, header, ncmds, sizeofcmds, sectionName_, path, &layout, error)) return std::nullopt;
  std::optional<std::vector<SkipRange>> ranges = skipRanges(layout, sizeofcmds, path, error);
  if (!ranges) return std::nullopt;

  // The range test comes first, so an offset that off_t cannot hold never reaches lseek. errno is
  // then meaningless, which is why EINVAL is used below.
  if (offset > static_cast<uint64_t>(INT64_MAX) || lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int err = offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
    TNErrorRef posix = TNError::posix(err, TNFormat("lseek to %lld failed: %s", static_cast<long long>(offset), strerror(err)));
    return fail(__LINE__, posix, "Failed to seek to %lld in %@ : %s", static_cast<long long>(offset), path, strerror(err));
  }
  std::vector<uint8_t> readBuffer;
  try {
    readBuffer.resize(kReadBufferSize);
  } catch (const std::bad_alloc&) {
    TNErrorRef posix = TNError::posix(
        ENOMEM, TNFormat("Failed to allocate %lld bytes : %s", static_cast<long long>(kReadBufferSize), strerror(ENOMEM)));
    return fail(__LINE__, posix, "Failed to allocate hash read buffer: %s", strerror(ENOMEM));
  }
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    TNErrorRef posix = TNError::posix(ENOMEM, TNFormat("Failed to allocate %lld bytes : %s",
                                                       static_cast<long long>(sizeof(EVP_MD_CTX*)), strerror(ENOMEM)));
    return fail(__LINE__, posix, "Failed to allocate hash read buffer: %s", strerror(ENOMEM));
  }

  // The offset within the slice of the next byte to read. The descriptor always stands at offset +
  // position, and each step below must keep the two together.
  uint64_t position = 0;
  for (const SkipRange& range : *ranges) {
    // skipRanges has ruled out overlaps, so start is never less than position and the subtraction
    // cannot wrap. Equality means the ranges touch, with nothing to hash between them.
    if (range.start > position) {
      if (!digestBytes(fd_, ctx.get(), readBuffer, range.start - position, path, error)) return std::nullopt;
    }
    // digestBytes stopped exactly at the start of the range, so a relative seek by its length
    // lands just behind it.
    if (lseek(fd_, static_cast<off_t>(range.length), SEEK_CUR) < 0) {
      int err = errno;
      TNErrorRef posix = TNError::posix(err, TNFormat("lseek to %lld from current offset failed: %s",
                                                      static_cast<long long>(range.length), strerror(err)));
      return fail(__LINE__, posix, "Failed to seek to %lld from current offset in %@ : %s",
                  static_cast<long long>(range.length), path, strerror(err));
    }
    position = range.start + range.length;
  }
  // Seeking past the end of a file succeeds, so a signature that runs beyond the slice is caught
  // only here. In a slice of 60000 bytes an end at 59000 leaves 1000 to hash; an end at 61000
  // would make size - position wrap to a huge count.
  if (position > size)
    return fail(__LINE__, nullptr, "Hashed more (%lld) than slice length %llu in %@", static_cast<long long>(position),
                static_cast<unsigned long long>(size), path);
  if (!digestBytes(fd_, ctx.get(), readBuffer, size - position, path, error)) return std::nullopt;

  // Sized for the longest digest the library can write, then cut to the length it reports, 20
  // bytes for SHA-1.
  PlistData digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  digest.resize(length);
  // Counted only once the digest is finished, so that performHashWithError can compare the number
  // with the slices it hashed.
  if (layout.foundSection) ++countOfSlicesWithNamedSection_;
  return digest;
}
