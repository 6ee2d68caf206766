// Reads just enough of an executable's header to ask the architecture
// services for its best slice on this device.
#include "library/macho/TNArchitecture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "library/base/TNErrors.h"
#include "platform/arch/Arch.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/log/Syslane.h"

namespace {
// Decides whether the host can run an executable by reading its first four bytes as a magic number
// and handing the descriptor to the fat, 32-bit or 64-bit check. Each check reads its header again
// from offset zero through the shared file position, so the rewind must come first. Both fat and
// thin files are decided by ArchFindBestFatArch, a thin file being presented as a list of one
// entry. Failures leave through two helpers that fill the caller's error and return false, one for
// input and I/O trouble, one for a refused architecture.
constexpr const char* kFunction = "TNMachOFileMatchesMyArchitecture";
constexpr int64_t kInternalCode = 4;
constexpr int64_t kIncorrectArchitectureCode = 15;

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been given
  // to another file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly count bytes; false with errno set (EIO for an early end of file).
bool readExactly(int fd, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, static_cast<uint8_t*>(buffer) + done, count - done);
    // An interrupted read delivered nothing, so the loop retries with done unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // read does not set errno at end of file, and the callers build their message from errno.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

template <typename... Args>
bool failInternal(TNErrorRef* error, int line, int err, const char* format, Args&&... args) {
  // An err of zero means the failure has no system cause, so no underlying error is attached.
  TNErrorRef posix = err ? TNError::posix(err, strerror(err)) : nullptr;
  // The line number comes from the caller, so the log points at the check that failed and not at
  // this helper.
  TNSetError(error, _CreateAndLogError(kFunction, line, TNInstallerErrorDomain, kInternalCode, posix, nullptr, format,
                                       std::forward<Args>(args)...));
  return false;
}

template <typename... Args>
bool failArchitecture(TNErrorRef* error, int line, const char* format, Args&&... args) {
  PlistDictionary legacy = TNLegacyInfo("IncorrectArchitecture");
  TNSetError(error, _CreateAndLogError(kFunction, line, TNInstallerErrorDomain, kIncorrectArchitectureCode, nullptr,
                                       &legacy, format, std::forward<Args>(args)...));
  return false;
}

bool thirtyTwoBitAppsAllowed() { return SentiqGetBoolAnswer(kTNThirtyTwoBitAppsAllowedProperty); }

bool checkFat(int fd, const char* path, uint64_t fileSize, const ArchHostInfo& host, TNErrorRef* error) {
  MachOFatHeader header{};
  if (!readExactly(fd, &header, sizeof header))
    return failInternal(error, __LINE__, errno, "Failed to read fat header from input file %s: %s", path, strerror(errno));
  ArchSwapFatHeader(&header);
  // Widened before multiplying: 300,000,000 entries of 20 bytes make 6,000,000,000, which would
  // wrap in 32 bits. The comparison below then limits the allocation to what the file can hold;
  // two entries need 8 + 40 = 48 bytes.
  const uint64_t archsSize = uint64_t{header.nfat_arch} * kMachOFatArchSize;
  if (kMachOFatHeaderSize + archsSize > fileSize) return failInternal(error, __LINE__, 0, "Malformed fat file: %s", path);

  std::vector<MachOFatArch> archs;
  try {
    archs.resize(header.nfat_arch);
  } catch (const std::bad_alloc&) {
    return failInternal(error, __LINE__, ENOMEM, "Failed to allocate memory for fat arch(s): %s", strerror(ENOMEM));
  }
  // An entry count of zero reads nothing and succeeds, leaving ArchFindBestFatArch to choose from
  // an empty list.
  if (!readExactly(fd, archs.data(), archsSize))
    return failInternal(error, __LINE__, errno, "Failed to read fat arch(s) from input file %s: %s", path,
                        strerror(errno));
  // Fat tables are stored big-endian, so the CPU fields cannot be compared with the host's until
  // they are converted.
  ArchFatArchsToHost(archs.data(), header.nfat_arch);

  const MachOFatArch* best = ArchFindBestFatArch(host.cputype, host.cpusubtype, archs.data(), header.nfat_arch);
  if (!best) return failArchitecture(error, __LINE__, "Failed to find matching arch for FAT input file %s", path);
  TNLog(kSyslaneLevelDebug, kFunction, "FAT matching_arch cpu_type: 0x%x cpu_subtype: 0x%x", best->cputype,
        best->cpusubtype);
  // Only the chosen entry is tested, so a 32-bit slice beside a better 64-bit one does no harm.
  // The device property is asked for only when the 64-bit flag is missing.
  if ((best->cputype & kMachOCPUArch64Bit) == 0 && !thirtyTwoBitAppsAllowed())
    return failArchitecture(error, __LINE__,
                            "The best architecture for this device is 32-bit, but 32-bit apps are not allowed on this "
                            "platform.");
  return true;
}

// The selection over a thin file's one entry.
bool selectThin(int32_t cputype, int32_t cpusubtype, const ArchHostInfo& host, const char* path, const char* failure,
                const char* found, TNErrorRef* error) {
  MachOFatArch entry{cputype, cpusubtype, 0, 0, 0};
  const MachOFatArch* best = ArchFindBestFatArch(host.cputype, host.cpusubtype, &entry, 1);
  // failure is a format with one %s for the path; found, below, takes two integers, CPU type
  // first.
  if (!best) return failArchitecture(error, __LINE__, failure, path);
  TNLog(kSyslaneLevelDebug, kFunction, found, best->cputype, best->cpusubtype);
  return true;
}

bool checkThin32(int fd, const char* path, uint32_t magic, const ArchHostInfo& host, TNErrorRef* error) {
  // Asked before the header is read, so a device without 32-bit support reports a refused
  // architecture and not a read error.
  if (!thirtyTwoBitAppsAllowed())
    return failArchitecture(error, __LINE__,
                            "This app is 32-bit only, but 32-bit apps are not allowed on this platform.");
  MachOHeader header{};
  if (!readExactly(fd, &header, sizeof header))
    return failInternal(error, __LINE__, errno, "Failed to read mach header from input file %s: %s", path,
                        strerror(errno));
  // magic was taken from the same first bytes, and its swapped form tells that the other header
  // fields are in the opposite byte order too.
  if (magic == kMachOMagic32Swapped) ArchSwapMachHeader(&header);
  return selectThin(header.cputype, header.cpusubtype, host, path, "Failed to find matching arch for 32-bit Mach-O input file %s",
                    "32-bit thin matching_arch cpu_type: 0x%x cpu_subtype: 0x%x", error);
}

bool checkThin64(int fd, const char* path, uint32_t magic, const ArchHostInfo& host, TNErrorRef* error) {
  MachOHeader64 header{};
  if (!readExactly(fd, &header, sizeof header))
    return failInternal(error, __LINE__, errno, "Failed to read mach header from input file %s: %s", path,
                        strerror(errno));
  if (magic == kMachOMagic64Swapped) ArchSwapMachHeader64(&header);
  // A 32-bit ARMv8 host runs 64-bit ARM code under its 32-bit family type.
  if (host.cputype == kMachOCPUTypeARM && host.cpusubtype == kMachOCPUSubtypeARMV8)
    header.cputype = static_cast<int32_t>(static_cast<uint32_t>(header.cputype) & ~kMachOCPUArchMask);
  return selectThin(header.cputype, header.cpusubtype, host, path, "Failed to find matching arch for 64-bit Mach-O input file %s",
                    "64-bit thin matching_arch cpu_type: 0x%x cpu_subtype: 0x%x", error);
}
}  // namespace

bool TNMachOFileMatchesMyArchitecture(const char* path, TNErrorRef* error) {
  if (!path) return failInternal(error, __LINE__, 0, "input path is NULL");
  std::optional<ArchHostInfo> host = ArchGetHostArchInfo();
  if (!host) return failInternal(error, __LINE__, 0, "Error getting host arch info");

  // With O_NOFOLLOW a symbolic link as the last path component makes open fail, so the link's
  // target is never examined.
  FileDescriptor fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return failInternal(error, __LINE__, errno, "can't open input file %s: %s", path, strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0)
    return failInternal(error, __LINE__, errno, "Can't stat input file %s: %s", path, strerror(errno));
  // A size that is not positive counts as zero and so fails every size test below.
  const uint64_t fileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

  uint8_t magicBytes[4];
  if (!readExactly(fd.get(), magicBytes, sizeof magicBytes))
    return failInternal(error, __LINE__, errno, "Failed to read header for file %s: %s", path, strerror(errno));
  // The magic read moved the file position by four bytes; without this the checks would read their
  // headers from the wrong place.
  if (lseek(fd.get(), 0, SEEK_SET) != 0)
    return failInternal(error, __LINE__, errno, "can't seek input file %s: %s", path, strerror(errno));
  const uint32_t magic = MachOLoad32(magicBytes);

  if (fileSize >= kMachOFatHeaderSize && magic == kMachOFatMagicSwapped)
    return checkFat(fd.get(), path, fileSize, *host, error);
  // Sizes are tested from the smaller header up. A 64-bit magic in a 30-byte file passes this
  // test, since a 32-bit header takes 28 bytes, but fails the 32-byte test below and ends as an
  // unknown format.
  if (fileSize < kMachOHeaderSize32) return failArchitecture(error, __LINE__, "Unknown binary format for input file %s.", path);
  if (magic == kMachOMagic32 || magic == kMachOMagic32Swapped) return checkThin32(fd.get(), path, magic, *host, error);
  if (fileSize >= kMachOHeaderSize64 && (magic == kMachOMagic64 || magic == kMachOMagic64Swapped))
    return checkThin64(fd.get(), path, magic, *host, error);
  return failArchitecture(error, __LINE__, "Unknown binary format for input file %s.", path);
}
