// The archive copier: libarchive reads the zip archive, and every entry is
// written here, below a descriptor of the destination, with openat2(2)
// refusing any path that would leave it or pass through a link. Names and
// link targets are checked before anything is made; bounds are checked as
// data arrives, so a lying header cannot get past them.
#include "platform/kopra/Kopra.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/Format.h"
#include "platform/kopra/KopraContentHasher.h"
#include "platform/kopra/KopraMetadata.h"

// Unpacks one zip archive into a directory that the copy itself creates, checking names, link
// targets and sizes on the way. A copier holds handlers, limits and a borrowed operations table;
// each KopraCopierCopy call builds a fresh Extraction, whose run() opens both ends and passes the
// archive's headers to entry(). That checks the name and calls makeDirectory, writeFile or
// makeLink, which get a parent descriptor from parentDirectory and share one running byte count.
// Directory modes, times and attributes wait in a list until finishDirectories, because later
// entries may still write into those directories.
struct KopraFileOperations {
  KopraOpenFunction open = KopraDefaultOpen;
};

struct KopraCopier {
  const KopraFileOperations* operations = nullptr;
  KopraFileErrorHandler fileError = nullptr;
  KopraFatalErrorHandler fatalError = nullptr;
  KopraFatalFileErrorHandler fatalFileError = nullptr;
  KopraFileDigestHandler fileDigest = nullptr;
  void* context = nullptr;
  KopraLimits limits;
};

namespace {

std::atomic<bool> gFailCreation{false};

constexpr uint64_t kResolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr size_t kReadBlockBytes = 1 << 20;
// Written pages are handed to writeback and dropped per window of this size,
// for files of at least kDropPagesBytes: those make up the bulk of a large
// package. Smaller files are left to the kernel's own writeback, since
// forcing it per file costs more than the file itself.
constexpr off_t kCacheWindowBytes = 8 << 20;
constexpr off_t kDropPagesBytes = 1 << 20;
// Files declared at least this large are hashed on the hashing thread, while
// the copier goes on unpacking; smaller ones cost less to hash inline than
// to hand over.
constexpr int64_t kBackgroundHashBytes = 1 << 20;

// Opens path relative to directoryFD. openat2 rejects a nonzero mode without O_CREAT, so mode is
// passed on only when a file may be created. EAGAIN is retried like EINTR, because the kernel
// returns it when a concurrent rename keeps it from proving that a ".." stayed beneath the start.
// A link anywhere in the path, its last component included, gives ELOOP, and a path that leaves
// the start gives EXDEV; callers choose their message by these values.
int openBeneath(int directoryFD, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolveBeneath;
  int fd;
  do {
    fd = static_cast<int>(syscall(SYS_openat2, directoryFD, path, &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// Owns one descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  // The source gives up its descriptor, so it is closed once, by the new owner.
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// libarchive turns a name flagged as UTF-8 into the thread's character set
// and keeps no name at all when it cannot: in the "C" locale the daemon runs
// in, that is every name beyond ASCII. A copy reads its archive with a UTF-8
// character type of its own thread, the process's locale left alone; names
// that are not valid UTF-8 still come without one. Without the locale (a C
// library that lacks it) such names are refused as before.
class ThreadUTF8Locale {
 public:
  ThreadUTF8Locale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_) previous_ = uselocale(locale_);
  }
  ~ThreadUTF8Locale() {
    if (!locale_) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  ThreadUTF8Locale(const ThreadUTF8Locale&) = delete;
  ThreadUTF8Locale& operator=(const ThreadUTF8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// libarchive's error number for an unrecognised or malformed archive: EFTYPE
// where the C library has one, else EILSEQ, whose text ("Invalid or
// incomplete multibyte or wide character") says nothing true to a reader.
#ifdef EFTYPE
constexpr int kArchiveFormatError = EFTYPE;
#else
constexpr int kArchiveFormatError = EILSEQ;
#endif

// A malformed archive, or one libarchive gives no reason for, is reported as
// a bad message; a failed system call keeps its own error number.
int archiveErrorNumber(int err) { return err <= 0 || err == kArchiveFormatError ? EBADMSG : err; }

// A missing key counts as false, and so does a value that isNumber() does not accept.
bool optionIsTrue(const PlistDictionary& options, const char* key) {
  const PlistValue* value = options.find(key);
  return value && value->isNumber() && value->boolValue();
}

// The components of an entry name, "." and empty ones dropped.
std::vector<std::string> componentsOf(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop also runs with start equal to the size, so a trailing slash yields one more empty
  // part, which is dropped: "a//b/./c/" gives a, b and c. A ".." is kept, for the callers to
  // judge.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    if (i) path += '/';
    path += parts[i];
  }
  return path;
}

// Whether a link at depth (directories between the destination and the
// link) with this target resolves inside the destination whatever the other
// links of the tree are: some ".." first, no more than depth of them, then
// only names. A ".." after a name could climb back out through a link
// named there, so it is refused even when it looks harmless.
bool linkTargetStaysInside(const std::string& target, size_t depth) {
  // For a link a/l the depth is 1: "../b" passes, "../../b" fails with two steps up, and "b/../c"
  // fails for the ".." after a name. The count can be relied on because links are made only in
  // real directories, never through another link, so depth is the true distance from the
  // destination.
  if (target.empty() || target[0] == '/') return false;
  size_t ups = 0;
  bool sawName = false;
  for (const std::string& part : componentsOf(target)) {
    if (part == "..") {
      if (sawName) return false;
      ++ups;
    } else {
      sawName = true;
    }
  }
  return ups <= depth;
}

const char* kindName(mode_t type) {
  switch (type) {
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFIFO: return "FIFO";
    case AE_IFSOCK: return "socket";
    default: return "file of unknown type";
  }
}

// One run of KopraCopierCopy.
class Extraction {
 public:
  Extraction(KopraCopier& copier, std::string source, std::string destination, bool copyAttributes)
      : copier_(copier), source_(std::move(source)), destination_(std::move(destination)),
        copyAttributes_(copyAttributes), buffer_(kReadBlockBytes) {}
  ~Extraction() {
    if (archive_) archive_read_free(archive_);
  }

  int run();

 private:
  enum class Step { Done, SkipEntry, Stop };
  struct DeferredDirectory {
    std::string path;
    mode_t mode;
    struct timespec mtime;
    bool hasMtime;
    std::vector<KopraAttribute> attributes;
  };
  // A file written and hashed, for the digest handler.
  struct WrittenFile {
    std::string path;
    struct stat status {};
    KopraDigest sha256{};
    bool hashed = false;    // sha256 holds the digest of all its data (set by the hasher)
    bool complete = false;  // written whole, status taken
  };

  std::string displayPath(const std::string& relative) const { return destination_ + "/" + relative; }

  // The copy stops: the reason, then the item and error number.
  Step refuse(const std::string& path, int err, const std::string& message) {
    if (copier_.fatalError) copier_.fatalError(message.c_str(), copier_.context);
    if (copier_.fatalFileError) copier_.fatalFileError(path.c_str(), err, copier_.context);
    return Step::Stop;
  }
  Step archiveFailure(const char* what) {
    int err = archiveErrorNumber(archive_errno(archive_));
    const char* text = archive_error_string(archive_);
    return refuse(source_, err, TNFormat("%s %s: %s", what, source_.c_str(), text ? text : strerror(err)));
  }
  // A failed write; the callback decides.
  Step fileFailure(const std::string& relative, int err) {
    std::string path = displayPath(relative);
    int action = copier_.fileError ? copier_.fileError(path.c_str(), err, copier_.context) : kKopraActionQuit;
    if (action == kKopraActionContinue) return Step::Done;
    if (action == kKopraActionSkip) {
      skipped_.push_back(relative + "/");
      return Step::Done;
    }
    return Step::Stop;
  }

  // entry() passes a path without a trailing slash, which matches only below a skipped item.
  // finishDirectories adds the slash, so that the skipped directory itself matches as well.
  bool isSkipped(const std::string& path) const {
    for (const std::string& prefix : skipped_)
      if (path.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  Step notAZipArchive();
  Step countBytes(const std::string& relative, uint64_t bytes);
  Step entry(struct archive_entry* entry, bool headerWarned);
  // The directory that holds parts[0..count), made as needed; -1 when the
  // step did not give one (step says why).
  int parentDirectory(const std::vector<std::string>& parts, size_t count, Step* step);
  Step makeDirectory(const std::vector<std::string>& parts, const std::string& path, struct archive_entry* entry);
  Step writeFile(const std::vector<std::string>& parts, const std::string& path, struct archive_entry* entry);
  Step makeLink(const std::vector<std::string>& parts, const std::string& path, struct archive_entry* entry);
  // Writes the entry's data; *written (when hashing) gets its digest.
  Step writeData(int fd, const std::string& path, struct archive_entry* entry, WrittenFile* written);
  // One block of data at offset end; the Step of a failed write.
  Step writeBlock(int fd, const std::string& path, const char* bytes, size_t length, off_t* end);
  void reportDigests();
  Step setAttributes(int fd, const std::string& path, const std::vector<KopraAttribute>& attributes);
  Step attributesOf(struct archive_entry* entry, const std::string& path, std::vector<KopraAttribute>* attributes);
  Step finishDirectories();

  KopraCopier& copier_;
  const std::string source_;
  const std::string destination_;
  const bool copyAttributes_;
  std::vector<char> buffer_;
  Descriptor sourceFD_;
  struct archive* archive_ = nullptr;
  Descriptor root_;
  uint64_t archiveBytes_ = 0;
  uint64_t unpackedBytes_ = 0;
  uint64_t entryCount_ = 0;
  std::unordered_set<std::string> names_;
  std::vector<std::string> skipped_;
  std::vector<DeferredDirectory> directories_;
  std::string cachedParentPath_;
  Descriptor cachedParent_;
  // Before the hasher, which writes into them until it stops.
  std::deque<WrittenFile> written_;
  std::unique_ptr<KopraBackgroundHasher> hasher_;
  bool hasherFailed_ = false;
};

int Extraction::run() {
  // A member, so that it closes only after the reader that uses it is freed.
  sourceFD_.reset(open(source_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!sourceFD_.valid()) {
    int err = errno;
    refuse(source_, err, TNFormat("Cannot open the archive %s: %s", source_.c_str(), strerror(err)));
    return -1;
  }
  struct stat st {};
  if (fstat(sourceFD_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    refuse(source_, err, TNFormat("The archive %s is not a regular file", source_.c_str()));
    return -1;
  }
  archiveBytes_ = static_cast<uint64_t>(st.st_size);
  (void)posix_fadvise(sourceFD_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only

  if (mkdir(destination_.c_str(), 0755) != 0) {
    int err = errno;
    refuse(destination_, err, TNFormat("Cannot create the destination %s: %s", destination_.c_str(), strerror(err)));
    return -1;
  }
  root_.reset(open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_.valid()) {
    int err = errno;
    refuse(destination_, err, TNFormat("Cannot open the destination %s: %s", destination_.c_str(), strerror(err)));
    return -1;
  }

  ThreadUTF8Locale utf8;  // for the whole read: libarchive converts names as it reads headers
  archive_ = archive_read_new();
  if (!archive_) {
    refuse(source_, ENOMEM, "Cannot make an archive reader");
    return -1;
  }
  // The central directory is the archive's table of contents: an archive
  // without one (a truncated download) is refused rather than read as far as
  // its local headers go.
  archive_read_support_format_zip_seekable(archive_);
  // Folds each file's companion metadata entry into the file's own entry.
  if (copyAttributes_ && archive_read_set_format_option(archive_, "zip", "mac-ext", "1") != ARCHIVE_OK) {
    archiveFailure("Cannot read the metadata entries of");
    return -1;
  }
  if (archive_read_open_fd(archive_, sourceFD_.get(), kReadBlockBytes) != ARCHIVE_OK) {
    if (archive_errno(archive_) == kArchiveFormatError)
      notAZipArchive();
    else
      archiveFailure("Cannot read the archive");
    return -1;
  }
  for (;;) {
    struct archive_entry* header = nullptr;
    int r = archive_read_next_header(archive_, &header);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      archiveFailure("Cannot read the next entry of");
      return -1;
    }
    if (entry(header, r == ARCHIVE_WARN) == Step::Stop) return -1;
  }
  if (finishDirectories() == Step::Stop) return -1;
  reportDigests();
  return 0;
}

void Extraction::reportDigests() {
  if (!copier_.fileDigest) return;
  if (hasher_) hasher_->finish();
  for (const WrittenFile& file : written_)
    if (file.complete && file.hashed) copier_.fileDigest(file.path.c_str(), file.sha256.data(), &file.status, copier_.context);
}

// libarchive found no end of a central directory. A file that starts with a
// local header is a zip archive cut short before it; anything else is none.
Extraction::Step Extraction::notAZipArchive() {
  static const unsigned char kLocalHeader[4] = {'P', 'K', 3, 4};
  unsigned char start[sizeof kLocalHeader] = {};
  if (archiveBytes_ == 0)
    return refuse(source_, EINVAL, TNFormat("The file %s is empty, not a zip archive", source_.c_str()));
  if (pread(sourceFD_.get(), start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
      memcmp(start, kLocalHeader, sizeof start) == 0)
    return refuse(source_, EBADMSG, TNFormat("The file %s is a truncated zip archive", source_.c_str()));
  return refuse(source_, EINVAL, TNFormat("The file %s is not a zip archive", source_.c_str()));
}

Extraction::Step Extraction::countBytes(const std::string& relative, uint64_t bytes) {
  const KopraLimits& limits = copier_.limits;
  // One total covers file data, link targets and kept attribute values across the whole archive,
  // so many small entries are bounded just like one large one. Callers add bytes before writing
  // them, which keeps the block that crosses a limit off the disk. A limit of 0 is switched off.
  unpackedBytes_ += bytes;
  if (limits.maxUncompressedBytes && unpackedBytes_ > limits.maxUncompressedBytes)
    return refuse(displayPath(relative), EFBIG,
                  TNFormat("The archive %s unpacks to more than %llu bytes", source_.c_str(),
                           static_cast<unsigned long long>(limits.maxUncompressedBytes)));
  // Dividing the total avoids the overflow a multiplication could have. With a ratio of 200 and an
  // archive of 1,000,000 bytes, 200,000,199 unpacked bytes divide to 1,000,000 and pass, while
  // 200,000,200 divide to 1,000,001 and are refused. Up to the floor the ratio is not applied, so
  // a tiny archive of very repetitive data still unpacks.
  if (limits.maxCompressionRatio && unpackedBytes_ > limits.compressionRatioFloor &&
      unpackedBytes_ / limits.maxCompressionRatio > archiveBytes_)
    return refuse(displayPath(relative), EFBIG,
                  TNFormat("The archive %s unpacks to more than %llu times its size", source_.c_str(),
                           static_cast<unsigned long long>(limits.maxCompressionRatio)));
  return Step::Done;
}

Extraction::Step Extraction::entry(struct archive_entry* header, bool headerWarned) {
  const KopraLimits& limits = copier_.limits;
  if (limits.maxEntryCount && ++entryCount_ > limits.maxEntryCount)
    return refuse(source_, EFBIG,
                  TNFormat("The archive %s holds more than %llu entries", source_.c_str(),
                           static_cast<unsigned long long>(limits.maxEntryCount)));
  // Names are UTF-8 whatever the archive's flag says; libarchive gives none
  // for one that is not valid UTF-8 (and warns when it was flagged so).
  const char* rawName = archive_entry_pathname_utf8(header);
  if (!rawName && (headerWarned || archive_entry_pathname(header)))
    return refuse(source_, EINVAL,
                  TNFormat("The archive %s holds an entry whose name is not valid UTF-8", source_.c_str()));
  if (!rawName || !*rawName) return refuse(source_, EINVAL, TNFormat("The archive %s holds an entry without a name", source_.c_str()));
  const std::string name = rawName;
  if (limits.maxPathLength && name.size() > limits.maxPathLength)
    return refuse(displayPath(name), ENAMETOOLONG,
                  TNFormat("The entry name %s is longer than %llu bytes", name.c_str(),
                           static_cast<unsigned long long>(limits.maxPathLength)));
  if (name[0] == '/')
    return refuse(displayPath(name), EXDEV, TNFormat("The entry name %s is absolute", name.c_str()));
  std::vector<std::string> parts = componentsOf(name);
  for (const std::string& part : parts) {
    if (part == "..")
      return refuse(displayPath(name), EXDEV, TNFormat("The entry name %s leaves the destination", name.c_str()));
    if (part.size() > NAME_MAX)
      return refuse(displayPath(name), ENAMETOOLONG, TNFormat("The entry name %s has a component longer than %d bytes", name.c_str(), NAME_MAX));
  }
  const mode_t type = archive_entry_filetype(header);
  if (parts.empty()) {
    if (type == AE_IFDIR) return Step::Done;  // the destination itself
    return refuse(displayPath(name), EEXIST, TNFormat("The entry %s names the destination itself", name.c_str()));
  }
  const std::string path = join(parts, parts.size());
  if (isSkipped(path)) return Step::Done;
  if (!names_.insert(path).second)
    return refuse(displayPath(path), EEXIST, TNFormat("The archive holds two entries named %s", path.c_str()));
  if (archive_entry_hardlink(header))
    return refuse(displayPath(path), EPERM, TNFormat("The entry %s is a hard link", path.c_str()));
  switch (type) {
    case AE_IFDIR: return makeDirectory(parts, path, header);
    case AE_IFREG: return writeFile(parts, path, header);
    case AE_IFLNK: return makeLink(parts, path, header);
    default:
      return refuse(displayPath(path), EPERM,
                    TNFormat("The entry %s is a %s, which is never unpacked", path.c_str(), kindName(type)));
  }
}

// The descriptor returned is borrowed from root_ or cachedParent_: callers must not close it, nor
// keep it past the next call, which may replace it. On -1, step holds Stop, or SkipEntry when the
// handler tolerated the failure. Entries that follow each other in one directory reuse the cached
// descriptor, which stays right because this class never renames or removes what it made.
int Extraction::parentDirectory(const std::vector<std::string>& parts, size_t count, Step* step) {
  *step = Step::Done;
  if (count == 0) return root_.get();
  std::string parentPath = join(parts, count);
  if (cachedParent_.valid() && parentPath == cachedParentPath_) return cachedParent_.get();
  // The whole path is tried in one open, and only ENOENT leads to the walk. For the entry a/b/c/f,
  // count is 3 and the walk opens or makes a, then b, then c. O_PATH is enough, since the
  // descriptor only serves as a starting point for other calls.
  Descriptor parent(openBeneath(root_.get(), parentPath.c_str(), O_PATH | O_DIRECTORY, 0));
  if (!parent.valid() && errno == ENOENT) {
    // Make the missing directories one by one, each below the last.
    Descriptor current;
    int failure = 0;
    for (size_t i = 0; i < count && !failure; ++i) {
      int at = current.valid() ? current.get() : root_.get();
      const char* part = parts[i].c_str();
      Descriptor next(openBeneath(at, part, O_PATH | O_DIRECTORY, 0));
      if (!next.valid() && errno == ENOENT) {
        // EEXIST is not an error here: the second open below decides whether what is there can be
        // used as a directory.
        if (mkdirat(at, part, 0755) != 0 && errno != EEXIST) {
          *step = fileFailure(join(parts, i + 1), errno);
          if (*step == Step::Done) *step = Step::SkipEntry;
          return -1;
        }
        next.reset(openBeneath(at, part, O_PATH | O_DIRECTORY, 0));
      }
      if (next.valid())
        current = std::move(next);
      else
        failure = errno ? errno : EIO;
    }
    if (failure)
      errno = failure;
    else
      parent = std::move(current);
  }
  if (!parent.valid()) {
    int err = errno;
    std::string entryPath = join(parts, parts.size());
    // These three errors come from the archive's own layout, a link, a file or an escape in the
    // path, so the copy stops without asking. Others, such as missing permission, go to the file
    // handler, which may let the copy go on without this entry.
    if (err == ELOOP)
      *step = refuse(displayPath(entryPath), ELOOP,
                     TNFormat("The entry %s would be written through a symbolic link", entryPath.c_str()));
    else if (err == ENOTDIR)
      *step = refuse(displayPath(entryPath), ENOTDIR,
                     TNFormat("The entry %s lies below an entry that is not a directory", entryPath.c_str()));
    else if (err == EXDEV)
      *step = refuse(displayPath(entryPath), EXDEV, TNFormat("The entry name %s leaves the destination", entryPath.c_str()));
    else {
      *step = fileFailure(parentPath, err);
      if (*step == Step::Done) *step = Step::SkipEntry;
    }
    return -1;
  }
  cachedParentPath_ = std::move(parentPath);
  cachedParent_ = std::move(parent);
  return cachedParent_.get();
}

Extraction::Step Extraction::attributesOf(struct archive_entry* header, const std::string& path,
                                          std::vector<KopraAttribute>* attributes) {
  if (!copyAttributes_) return Step::Done;
  size_t size = 0;
  const void* metadata = archive_entry_mac_metadata(header, &size);
  if (!metadata || size == 0) return Step::Done;
  std::optional<std::vector<KopraAttribute>> stored =
      KopraParseMetadataAttributes(static_cast<const uint8_t*>(metadata), size);
  if (!stored) return fileFailure(path, EBADMSG);  // a malformed metadata entry, as a malformed archive
  for (auto& [storedName, value] : *stored) {
    std::optional<std::string> linuxName = KopraLinuxAttributeName(storedName);
    if (!linuxName) continue;
    if (countBytes(path, value.size()) == Step::Stop) return Step::Stop;
    attributes->emplace_back(std::move(*linuxName), std::move(value));
  }
  return Step::Done;
}

Extraction::Step Extraction::setAttributes(int fd, const std::string& path,
                                           const std::vector<KopraAttribute>& attributes) {
  // A tolerated failure moves on to the next attribute, so a file system without extended
  // attributes calls the handler once for each of them.
  for (const auto& [name, value] : attributes) {
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      Step step = fileFailure(path, errno);
      if (step != Step::Done) return step;
    }
  }
  return Step::Done;
}

Extraction::Step Extraction::makeDirectory(const std::vector<std::string>& parts, const std::string& path,
                                           struct archive_entry* header) {
  Step step;
  int parent = parentDirectory(parts, parts.size() - 1, &step);
  if (parent < 0) return step == Step::SkipEntry ? Step::Done : step;
  const char* leaf = parts.back().c_str();
  // The fixed mode 0755 lets later entries be written inside; the archived mode is only stored
  // below and applied by finishDirectories.
  if (mkdirat(parent, leaf, 0755) != 0 && errno != EEXIST) return fileFailure(path, errno);
  // Already there is fine only when it is a directory that an earlier entry implied.
  Descriptor check(openBeneath(parent, leaf, O_PATH | O_DIRECTORY, 0));
  if (!check.valid()) {
    int err = errno;
    if (err == ELOOP)
      return refuse(displayPath(path), ELOOP, TNFormat("The entry %s would be written through a symbolic link", path.c_str()));
    return refuse(displayPath(path), EEXIST, TNFormat("The archive holds two entries named %s", path.c_str()));
  }
  // An archived 0555 becomes 0755 and 0777 becomes 0775. The owner bits are forced on so that the
  // user who unpacked the tree can still enter, change and remove it.
  DeferredDirectory directory{path, static_cast<mode_t>((archive_entry_perm(header) & 0777 & ~S_IWOTH) | S_IRWXU),
                              {archive_entry_mtime(header), archive_entry_mtime_nsec(header)},
                              archive_entry_mtime_is_set(header) != 0, {}};
  if (attributesOf(header, path, &directory.attributes) == Step::Stop) return Step::Stop;
  directories_.push_back(std::move(directory));
  return Step::Done;
}

Extraction::Step Extraction::writeBlock(int fd, const std::string& path, const char* bytes, size_t length,
                                        off_t* end) {
  for (size_t done = 0; done < length;) {
    ssize_t n = pwrite(fd, bytes + done, length - done, *end);
    if (n < 0) {
      if (errno == EINTR) continue;
      Step step = fileFailure(path, errno);
      return step == Step::Done ? Step::SkipEntry : step;
    }
    done += static_cast<size_t>(n);
    *end += n;
  }
  return Step::Done;
}

Extraction::Step Extraction::writeData(int fd, const std::string& path, struct archive_entry* header,
                                       WrittenFile* written) {
  // The reader does not hold an entry to the size its header declares.
  const int64_t declared = archive_entry_size_is_set(header) ? archive_entry_size(header) : -1;
  // A large file is hashed on the hashing thread from the buffers it was
  // written from, a small one here; either way never read back.
  if (written && declared >= kBackgroundHashBytes && !hasher_ && !hasherFailed_) {
    hasher_ = KopraBackgroundHasher::start(kReadBlockBytes);
    hasherFailed_ = !hasher_;
  }
  KopraBackgroundHasher* background = written && declared >= kBackgroundHashBytes ? hasher_.get() : nullptr;
  std::unique_ptr<KopraInlineDigest> inlineDigest;
  if (written && !background) inlineDigest = std::make_unique<KopraInlineDigest>();
  // The hashing thread's file ends on every way out, with a digest only
  // when all of its data was written.
  struct EndOfFile {
    KopraBackgroundHasher* hasher;
    bool whole = false;
    ~EndOfFile() {
      if (!hasher) return;
      if (!whole) hasher->forget();
      hasher->end();
    }
  } endOfFile{background};
  if (background) background->begin(&written->sha256, &written->hashed);

  off_t end = 0;          // highest byte written
  off_t handedOver = 0;   // start of the window not yet handed to writeback
  // The hashing thread's buffer being filled; one not handed over goes back.
  struct Block {
    KopraBackgroundHasher* hasher;
    std::vector<char> bytes;
    ~Block() {
      if (hasher && !bytes.empty()) hasher->giveBack(std::move(bytes));
    }
  } block{background, {}};
  for (;;) {
    if (background && block.bytes.empty()) block.bytes = background->takeBuffer();
    std::vector<char>& buffer = background ? block.bytes : buffer_;
    ssize_t got = archive_read_data(archive_, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) return archiveFailure("Cannot unpack an entry of");
    if (declared >= 0 && got > declared - end)
      return refuse(displayPath(path), EBADMSG,
                    TNFormat("The entry %s holds more data than the %lld bytes its header declares", path.c_str(),
                             static_cast<long long>(declared)));
    if (countBytes(path, static_cast<uint64_t>(got)) == Step::Stop) return Step::Stop;
    if (Step step = writeBlock(fd, path, buffer.data(), static_cast<size_t>(got), &end); step != Step::Done)
      return step;
    if (background)
      background->add(std::exchange(block.bytes, {}), static_cast<size_t>(got));
    else if (inlineDigest)
      (void)inlineDigest->update(buffer.data(), static_cast<size_t>(got));  // a failure shows at final()
    if (end - handedOver >= kCacheWindowBytes) {
      // Start writeback of this window and drop what came before it, which
      // is most likely written by now.
      (void)sync_file_range(fd, handedOver, end - handedOver, SYNC_FILE_RANGE_WRITE);
      if (handedOver > 0) (void)posix_fadvise(fd, 0, handedOver, POSIX_FADV_DONTNEED);
      handedOver = end;
    }
  }
  if (declared > end) {
    // The rest is a hole the data did not fill: no digest describes the file.
    written = nullptr;
    if (ftruncate(fd, declared) != 0) {
      Step step = fileFailure(path, errno);
      if (step != Step::Done) return step;
    }
  }
  if (written) {
    endOfFile.whole = true;
    if (inlineDigest) written->hashed = inlineDigest->final(&written->sha256);
  }
  if (end >= kDropPagesBytes) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // page dropping is best effort
  return Step::Done;
}

Extraction::Step Extraction::writeFile(const std::vector<std::string>& parts, const std::string& path,
                                       struct archive_entry* header) {
  const KopraLimits& limits = copier_.limits;
  if (limits.maxUncompressedBytes && archive_entry_size_is_set(header) && archive_entry_size(header) > 0 &&
      static_cast<uint64_t>(archive_entry_size(header)) > limits.maxUncompressedBytes - std::min(unpackedBytes_, limits.maxUncompressedBytes))
    return refuse(displayPath(path), EFBIG,
                  TNFormat("The archive %s unpacks to more than %llu bytes", source_.c_str(),
                           static_cast<unsigned long long>(limits.maxUncompressedBytes)));
  std::vector<KopraAttribute> attributes;
  if (attributesOf(header, path, &attributes) == Step::Stop) return Step::Stop;
  Step step;
  int parent = parentDirectory(parts, parts.size() - 1, &step);
  if (parent < 0) return step == Step::SkipEntry ? Step::Done : step;
  const char* leaf = parts.back().c_str();
  Descriptor file(copier_.operations->open(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    int err = errno;
    if (err == EEXIST)
      return refuse(displayPath(path), EEXIST, TNFormat("The archive holds two entries named %s", path.c_str()));
    if (err == ELOOP || err == EXDEV)
      return refuse(displayPath(path), err, TNFormat("The entry %s would be written through a symbolic link", path.c_str()));
    return fileFailure(path, err);
  }
  WrittenFile* written = nullptr;
  if (copier_.fileDigest) {
    written_.emplace_back();
    written = &written_.back();
    written->path = path;
  }
  step = writeData(file.get(), path, header, written);
  if (step == Step::Stop) return step;
  if (step == Step::SkipEntry) return Step::Done;
  if (setAttributes(file.get(), path, attributes) == Step::Stop) return Step::Stop;
  // No set-id or sticky bit and nothing writable by others; the owner (the
  // copier's user) can always read and write what it unpacked.
  mode_t mode = (archive_entry_perm(header) & 0777 & ~S_IWOTH) | S_IRUSR | S_IWUSR;
  if (fchmod(file.get(), mode) != 0 && (step = fileFailure(path, errno)) == Step::Stop) return step;
  if (archive_entry_mtime_is_set(header)) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(header), archive_entry_mtime_nsec(header)}};
    if (futimens(file.get(), times) != 0 && (step = fileFailure(path, errno)) == Step::Stop) return step;
  }
  // The status after the last change made here: a change after it, by
  // anyone, gives the file another one.
  if (written && fstat(file.get(), &written->status) == 0) written->complete = true;
  return Step::Done;
}

Extraction::Step Extraction::makeLink(const std::vector<std::string>& parts, const std::string& path,
                                      struct archive_entry* header) {
  const char* rawTarget = archive_entry_symlink_utf8(header);
  if (!rawTarget && archive_entry_symlink(header))
    return refuse(displayPath(path), EINVAL, TNFormat("The target of the link %s is not valid UTF-8", path.c_str()));
  std::string target = rawTarget ? rawTarget : "";
  if (target.empty())
    return refuse(displayPath(path), EINVAL, TNFormat("The link %s has no target", path.c_str()));
  if (target.size() >= PATH_MAX)
    return refuse(displayPath(path), ENAMETOOLONG, TNFormat("The target of the link %s is too long", path.c_str()));
  if (!linkTargetStaysInside(target, parts.size() - 1))
    return refuse(displayPath(path), EXDEV,
                  TNFormat("The link %s points outside the destination (%s)", path.c_str(), target.c_str()));
  if (countBytes(path, target.size()) == Step::Stop) return Step::Stop;
  Step step;
  int parent = parentDirectory(parts, parts.size() - 1, &step);
  if (parent < 0) return step == Step::SkipEntry ? Step::Done : step;
  const char* leaf = parts.back().c_str();
  if (symlinkat(target.c_str(), parent, leaf) != 0) {
    int err = errno;
    if (err == EEXIST)
      return refuse(displayPath(path), EEXIST, TNFormat("The archive holds two entries named %s", path.c_str()));
    return fileFailure(path, err);
  }
  if (archive_entry_mtime_is_set(header)) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(header), archive_entry_mtime_nsec(header)}};
    if (utimensat(parent, leaf, times, AT_SYMLINK_NOFOLLOW) != 0 && (step = fileFailure(path, errno)) == Step::Stop)
      return step;
  }
  return Step::Done;
}

Extraction::Step Extraction::finishDirectories() {
  cachedParent_.reset();
  // Deepest first, so that no change to a directory touches one already finished.
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    if (isSkipped(it->path + "/")) continue;
    // Opened for reading instead of with O_PATH, because fsetxattr, fchmod and futimens do not
    // work on an O_PATH descriptor.
    Descriptor directory(openBeneath(root_.get(), it->path.c_str(), O_RDONLY | O_DIRECTORY, 0));
    Step step = Step::Done;
    if (!directory.valid()) {
      if ((step = fileFailure(it->path, errno)) == Step::Stop) return step;
      continue;
    }
    if (setAttributes(directory.get(), it->path, it->attributes) == Step::Stop) return Step::Stop;
    if (fchmod(directory.get(), it->mode) != 0 && (step = fileFailure(it->path, errno)) == Step::Stop) return step;
    if (it->hasMtime) {
      struct timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
      if (futimens(directory.get(), times) != 0 && (step = fileFailure(it->path, errno)) == Step::Stop) return step;
    }
  }
  return Step::Done;
}

// Zero, a negative number and an unset key all give the built-in value, so the defaults can change
// a limit but not switch it off. That takes a 0 passed to KopraCopierSetLimits.
uint64_t limitSetting(const UserDefaults& defaults, const char* key, uint64_t builtIn) {
  int64_t value = defaults.integerForKey(key);
  return value > 0 ? static_cast<uint64_t>(value) : builtIn;
}

}  // namespace

int KopraDefaultOpen(int directoryFD, const char* name, int flags, mode_t mode) {
  return openBeneath(directoryFD, name, flags, mode);
}

// Neither the control nor its value is applied: the call succeeds for any descriptor open for
// writing and fails with EBADF otherwise. O_RDONLY is 0 on Linux, so the access mode has to be
// compared under its mask, not tested as a bit.
int KopraSetFileControl(int fd, KopraFileControl, int) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

KopraFileOperations* KopraFileOperationsCreateDefault() { return new (std::nothrow) KopraFileOperations(); }

// Passing null brings back the default. Copiers hold a pointer to this table, so a change also
// reaches those already created. Only regular files are opened through it; directories are not.
void KopraFileOperationsSetOpen(KopraFileOperations* operations, KopraOpenFunction open) {
  if (operations) operations->open = open ? open : KopraDefaultOpen;
}

void KopraFileOperationsFree(KopraFileOperations* operations) { delete operations; }

// The built-in values are 16 GiB in total and a ratio of 200 above a floor of 64 MiB. As 64 MiB
// divided by 200 is about 335,544 bytes, the floor gives extra room only to archives smaller than
// that.
KopraLimits KopraDefaultLimits() {
  UserDefaults defaults(kKopraDefaultsSuite);
  KopraLimits limits;
  limits.maxUncompressedBytes = limitSetting(defaults, "MaxUncompressedBytes", uint64_t(16) << 30);
  limits.maxEntryCount = limitSetting(defaults, "MaxEntryCount", 500000);
  limits.maxPathLength = limitSetting(defaults, "MaxPathLength", 1024);
  limits.maxCompressionRatio = limitSetting(defaults, "MaxCompressionRatio", 200);
  limits.compressionRatioFloor = limitSetting(defaults, "CompressionRatioFloor", uint64_t(64) << 20);
  return limits;
}

// Gives null with errno set on failure. The limits are read from the defaults once, here, so a
// later change to the defaults does not reach an existing copier.
KopraCopier* KopraCopierCreate(const KopraFileOperations* operations) {
  if (gFailCreation.load()) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!operations) {
    errno = EINVAL;
    return nullptr;
  }
  auto* copier = new (std::nothrow) KopraCopier();
  if (!copier) {
    errno = ENOMEM;
    return nullptr;
  }
  copier->operations = operations;
  copier->limits = KopraDefaultLimits();
  return copier;
}

void KopraCopierFree(KopraCopier* copier) { delete copier; }

void KopraCopierSetFileErrorHandler(KopraCopier* copier, KopraFileErrorHandler handler) { copier->fileError = handler; }
void KopraCopierSetFatalErrorHandler(KopraCopier* copier, KopraFatalErrorHandler handler) {
  copier->fatalError = handler;
}
void KopraCopierSetFatalFileErrorHandler(KopraCopier* copier, KopraFatalFileErrorHandler handler) {
  copier->fatalFileError = handler;
}
void KopraCopierSetFileDigestHandler(KopraCopier* copier, KopraFileDigestHandler handler) {
  copier->fileDigest = handler;
}
void KopraCopierSetUserData(KopraCopier* copier, void* context) { copier->context = context; }
void KopraCopierSetLimits(KopraCopier* copier, const KopraLimits& limits) { copier->limits = limits; }

// Null arguments give EINVAL through errno, with no handler called; the other failures are
// reported through the handlers. State such as names seen and bytes counted lives in the
// Extraction, so a copier can be used for one copy after another.
int KopraCopierCopy(KopraCopier* copier, const char* source, const char* destination, const PlistDictionary& options) {
  if (!copier || !source || !destination) {
    errno = EINVAL;
    return -1;
  }
  if (!optionIsTrue(options, kKopraOptionExtractZipArchive)) {
    if (copier->fatalError) copier->fatalError("Only the extraction of zip archives is supported", copier->context);
    if (copier->fatalFileError) copier->fatalFileError(source, ENOTSUP, copier->context);
    return -1;
  }
  // Resource data has no Linux counterpart: kKopraOptionCopyResources changes nothing.
  Extraction extraction(*copier, source, destination, optionIsTrue(options, kKopraOptionCopyExtendedAttributes));
  return extraction.run();
}

// Affects the whole process: KopraCopierCreate keeps failing with ENOMEM until this is called with
// false.
void KopraSetFailCopierCreationForTesting(bool fail) { gFailCreation.store(fail); }
