// The signature-agnostic hasher: finds the ranges that signing rewrites from
// the load commands, then streams each slice through SHA-1 around them. The
// slices of a fat file are digested on parallel threads and taken in file
// order, so that the answer is the one of a walk that digests them one by one.
#include "library/macho/TNSignatureAgnosticHasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "library/base/TNErrors.h"
#include "library/base/TNWorkerThreads.h"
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

namespace {
// One slice, checked and ready to digest: where it lies, its key and the
// ranges its digest leaves out.
struct SlicePlan {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t key = 0;
  std::vector<SkipRange> ranges;
  bool foundSection = false;
};

struct SliceOutcome {
  std::optional<PlistData> digest;
  TNErrorRef error;
};

// Checks the slice's header and load commands and finds the ranges to leave
// out; *dictionaryKey is set as soon as the header is recognised.
std::optional<SlicePlan> planSlice(uint64_t offset, uint64_t size, std::span<const uint8_t> buffer,
                                   const std::optional<std::string>& sectionName, const std::string& path,
                                   uint64_t* dictionaryKey, TNErrorRef* error) {
  auto fail = [&](int line, const char* format, auto&&... args) -> std::optional<SlicePlan> {
    TNSetError(error, _CreateAndLogError(kHashSliceFunction, line, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                         nullptr, format, args...));
    return std::nullopt;
  };
  const uint32_t magic = buffer.size() >= 4 ? MachOLoad32(buffer.data()) : 0;
  size_t header;
  if (magic == kMachOMagic32) header = kMachOHeaderSize32;
  else if (magic == kMachOMagic64) header = kMachOHeaderSize64;
  else if (magic == kMachOMagic32Swapped || magic == kMachOMagic64Swapped)
    return fail(__LINE__, "Header magic indicates non-native-endian slice; that's not allowed.");
  else
    return fail(__LINE__, "Invalid mach_header.magic in %@ : 0x%08x", path, magic);
  if (buffer.size() < header) return fail(__LINE__, "Invalid mach_header.magic in %@ : 0x%08x", path, magic);

  SlicePlan plan;
  plan.offset = offset;
  plan.size = size;
  const int32_t cputype = static_cast<int32_t>(MachOLoad32(buffer.data() + 4));
  const int32_t cpusubtype = static_cast<int32_t>(MachOLoad32(buffer.data() + 8));
  plan.key = TNSignatureAgnosticHasher::packedNumberForCPUType(cputype, cpusubtype);
  if (dictionaryKey) *dictionaryKey = plan.key;

  const uint32_t ncmds = MachOLoad32(buffer.data() + 16);
  const uint32_t sizeofcmds = MachOLoad32(buffer.data() + 20);
  // The buffer may come from anywhere: its commands must be in it.
  if (sizeofcmds > kMaxSizeOfCommands || header + uint64_t{sizeofcmds} > buffer.size())
    return fail(__LINE__, "Invalid mach_header.sizeofcmds in %@", path);

  SigningLayout layout;
  if (!scanLoadCommands(buffer, header, ncmds, sizeofcmds, sectionName, path, &layout, error)) return std::nullopt;
  std::optional<std::vector<SkipRange>> ranges = skipRanges(layout, sizeofcmds, path, error);
  if (!ranges) return std::nullopt;
  plan.ranges = std::move(*ranges);
  plan.foundSection = layout.foundSection;
  return plan;
}

// The bytes [*at, *at + count) of the file into the digest, with reads of at
// most the buffer's size that must all come back whole; *at moves past them.
bool digestBytes(int fd, uint64_t* at, EVP_MD_CTX* ctx, std::vector<uint8_t>& buffer, uint64_t count,
                 const std::string& path, TNErrorRef* error) {
  while (count > 0) {
    const size_t want = count < buffer.size() ? static_cast<size_t>(count) : buffer.size();
    ssize_t got;
    do {
      got = pread(fd, buffer.data(), want, static_cast<off_t>(*at));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      int err = errno;
      TNErrorRef posix = TNError::posix(err, TNFormat("Failed to read %zu bytes : %s", want, strerror(err)));
      TNSetError(error, _CreateAndLogError(kHashSliceFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode,
                                           posix, nullptr, "Failed to read file at %@: %s", path, strerror(err)));
      return false;
    }
    if (static_cast<size_t>(got) != want) {
      TNSetError(error, _CreateAndLogError(kHashSliceFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode,
                                           nullptr, nullptr, "Expected to read %zu bytes but got %ld bytes when reading %@",
                                           want, static_cast<long>(got), path));
      return false;
    }
    EVP_DigestUpdate(ctx, buffer.data(), want);
    *at += want;
    count -= want;
  }
  return true;
}

// Streams the slice through SHA-1 around its skipped ranges. The reads are
// positional, so that several slices can be digested at once from one
// descriptor; `at` stands where the descriptor's own offset would be after
// each seek and read, and a seek fails where the system's would.
std::optional<PlistData> digestSlice(int fd, const SlicePlan& plan, const std::string& path, TNErrorRef* error) {
  auto fail = [&](int line, TNErrorRef underlying, const char* format, auto&&... args) -> std::optional<PlistData> {
    TNSetError(error, _CreateAndLogError(kHashSliceFunction, line, TNInstallerErrorDomain, kHashFailedCode, underlying,
                                         nullptr, format, args...));
    return std::nullopt;
  };
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  if (plan.offset > kMaxOffset) {
    TNErrorRef posix = TNError::posix(
        EINVAL, TNFormat("lseek to %lld failed: %s", static_cast<long long>(plan.offset), strerror(EINVAL)));
    return fail(__LINE__, posix, "Failed to seek to %lld in %@ : %s", static_cast<long long>(plan.offset), path,
                strerror(EINVAL));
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

  uint64_t at = plan.offset;
  uint64_t position = 0;
  for (const SkipRange& range : plan.ranges) {
    if (range.start > position) {
      if (!digestBytes(fd, &at, ctx.get(), readBuffer, range.start - position, path, error)) return std::nullopt;
    }
    if (range.length > kMaxOffset - at) {
      TNErrorRef posix = TNError::posix(EINVAL, TNFormat("lseek to %lld from current offset failed: %s",
                                                         static_cast<long long>(range.length), strerror(EINVAL)));
      return fail(__LINE__, posix, "Failed to seek to %lld from current offset in %@ : %s",
                  static_cast<long long>(range.length), path, strerror(EINVAL));
    }
    at += range.length;
    position = range.start + range.length;
  }
  if (position > plan.size)
    return fail(__LINE__, nullptr, "Hashed more (%lld) than slice length %llu in %@", static_cast<long long>(position),
                static_cast<unsigned long long>(plan.size), path);
  if (!digestBytes(fd, &at, ctx.get(), readBuffer, plan.size - position, path, error)) return std::nullopt;

  PlistData digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  digest.resize(length);
  return digest;
}

// Whether digestSlice would run to its end in a file of fileSize bytes: every
// read whole and every seek allowed. Only such slices are digested ahead of
// the walk; the others fail, or the file has changed, and are digested in turn.
bool sliceFitsFile(const SlicePlan& plan, uint64_t fileSize) {
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  auto readFits = [fileSize](uint64_t at, uint64_t count) { return at <= fileSize && count <= fileSize - at; };
  if (plan.offset > kMaxOffset) return false;
  uint64_t at = plan.offset;
  uint64_t position = 0;
  for (const SkipRange& range : plan.ranges) {
    if (range.start > position) {
      if (!readFits(at, range.start - position)) return false;
      at += range.start - position;
    }
    if (range.length > kMaxOffset - at) return false;
    at += range.length;
    position = range.start + range.length;
  }
  if (position > plan.size) return false;
  return position == plan.size || readFits(at, plan.size - position);
}

// Digests the slices, one thread each up to the CPUs available (the caller's
// thread among them); a thread the system refuses leaves its slices to the others.
std::vector<SliceOutcome> digestSlices(int fd, const std::vector<SlicePlan>& plans, const std::string& path) {
  std::vector<SliceOutcome> outcomes(plans.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < plans.size(); i = next.fetch_add(1))
      outcomes[i].digest = digestSlice(fd, plans[i], path, &outcomes[i].error);
  };
  const size_t workers = std::min<size_t>(plans.size(), TNAvailableCPUCount());
  std::vector<std::thread> threads(workers > 1 ? workers - 1 : 0);
  size_t started = 0;
  while (started < threads.size() && TNStartWorkerThread(&threads[started], work)) ++started;
  work();
  for (size_t i = 0; i < started; ++i) threads[i].join();
  return outcomes;
}
}  // namespace

bool TNSignatureAgnosticHasher::performHashWithError(TNErrorRef* error) {
  const std::string& path = url_.path();
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    int err = errno;
    TNErrorRef posix = TNError::posix(err, TNFormat("Failed to open %s: %s", path.c_str(), strerror(err)));
    TNSetError(error, _CreateAndLogError(kPerformFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, posix,
                                         nullptr, "Failed to open executable for reading at %@ : %s", path,
                                         strerror(err)));
    return false;
  }
  // A fat slice that the file holds whole waits, to be digested with the
  // others at once; without the file's size every slice is digested in turn.
  std::optional<uint64_t> fileSize;
  if (struct stat st {}; fstat(fd_, &st) == 0 && st.st_size >= 0) fileSize = static_cast<uint64_t>(st.st_size);

  TNSliceHashes collected;
  uint32_t hashedSlices = 0;
  TNErrorRef sliceError;
  countOfSlicesWithNamedSection_ = 0;  // a second run counts afresh
  std::vector<SlicePlan> waiting;
  std::set<uint64_t> waitingKeys;
  // Digests the waiting slices and takes them in file order, up to the first
  // that fails: the slices before it count, the ones after it do not.
  auto digestWaiting = [&]() -> bool {
    std::vector<SliceOutcome> outcomes = digestSlices(fd_, waiting, path);
    bool ok = true;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (!outcomes[i].digest) {
        sliceError = std::move(outcomes[i].error);
        ok = false;
        break;
      }
      collected.emplace(waiting[i].key, std::move(*outcomes[i].digest));
      ++hashedSlices;
      if (waiting[i].foundSection) ++countOfSlicesWithNamedSection_;
    }
    waiting.clear();
    waitingKeys.clear();
    return ok;
  };
  auto perSlice = [&](const MachOFatArch* arch, std::span<const uint8_t> buffer) -> int {
    auto fail = [&](TNErrorRef e) {
      sliceError = std::move(e);
      return 0;
    };
    auto duplicate = [&](uint64_t key) {
      return fail(_CreateAndLogError(kSliceBlockFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                     nullptr, "Already have an entry in hashes dictionary for key %@", key));
    };
    // The walk hands over at least a 32-bit header; anything less is not one.
    const uint32_t filetype = buffer.size() >= kMachOHeaderSize32 ? MachOLoad32(buffer.data() + 12) : 0;
    if (filetype != kMachOFileTypeExecute)
      return fail(_CreateAndLogError(kSliceBlockFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                     nullptr, "Mach header specified unknown filetype %u", filetype));
    const int32_t headerType = static_cast<int32_t>(MachOLoad32(buffer.data() + 4));
    const int32_t headerSubtype = static_cast<int32_t>(MachOLoad32(buffer.data() + 8));
    uint64_t offset = 0;
    uint64_t size = 0;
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
    std::optional<PlistData> digest;
    if (arch && fileSize) {
      std::optional<SlicePlan> plan = planSlice(offset, size, buffer, sectionName_, path, &key, &hashError);
      if (!plan) return fail(hashError);
      if (sliceFitsFile(*plan, *fileSize)) {
        if (collected.count(key) || waitingKeys.count(key)) return duplicate(key);
        waitingKeys.insert(key);
        waiting.push_back(std::move(*plan));
        return 1;
      }
      // This slice's digest is bound to fail (or the file has changed): the
      // slices before it come first, then this one on its own.
      if (!digestWaiting()) return 0;
      digest = digestSlice(fd_, *plan, path, &hashError);
      if (digest && plan->foundSection) ++countOfSlicesWithNamedSection_;
    } else {
      digest = _hashSliceAtOffset(offset, size, buffer, &key, &hashError);
    }
    if (!digest) return fail(hashError);
    if (collected.count(key)) return duplicate(key);
    collected.emplace(key, std::move(*digest));
    ++hashedSlices;
    return 1;
  };

  bool iterated = iterate_macho_slices(fd_, path.c_str(), perSlice);
  // The waiting slices lie before whatever stopped the walk: a failure among
  // them is the one that counts.
  bool waitingDigested = digestWaiting();
  close(fd_);
  fd_ = -1;
  if (!iterated && waitingDigested) {
    TNSetError(error, _CreateAndLogError(kPerformFunction, __LINE__, TNInstallerErrorDomain, kHashFailedCode, nullptr,
                                         nullptr, "Could not iterate slices in macho %@", path));
    return false;
  }
  hashes_ = std::move(collected);
  hasNamedSection_ = countOfSlicesWithNamedSection_ == hashedSlices;
  if (sliceError) {
    TNSetError(error, sliceError);
    return false;
  }
  return true;
}

std::optional<PlistData> TNSignatureAgnosticHasher::_hashSliceAtOffset(uint64_t offset, uint64_t size,
                                                                       std::span<const uint8_t> buffer,
                                                                       uint64_t* dictionaryKey, TNErrorRef* error) {
  std::optional<SlicePlan> plan = planSlice(offset, size, buffer, sectionName_, url_.path(), dictionaryKey, error);
  if (!plan) return std::nullopt;
  std::optional<PlistData> digest = digestSlice(fd_, *plan, url_.path(), error);
  if (digest && plan->foundSection) ++countOfSlicesWithNamedSection_;
  return digest;
}
