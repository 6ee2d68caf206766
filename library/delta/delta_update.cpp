// The delta-update tree copier: the manifest reader, the destination path
// checks and the walk that links, copies, leaves out and patches entries.
#include "library/delta/delta_update.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include "library/base/TNOwnershipWalk.h"
#include "library/delta/bspatch.h"
#include "platform/fileops/CopyFile.h"
#include "platform/fileops/FileTreeWalk.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistValue.h"

namespace {

// Size of the path buffers here, terminator included, so the longest path that fits has 1023
// bytes. The path checks declare their out parameters with the same 1024.
constexpr size_t kPathBufferSize = 1024;

// Decodes each sequence to its code point and tests that value, so overlong forms, surrogates and
// values above 0x10ffff are refused as well as broken byte patterns. An empty string is valid.
bool validUTF8(const std::string& s) {
  // Smallest code point that needs 1, 2 or 3 continuation bytes, indexed by that number. A smaller
  // result means an overlong form: C0 80 decodes to 0, below 0x80, and is refused.
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its continuation bytes must all lie within the string. Since i is below
    // the size, the subtraction cannot wrap.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82, then 0x20AC,
      // which is above the 0x800 minimum for two continuation bytes.
      cp = (cp << 6) | (n & 0x3f);
    }
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Wraps the names in one property-list value so that a single %@ in a log line can show the whole
// list.
PlistValue stringArray(const std::vector<std::string>& names) {
  PlistArray array;
  for (const std::string& n : names) array.emplace_back(n);
  return PlistValue(std::move(array));
}

// The leading decimal digits of text, saturating.
long leadingDecimal(const char* text) {
  long value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    // Tests before multiplying, so the signed arithmetic never overflows. Text without a leading
    // digit, such as "-1" or an empty line, yields 0, which the caller's range check refuses.
    if (value > (LONG_MAX - (*p - '0')) / 10) return LONG_MAX;
    value = value * 10 + (*p - '0');
  }
  return value;
}

}  // namespace

// Takes count bytes whole or not at all: on failure the offset stays where it was and the buffer
// is untouched.
bool read_bytes(TNDeltaManifest* stream, void* buffer, size_t count) {
  // The byte after the read must exist too: a command letter that ends the
  // file has no line to go with it.
  if (stream->offset >= stream->length || stream->length - stream->offset <= count) {
    TNLog(kSyslaneLevelError, "read_bytes", "Expected to read %ld bytes but stream didn't have that many",
          static_cast<long>(count));
    return false;
  }
  memcpy(buffer, stream->bytes + stream->offset, count);
  stream->offset += count;
  return true;
}

// Copies up to a newline, or also a tab when tabEndsField is set, and consumes the terminator
// without storing it. Running out of stream before a terminator is a failure, so the last line of
// a manifest needs its newline too. On failure the bytes read so far stay consumed; callers give
// up on the stream instead of retrying.
bool read_string_to_terminator(TNDeltaManifest* stream, bool tabEndsField, char* buffer, size_t bufferSize) {
  size_t copied = 0;
  while (stream->offset < stream->length) {
    char c = stream->bytes[stream->offset++];
    if (c == '\n' || (tabEndsField && c == '\t')) {
      buffer[copied] = '\0';
      return true;
    }
    // This test follows the terminator test, so text of exactly bufferSize - 1 characters passes
    // if its terminator comes next. A 64-character hash thus fits the 65-byte buffer, while a 65th
    // character fails.
    if (copied + 1 >= bufferSize) {
      buffer[copied] = '\0';
      return false;
    }
    buffer[copied++] = c;
  }
  if (bufferSize) buffer[copied] = '\0';
  return false;
}

// Reads one command: a letter, directly followed by a path that ends at a tab or newline, and for
// '=' a second field with a time. "-a/old" and a newline gives the command '-' and the path
// "a/old". The command structure is partly overwritten on failure, so its contents count only
// after true.
bool read_next_manifest_command(TNDeltaManifest* stream, TNDeltaManifestCommand* command) {
  static const char* const kFunction = "read_next_manifest_command";
  unsigned char letter = 0;
  if (!read_bytes(stream, &letter, 1)) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read command from manifest");
    return false;
  }
  if (letter != '+' && letter != '-' && letter != '=' && letter != '^' && letter != 'x') {
    TNLog(kSyslaneLevelError, kFunction, "Stream had invalid command: %hhu", letter);
    return false;
  }
  command->command = static_cast<char>(letter);
  // The structure is reused from command to command; clearing the field keeps the time of an
  // earlier '=' from showing up in the next one.
  command->time[0] = '\0';
  if (!read_string_to_terminator(stream, true, command->path, sizeof(command->path))) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read arg1 of command %hhu", letter);
    return false;
  }
  if (letter == '=') {
    if (!read_string_to_terminator(stream, true, command->time, sizeof(command->time))) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to read arg2 of command %hhu", letter);
      return false;
    }
    // strtoull yields 0 both for the number zero and for text without a number, so this one test
    // refuses an explicit 0 and a missing time alike.
    if (strtoull(command->time, nullptr, 10) == 0) {
      TNLog(kSyslaneLevelError, kFunction, "Invalid touch time \"%s\" found for path \"%s\"", command->time,
            command->path);
      return false;
    }
  }
  if (letter == 'x' && strncmp(command->path, "EOF", 3) != 0) {
    TNLog(kSyslaneLevelError, kFunction, "Got malformed EOF marker");
    return false;
  }
  return true;
}

// Reads the device line and demands that it names exactly the expected set, regardless of order
// and repeats. An empty line is right only if nothing is expected, and null and an empty vector
// both count as nothing expected. The line is consumed in every successful case, which leaves the
// stream at the first command.
bool validate_supported_devices(TNDeltaManifest* stream, const std::vector<std::string>* supportedDevices) {
  static const char* const kFunction = "validate_supported_devices";
  std::unique_ptr<char, decltype(&free)> line(static_cast<char*>(malloc(2048)), &free);
  if (!line) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to malloc buffer for line");
    return false;
  }
  if (!read_string_to_terminator(stream, false, line.get(), 2048)) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read supported devices from stream");
    return false;
  }
  bool noneExpected = !supportedDevices || supportedDevices->empty();
  std::string text(line.get());
  if (text.empty()) {
    if (noneExpected) return true;
    TNLog(kSyslaneLevelError, kFunction, "Existing app lists supported devices but there were none in the manifest");
    return false;
  }
  if (!validUTF8(text)) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to create patch supported devices string");
    return false;
  }
  std::vector<std::string> listed;
  // Splits at every blank, so "a b" gives two names. Two blanks in a row give an empty name, which
  // then has to be in the expected set like any other.
  for (size_t start = 0;;) {
    size_t blank = text.find(' ', start);
    listed.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (noneExpected) {
    TNLog(kSyslaneLevelError, kFunction, "Target app had no supported devices but patch did: %@", stringArray(listed));
    return false;
  }
  // Sets drop duplicates, and comparing in both directions tells the log which side has the extra
  // names. With {a, b} expected and {b, c} listed, a is missing and the function fails there
  // before c is reported.
  std::set<std::string> listedSet(listed.begin(), listed.end());
  std::set<std::string> expectedSet(supportedDevices->begin(), supportedDevices->end());
  std::vector<std::string> missing, unexpected;
  for (const std::string& d : expectedSet)
    if (!listedSet.count(d)) missing.push_back(d);
  for (const std::string& d : listedSet)
    if (!expectedSet.count(d)) unexpected.push_back(d);
  if (!missing.empty()) {
    TNLog(kSyslaneLevelError, kFunction, "Expected supported devices had devices that were not in patch: %@",
          stringArray(missing));
    return false;
  }
  if (!unexpected.empty()) {
    TNLog(kSyslaneLevelError, kFunction, "Patch listed devices that were not in expected supported devices: %@",
          stringArray(unexpected));
    return false;
  }
  return true;
}

// Reads the header line by line and ties the manifest to the installed app. The lines are the
// magic, the format version, the source version, from format 2 the hash, and from format 3 the
// devices. On success the offset stands at the first command, so a new header line must be read
// here for the formats that have it and for no others.
bool validate_stream(TNDeltaManifest* stream, const char* version, const char* shortVersion,
                     const char* infoPlistHash, const std::vector<std::string>* supportedDevices) {
  static const char* const kFunction = "validate_stream";
  char magic[6];
  if (!read_string_to_terminator(stream, false, magic, sizeof(magic))) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read magic");
    return false;
  }
  if (strcmp(magic, "vpkD") != 0) {
    TNLog(kSyslaneLevelError, kFunction, "Stream had invalid magic: %s", magic);
    return false;
  }
  char versionLine[10];
  if (!read_string_to_terminator(stream, false, versionLine, sizeof(versionLine))) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read version from manifest header");
    return false;
  }
  // Characters after the digits are ignored. A saturated value falls outside 1 to 3 like any other
  // large number.
  long manifestVersion = leadingDecimal(versionLine);
  if (manifestVersion < 1 || manifestVersion > 3) {
    TNLog(kSyslaneLevelError, kFunction, "Manifest had invalid version: %ld; expected 1, 2, or 3", manifestVersion);
    return false;
  }
  char sourceVersion[512];
  if (!read_string_to_terminator(stream, false, sourceVersion, sizeof(sourceVersion))) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read manifest source version");
    return false;
  }
  // A null version counts as "0" and a null short version as empty text, but the blank between
  // them stays. "42" and "1.5" give "42 1.5"; two nulls give "0" followed by a blank.
  const char* v = version ? version : "0";
  const char* s = shortVersion ? shortVersion : "";
  std::string expected = std::string(v) + " " + s;
  if (expected.size() + 1 > sizeof(sourceVersion)) {
    TNLog(kSyslaneLevelError, kFunction, "Incoming expected source version string \"%s %s\" was too long", v, s);
    return false;
  }
  // The manifest keeps this text on one line, so a newline within the app's version can match only
  // as a blank. The length is unchanged, so the size check above still holds.
  std::replace(expected.begin(), expected.end(), '\n', ' ');
  if (expected != sourceVersion) {
    TNLog(kSyslaneLevelError, kFunction, "Got manifest for version \"%s\", but expected version \"%s\"", sourceVersion,
          expected.c_str());
    return false;
  }
  // Format 1 has no hash line. Reading one here would swallow the first command.
  if (manifestVersion == 1) return true;

  char hash[65];
  if (!read_string_to_terminator(stream, false, hash, sizeof(hash))) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read stream");
    return false;
  }
  if (!infoPlistHash) {
    TNLog(kSyslaneLevelError, kFunction, "expected_infoplisthash is NULL");
    return false;
  }
  // The bound of 65 takes in the terminator after 64 characters, so a hash that is merely a prefix
  // of the expected one does not compare equal.
  if (strncmp(hash, infoPlistHash, sizeof(hash)) != 0) {
    TNLog(kSyslaneLevelError, kFunction, "compare of info plist hash failed");
    return false;
  }
  if (manifestVersion == 2) return true;
  return validate_supported_devices(stream, supportedDevices);
}

// Maps the manifest read-only and checks its header, then hands back a stream that stands at the
// first command. The caller owns it and must release it with close_delta_manifest. Null means
// failure, with nothing left open or mapped.
TNDeltaManifest* open_delta_manifest(const char* path, const char* version, const char* shortVersion,
                                     const char* infoPlistHash, const std::vector<std::string>* supportedDevices) {
  static const char* const kFunction = "open_delta_manifest";
  // With O_NOFOLLOW the open fails if the last path component is a symbolic link.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    TNLog(kSyslaneLevelError, kFunction, "Could not open %s: %s", path, strerror(errno));
    return nullptr;
  }
  // Closes the descriptor on every return, the successful one included: a mapping stays valid
  // after its descriptor is closed.
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    TNLog(kSyslaneLevelError, kFunction, "Could not stat %s: %s", path, strerror(errno));
    return nullptr;
  }
  // The cast to unsigned makes a negative size huge, so it is refused here too.
  if (static_cast<uint64_t>(st.st_size) > kTNDeltaManifestMaxSize) {
    TNLog(kSyslaneLevelError, kFunction, "Manifest file at %s is too big (%lld); refusing to deal with it.", path,
          static_cast<long long>(st.st_size));
    return nullptr;
  }
  // An empty file cannot be mapped; it reads as an empty stream and fails
  // validation like any truncated header.
  void* mapping = nullptr;
  size_t length = static_cast<size_t>(st.st_size);
  if (length > 0) {
    mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to map file at %s; error %s", path, strerror(errno));
      return nullptr;
    }
    // The advice affects only read-ahead, so a failure is logged and the work goes on.
    if (madvise(mapping, length, MADV_SEQUENTIAL) != 0)
      TNLog(kSyslaneLevelError, kFunction, "madvise failed: %s", strerror(errno));
  }
  auto* stream = new (std::nothrow) TNDeltaManifest;
  if (!stream) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to allocate command stream object");
    if (mapping) munmap(mapping, length);
    return nullptr;
  }
  stream->bytes = static_cast<const char*>(mapping);
  stream->length = length;
  stream->mapping = mapping;
  stream->mappingLength = length;
  // From here the stream owns the mapping, so a failed check releases both through
  // close_delta_manifest rather than by a direct munmap.
  if (!validate_stream(stream, version, shortVersion, infoPlistHash, supportedDevices)) {
    TNLog(kSyslaneLevelError, kFunction, "Invalid manifest file at %s", path);
    close_delta_manifest(stream);
    return nullptr;
  }
  return stream;
}

// Null is allowed, which lets owners call it without a test. The mapping is absent for an empty
// manifest, hence the second check.
void close_delta_manifest(TNDeltaManifest* stream) {
  if (!stream) return;
  if (stream->mapping) munmap(stream->mapping, stream->mappingLength);
  delete stream;
}

// Scans a manifest from its start for a command with this letter and exactly this path. The return
// value tells whether the scan worked and *found tells the answer: a manifest read to its end
// marker without a match returns true with *found false.
bool delta_manifest_has_command(const char* path, const char* version, const char* shortVersion,
                                const char* infoPlistHash, const std::vector<std::string>* supportedDevices,
                                char letter, const char* relativePath, bool* found) {
  *found = false;
  TNDeltaManifest* stream = open_delta_manifest(path, version, shortVersion, infoPlistHash, supportedDevices);
  if (!stream) return false;
  auto command = std::make_unique<TNDeltaManifestCommand>();
  bool read = true;
  while ((read = read_next_manifest_command(stream, command.get())) && command->command != 'x') {
    if (command->command == letter && strcmp(command->path, relativePath) == 0) {
      *found = true;
      break;
    }
  }
  close_delta_manifest(stream);
  // False only if the last read failed. Both a match and the end marker leave the loop with a
  // successful read.
  return read;
}

// Resolves the parent directory and appends the last component unresolved, so that a link at the
// destination itself is seen and refused instead of followed. The last component need not exist,
// but its parent must. *mode is 0 if nothing was found there; an existing entry never has 0,
// because its type bits are set.
bool realpath_parent_no_symlink(const char* path, char outPath[1024], mode_t* mode) {
  static const char* const kFunction = "realpath_parent_no_symlink";
  std::string p(path);
  // A trailing slash would leave an empty last component and make lstat follow a link. "/a/b/" is
  // handled as "/a/b".
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to find parent of '%s'", path);
    return false;
  }
  std::string result;
  // The parent is the root directory, which needs no resolving.
  if (slash == 0) {
    result = p;
  } else {
    std::string parent = p.substr(0, slash);
    char resolved[PATH_MAX];
    if (!realpath(parent.c_str(), resolved)) {
      // The search below calls realpath again and overwrites errno, so the original cause is saved
      // for the log line.
      int err = errno;
      // Name the first prefix that does not resolve, for the log line.
      std::string element = parent;
      std::vector<std::string> parts = TNPathComponents(parent);
      for (size_t i = 1; i <= parts.size(); ++i) {
        std::string prefix = TNPathFromComponents(parts, 0, i);
        if (!realpath(prefix.c_str(), resolved)) {
          element = prefix;
          break;
        }
      }
      TNLog(kSyslaneLevelError, kFunction, "realpath of '%s' failed at element '%s': %s", path, element.c_str(),
            strerror(err));
      return false;
    }
    result = std::string(resolved);
    // realpath gives "/" with its slash and other directories without one; the test avoids a
    // doubled slash.
    if (result != "/") result += "/";
    result += p.substr(slash + 1);
  }
  if (result.size() >= kPathBufferSize) {
    TNLog(kSyslaneLevelError, kFunction, "Path was too long");
    return false;
  }
  struct stat st;
  mode_t found = 0;
  if (lstat(result.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      TNLog(kSyslaneLevelError, kFunction, "Found symlink at destination path \"%s\"; this is not allowed.",
            result.c_str());
      return false;
    }
    found = st.st_mode;
  }
  memcpy(outPath, result.c_str(), result.size() + 1);
  *mode = found;
  return true;
}

// Builds the destination path of a walk entry and accepts it only if resolving changes nothing.
// destinationRoot must therefore be a resolved path already: a link within it would make every
// entry fail. An empty relativePath means the root itself. The result and *mode are written only
// on success.
bool make_and_check_dest_path(const char* destinationRoot, const char* relativePath, char outPath[1024],
                              mode_t* mode) {
  static const char* const kFunction = "make_and_check_dest_path";
  std::string plain = std::string(destinationRoot) + "/" + relativePath;
  if (plain.size() >= kPathBufferSize) {
    TNLog(kSyslaneLevelError, kFunction, "Dest path '%s/%s' was too long", destinationRoot, relativePath);
    return false;
  }
  char resolved[kPathBufferSize];
  mode_t found = 0;
  if (!realpath_parent_no_symlink(plain.c_str(), resolved, &found)) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to realpath parent of %s", plain.c_str());
    return false;
  }
  // For the walk's root the joined path ends in a slash, as in "/d/new/". The resolver drops that
  // slash in its own copy, so it has to go here as well before the two are compared.
  if (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  // Equal to its own real path and lexically inside the root: no link, "."
  // or ".." anywhere on the way.
  std::string root(destinationRoot);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The root is compared with a slash after it, so "/d/new2/x" does not pass as lying inside
  // "/d/new".
  bool inside = TNLexicallyNormalizedPath(plain) == plain &&
                (plain == root || plain.compare(0, root.size() + 1, root + "/") == 0);
  if (plain != resolved || !inside) {
    TNLog(kSyslaneLevelError, kFunction, "realpath'd destpath '%s' is different from non-realpath '%s'", resolved,
          plain.c_str());
    return false;
  }
  memcpy(outPath, resolved, strlen(resolved) + 1);
  *mode = found;
  return true;
}

// Recreates the link with its target text unchanged, so a relative link is resolved from its new
// place. An entry that already exists at destination makes symlink fail.
bool _copy_symlink(const char* source, const char* destination) {
  static const char* const kFunction = "_copy_symlink";
  TNLog(kSyslaneLevelDebug, kFunction, "Copying symlink %s to %s", source, destination);
  char target[kPathBufferSize];
  ssize_t n = readlink(source, target, sizeof(target));
  // readlink neither terminates its result nor reports truncation. A completely filled buffer may
  // hold a cut target and has no room for the terminator, so 1023 bytes is the limit. errno is not
  // set in that case, hence the explicit ENAMETOOLONG.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(target)) {
    TNLog(kSyslaneLevelError, kFunction, "Can't read symlink %s: %s", source,
          n < 0 ? strerror(errno) : strerror(ENAMETOOLONG));
    return false;
  }
  target[n] = '\0';
  if (symlink(target, destination) != 0) {
    TNLog(kSyslaneLevelError, kFunction, "Can't create symlink %s: %s", destination, strerror(errno));
    return false;
  }
  return true;
}

namespace {

constexpr const char* kCopier = "hardlink_copy_hierarchy";

// The first prefix of path that does not resolve, for log lines.
std::string firstUnresolvedPrefix(const std::string& path) {
  std::vector<std::string> parts = TNPathComponents(path);
  char resolved[PATH_MAX];
  for (size_t i = 1; i <= parts.size(); ++i) {
    std::string prefix = TNPathFromComponents(parts, 0, i);
    if (!realpath(prefix.c_str(), resolved)) return prefix;
  }
  // Reached if each prefix resolves by now, for instance because the tree changed after the
  // caller's failure.
  return path;
}

// What a copier does with one entry of the source walk.
enum class EntryKind { DirectoryBefore, DirectoryAfter, File, Link };

// One entry of the source walk as the copiers see it.
using SourceEntry = FileTreeEntry;

// Walks source as the copier does: the root followed when it is a link,
// nothing below followed, one file system, entries in byte order of their
// names, directories before and after their contents, however deep the
// tree, with a bounded number of descriptors. visit(entry, relative path,
// kind) acts on each entry and answers Stop to end the walk (NO) or, for a
// directory, SkipContents. An entry that cannot be read ends it (NO) with
// its log line.
template <class Visit>
bool walkSource(const char* source, Visit visit) {
  size_t rootLength = strlen(source);
  while (rootLength > 1 && source[rootLength - 1] == '/') --rootLength;
  bool ended = false;
  FileTreeWalkOptions options;
  options.nameOrder = true;
  options.followRoot = true;
  options.sameDevice = true;
  int walked = FileTreeWalk(source, options, [&](const FileTreeEntry& entry) {
    const char* rel = "";
    if (entry.level > 0 && entry.path.size() > rootLength) {
      rel = entry.path.c_str() + rootLength;
      if (*rel == '/') ++rel;
    }
    EntryKind kind;
    switch (entry.kind) {
      case FileTreeEntry::Kind::DirectoryPreorder: kind = EntryKind::DirectoryBefore; break;
      case FileTreeEntry::Kind::DirectoryPostorder: kind = EntryKind::DirectoryAfter; break;
      case FileTreeEntry::Kind::NonDirectory:
        kind = S_ISLNK(entry.status.st_mode) ? EntryKind::Link : EntryKind::File;
        break;
      default:
        TNLog(kSyslaneLevelError, kCopier, "FTS in %s returned an error %d for path '%s'", kCopier, entry.error,
              entry.path.c_str());
        ended = true;
        return FileTreeAction::Stop;
    }
    FileTreeAction action = visit(entry, rel, kind);
    if (action == FileTreeAction::Stop) ended = true;
    return action;
  });
  if (walked != 0) {
    TNLog(kSyslaneLevelError, kCopier, "FTS in %s returned an error %d for path '%s'", kCopier, errno, source);
    return false;
  }
  return !ended;
}

// One run of the copier: the walk, the destination root and the manifest.
class HierarchyCopy {
 public:
  std::string destinationRoot;
  TNDeltaManifest* manifest = nullptr;
  // The single command read ahead. It stays here until the walk reaches its path, so one that
  // never matches holds back all those after it.
  TNDeltaManifestCommand command;
  // True while command still waits for its entry; false once the end marker has been read, after
  // which nothing more is read or matched.
  bool pending = false;
  uint64_t blocks = 0;

  bool skipContents = false;  // set by directoryBefore for a directory left out

  ~HierarchyCopy() { close_delta_manifest(manifest); }

  bool directoryBefore(const SourceEntry& entry, const char* rel, bool matched);
  bool directoryAfter(const SourceEntry& entry, const char* rel);
  bool file(const SourceEntry& entry, const char* rel, bool matched);
  bool patch(const SourceEntry& entry, const char* rel);
  bool symbolicLink(const SourceEntry& entry, const char* rel, bool matched);
  bool nextCommand();
};

// Both letters mean that the source's entry is not carried over. For '+' and '-' alike the copier
// leaves alone whatever stands at that path in the destination.
bool leavesOut(const TNDeltaManifestCommand& c) { return c.command == '+' || c.command == '-'; }

bool HierarchyCopy::directoryBefore(const SourceEntry& entry, const char* rel, bool matched) {
  if (matched && leavesOut(command)) {
    TNLog(kSyslaneLevelDebug, kCopier, "Skipping directory %s", entry.path.c_str());
    skipContents = true;
    return true;
  }
  char dest[kPathBufferSize];
  mode_t mode = 0;
  if (!make_and_check_dest_path(destinationRoot.c_str(), rel, dest, &mode)) {
    TNLog(kSyslaneLevelError, kCopier, "Failed to make dest path for directory %s", entry.path.c_str());
    return false;
  }
  mode_t wanted = (entry.status.st_mode & 07777) | S_IWUSR;
  if (mode != 0 && !S_ISDIR(mode)) {
    TNLog(kSyslaneLevelError, kCopier, "Non-directory entity with mode 0%o exists at directory location in dest path %s",
          static_cast<unsigned>(mode), dest);
    return false;
  }
  if (mode != 0) {
    if ((mode & 07777) != wanted && chmod(dest, wanted) != 0) {
      TNLog(kSyslaneLevelError, kCopier, "Failed to make destination directory \"%s\" writable: %s", dest,
            strerror(errno));
      return false;
    }
    return true;
  }
  TNLog(kSyslaneLevelDebug, kCopier, "Making directory %s", dest);
  if (mkdir(dest, wanted) != 0) {
    TNLog(kSyslaneLevelError, kCopier, "mkdir of '%s' failed: %s", dest, strerror(errno));
    return false;
  }
  return true;
}

bool HierarchyCopy::directoryAfter(const SourceEntry& entry, const char* rel) {
  char dest[kPathBufferSize];
  mode_t mode = 0;
  mode_t sourceMode = entry.status.st_mode & 07777;
  if (make_and_check_dest_path(destinationRoot.c_str(), rel, dest, &mode) && S_ISDIR(mode) &&
      (mode & 07777) != sourceMode) {
    TNLog(kSyslaneLevelDebug, kCopier, "Setting final perms of %s to 0%o", dest, static_cast<unsigned>(sourceMode));
    if (chmod(dest, sourceMode) != 0) {
      TNLog(kSyslaneLevelError, kCopier, "chmod of '%s' failed: %s", dest, strerror(errno));
      return false;
    }
    return true;
  }
  TNLog(kSyslaneLevelDebug, kCopier, "Skipping post-traversal directory fixup for entity type 0%o at path %s",
        static_cast<unsigned>(mode & S_IFMT), entry.path.c_str());
  return true;
}

bool HierarchyCopy::patch(const SourceEntry& entry, const char* rel) {
  char dest[kPathBufferSize];
  mode_t mode = 0;
  if (!make_and_check_dest_path(destinationRoot.c_str(), rel, dest, &mode)) {
    TNLog(kSyslaneLevelError, kCopier, "Failed to make dest path for file %s", entry.path.c_str());
    return false;
  }
  if (mode == 0) {
    TNLog(kSyslaneLevelError, kCopier, "Entity does not exist at file location in dest path %s", dest);
    return false;
  }
  std::string temporary = std::string(dest) + ".XXXXXX";
  if (temporary.size() >= kPathBufferSize) {
    TNLog(kSyslaneLevelError, kCopier, "failed to make newfile path: %s.XXXXXXX", dest);
    return false;
  }
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    TNLog(kSyslaneLevelError, kCopier, "mktemp failed for %s : %s", temporary.c_str(), strerror(errno));
    return false;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  if (patch_file(entry.path.c_str(), dest, fd) != 0) {
    TNLog(kSyslaneLevelError, kCopier, "patch_file failed for:\n\t%s\n\t%s\n\t%s", entry.path.c_str(),
          temporary.c_str(), dest);
    return false;
  }
  if (fchmod(fd, mode & 07777) != 0) {
    TNLog(kSyslaneLevelError, kCopier, "chmod failed for %s : %s", temporary.c_str(), strerror(errno));
    return false;
  }
  close(fd);
  closer.fd = -1;
  if (rename(temporary.c_str(), dest) != 0) {
    TNLog(kSyslaneLevelError, kCopier, "rename of %s to %s failed: %s", temporary.c_str(), dest, strerror(errno));
    return false;
  }
  return true;
}

bool HierarchyCopy::file(const SourceEntry& entry, const char* rel, bool matched) {
  if (matched && leavesOut(command)) {
    TNLog(kSyslaneLevelDebug, kCopier, "Skipping link creation for %s", entry.path.c_str());
    return true;
  }
  if (matched && command.command == '^') return patch(entry, rel);
  char dest[kPathBufferSize];
  mode_t mode = 0;
  if (!make_and_check_dest_path(destinationRoot.c_str(), rel, dest, &mode)) {
    TNLog(kSyslaneLevelError, kCopier, "Failed to make dest path for file %s", entry.path.c_str());
    return false;
  }
  if (mode != 0) {
    TNLog(kSyslaneLevelError, kCopier, "Entity with mode 0%o exists at file location in dest path %s",
          static_cast<unsigned>(mode), dest);
    return false;
  }
  TNLog(kSyslaneLevelDebug, kCopier, "Hardlinking %s to %s", entry.path.c_str(), dest);
  if (link(entry.path.c_str(), dest) == 0) return true;
  TNLog(kSyslaneLevelError, kCopier, "link of %s to %s failed: %s", entry.path.c_str(), dest, strerror(errno));
  if (CopyFileTree(entry.path.c_str(), dest) != 0) {
    TNLog(kSyslaneLevelError, kCopier, "copyfile of %s to %s failed: %s", entry.path.c_str(), dest, strerror(errno));
    return false;
  }
  return true;
}

bool HierarchyCopy::symbolicLink(const SourceEntry& entry, const char* rel, bool matched) {
  if (matched && leavesOut(command)) return true;
  char dest[kPathBufferSize];
  mode_t mode = 0;
  if (!make_and_check_dest_path(destinationRoot.c_str(), rel, dest, &mode)) {
    TNLog(kSyslaneLevelError, kCopier, "Failed to make dest path for symlink %s", entry.path.c_str());
    return false;
  }
  if (mode != 0) {
    TNLog(kSyslaneLevelError, kCopier, "Entity with mode 0%o exists at symlink location in dest path %s",
          static_cast<unsigned>(mode), dest);
    return false;
  }
  TNLog(kSyslaneLevelDebug, kCopier, "Copying symlink %s to %s", entry.path.c_str(), dest);
  if (!_copy_symlink(entry.path.c_str(), dest)) {
    TNLog(kSyslaneLevelError, kCopier, "Failed to copy symlink %s to %s", entry.path.c_str(), dest);
    return false;
  }
  return true;
}

// Called after a match, once the current command is used up. Reading ahead at once means that a
// malformed command ends the copy here rather than when its path comes up.
bool HierarchyCopy::nextCommand() {
  if (!read_next_manifest_command(manifest, &command)) {
    TNLog(kSyslaneLevelError, kCopier, "Failed to read next manifest command");
    return false;
  }
  // command keeps the 'x', which the caller checks after the walk to learn that every command was
  // used.
  if (command.command == 'x') {
    TNLog(kSyslaneLevelDebug, kCopier, "Hit EOF so terminating manifest processing");
    pending = false;
  }
  return true;
}

// One plain clone into held descriptors: the destination directories of the
// walk's levels, of which the chain holds the deepest few open. Every item is
// reached from its held source directory, never by its path.
class HeldClone {
 public:
  std::string destinationName;  // for log lines
  TNCloneFileMode files = TNCloneFileMode::LinkElseCopy;
  // Where the root goes: the held directory itself (rootParent -1), or the
  // entry rootName of the held directory rootParent.
  int rootDirectory = -1;
  int rootParent = -1;
  std::string rootName;
  HeldDirectoryChain levels;
  uint64_t blocks = 0;

  bool directoryBefore(const SourceEntry& entry, const char* rel);
  bool directoryAfter(const SourceEntry& entry, const char* rel);
  bool file(const SourceEntry& entry, const char* rel);
  bool symbolicLink(const SourceEntry& entry, const char* rel);

 private:
  std::string shown(const char* rel) const { return *rel ? destinationName + "/" + rel : destinationName; }
  // The held parent of an entry and the entry's own name in it.
  bool parentOf(const SourceEntry& entry, int* parent, std::string* name) const {
    if (entry.level == 0) {
      if (rootParent < 0) return false;
      *parent = rootParent;
      *name = rootName;
      return true;
    }
    if (entry.level != levels.size() || levels.last() < 0) return false;
    *parent = levels.last();
    *name = entry.name;
    return true;
  }
  // What is at name in parent, not following a link: its mode, 0 when nothing is.
  static bool modeAt(int parent, const std::string& name, mode_t* mode) {
    struct stat st {};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      *mode = st.st_mode;
      return true;
    }
    *mode = 0;
    return errno == ENOENT;
  }
  // A name that must be free in the destination, with the entry kind's message.
  bool freeName(const SourceEntry& entry, const char* rel, const char* kind, int* parent, std::string* name) const {
    mode_t mode = 0;
    if (!parentOf(entry, parent, name) || !modeAt(*parent, *name, &mode)) {
      TNLog(kSyslaneLevelError, kCopier, "Failed to make dest path for %s %s", kind, entry.path.c_str());
      return false;
    }
    if (mode != 0) {
      TNLog(kSyslaneLevelError, kCopier, "Entity with mode 0%o exists at %s location in dest path %s",
            static_cast<unsigned>(mode), strcmp(kind, "symlink") == 0 ? "symlink" : "file", shown(rel).c_str());
      return false;
    }
    return true;
  }
};

bool HeldClone::directoryBefore(const SourceEntry& entry, const char* rel) {
  mode_t wanted = (entry.status.st_mode & 07777) | S_IWUSR;
  std::string dest = shown(rel);
  int fd = -1;
  HeldDirectoryChain::Ownership ownership = HeldDirectoryChain::Ownership::Owned;
  if (entry.level == 0 && rootParent < 0) {
    fd = rootDirectory;
    ownership = HeldDirectoryChain::Ownership::Borrowed;
  } else {
    int parent = -1;
    std::string name;
    mode_t mode = 0;
    if (!parentOf(entry, &parent, &name) || !modeAt(parent, name, &mode)) {
      TNLog(kSyslaneLevelError, kCopier, "Failed to make dest path for directory %s", entry.path.c_str());
      return false;
    }
    if (S_ISLNK(mode)) {
      TNLog(kSyslaneLevelError, kCopier, "Found symlink at destination path \"%s\"; this is not allowed.",
            dest.c_str());
      return false;
    }
    if (mode != 0 && !S_ISDIR(mode)) {
      TNLog(kSyslaneLevelError, kCopier,
            "Non-directory entity with mode 0%o exists at directory location in dest path %s",
            static_cast<unsigned>(mode), dest.c_str());
      return false;
    }
    if (mode == 0) {
      TNLog(kSyslaneLevelDebug, kCopier, "Making directory %s", dest.c_str());
      if (mkdirat(parent, name.c_str(), wanted) != 0) {
        TNLog(kSyslaneLevelError, kCopier, "mkdir of '%s' failed: %s", dest.c_str(), strerror(errno));
        return false;
      }
    }
    fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      TNLog(kSyslaneLevelError, kCopier, "open of '%s' failed: %s", dest.c_str(), strerror(errno));
      return false;
    }
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || ((st.st_mode & 07777) != wanted && fchmod(fd, wanted) != 0)) {
    TNLog(kSyslaneLevelError, kCopier, "Failed to make destination directory \"%s\" writable: %s", dest.c_str(),
          strerror(errno));
    if (ownership == HeldDirectoryChain::Ownership::Owned) close(fd);
    return false;
  }
  if (levels.push(fd, ownership) == -2) {
    TNLog(kSyslaneLevelError, kCopier, "open of '%s' failed: %s", dest.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool HeldClone::directoryAfter(const SourceEntry& entry, const char* rel) {
  if (entry.level + 1 != levels.size()) return true;
  // Held again before its own mode may close it to this process.
  if (!levels.reopenPrevious()) {
    TNLog(kSyslaneLevelError, kCopier, "Lost the destination directory above %s: %s", shown(rel).c_str(),
          strerror(errno));
    return false;
  }
  int fd = levels.last();
  mode_t sourceMode = entry.status.st_mode & 07777;
  struct stat st {};
  bool ok = true;
  if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != sourceMode) {
    TNLog(kSyslaneLevelDebug, kCopier, "Setting final perms of %s to 0%o", shown(rel).c_str(),
          static_cast<unsigned>(sourceMode));
    if (fchmod(fd, sourceMode) != 0) {
      TNLog(kSyslaneLevelError, kCopier, "chmod of '%s' failed: %s", shown(rel).c_str(), strerror(errno));
      ok = false;
    }
  }
  (void)levels.pop();  // the one before is already held
  return ok;
}

bool HeldClone::file(const SourceEntry& entry, const char* rel) {
  int parent = -1;
  std::string name;
  if (!freeName(entry, rel, "file", &parent, &name)) return false;
  std::string dest = shown(rel);
  if (files == TNCloneFileMode::LinkElseCopy) {
    TNLog(kSyslaneLevelDebug, kCopier, "Hardlinking %s to %s", entry.path.c_str(), dest.c_str());
    if (linkat(entry.parentFD, entry.name, parent, name.c_str(), 0) == 0) return true;
    TNLog(kSyslaneLevelError, kCopier, "link of %s to %s failed: %s", entry.path.c_str(), dest.c_str(),
          strerror(errno));
  } else {
    TNLog(kSyslaneLevelDebug, kCopier, "Copying %s to %s", entry.path.c_str(), dest.c_str());
  }
  if (CopyFileTreeAt(entry.parentFD, entry.name, parent, name) != 0) {
    TNLog(kSyslaneLevelError, kCopier, "copyfile of %s to %s failed: %s", entry.path.c_str(), dest.c_str(),
          strerror(errno));
    return false;
  }
  return true;
}

bool HeldClone::symbolicLink(const SourceEntry& entry, const char* rel) {
  int parent = -1;
  std::string name;
  if (!freeName(entry, rel, "symlink", &parent, &name)) return false;
  std::string dest = shown(rel);
  TNLog(kSyslaneLevelDebug, kCopier, "Copying symlink %s to %s", entry.path.c_str(), dest.c_str());
  TNLog(kSyslaneLevelDebug, "_copy_symlink", "Copying symlink %s to %s", entry.path.c_str(), dest.c_str());
  char target[kPathBufferSize];
  ssize_t n = readlinkat(entry.parentFD, entry.name, target, sizeof(target));
  bool ok = true;
  if (n < 0 || static_cast<size_t>(n) >= sizeof(target)) {
    TNLog(kSyslaneLevelError, "_copy_symlink", "Can't read symlink %s: %s", entry.path.c_str(),
          strerror(n < 0 ? errno : ENAMETOOLONG));
    ok = false;
  } else {
    target[n] = '\0';
    if (symlinkat(target, parent, name.c_str()) != 0) {
      TNLog(kSyslaneLevelError, "_copy_symlink", "Can't create symlink %s: %s", dest.c_str(), strerror(errno));
      ok = false;
    }
  }
  if (!ok) TNLog(kSyslaneLevelError, kCopier, "Failed to copy symlink %s to %s", entry.path.c_str(), dest.c_str());
  return ok;
}

// The walk of a plain clone over held descriptors.
bool runHeldClone(HeldClone& clone, const char* source, uint64_t* diskUsage) {
  bool walked = walkSource(source, [&](const SourceEntry& entry, const char* rel, EntryKind kind) {
    switch (kind) {
      case EntryKind::DirectoryBefore:
        return clone.directoryBefore(entry, rel) ? FileTreeAction::Continue : FileTreeAction::Stop;
      case EntryKind::DirectoryAfter:
        return clone.directoryAfter(entry, rel) ? FileTreeAction::Continue : FileTreeAction::Stop;
      case EntryKind::File:
        if (!clone.file(entry, rel)) return FileTreeAction::Stop;
        break;
      case EntryKind::Link:
        if (!clone.symbolicLink(entry, rel)) return FileTreeAction::Stop;
        break;
    }
    clone.blocks += static_cast<uint64_t>(entry.status.st_blocks);
    return FileTreeAction::Continue;
  });
  if (!walked) return false;
  if (diskUsage) *diskUsage = clone.blocks * 512;
  return true;
}

}  // namespace

// Clones the contents of source straight into an open directory, which remains the caller's to
// close. rootParent keeps its -1, and that is what marks the held directory as the root. The name
// serves log lines only and may be null.
bool hardlink_copy_hierarchy_at(const char* source, int destinationDirectory, const char* destinationName,
                                TNCloneFileMode files, uint64_t* diskUsage) {
  HeldClone clone;
  clone.destinationName = destinationName ? destinationName : "";
  clone.files = files;
  clone.rootDirectory = destinationDirectory;
  return runHeldClone(clone, source, diskUsage);
}

bool hardlink_copy_hierarchy(const char* source, const char* destination, const char* manifest, const char* version,
                             const char* shortVersion, const char* infoPlistHash, const char* executablePath,
                             const std::vector<std::string>* supportedDevices, uint64_t* diskUsage) {
  (void)executablePath;  // kept for callers; the walk needs nothing of it
  HierarchyCopy copy;
  if (manifest) {
    char resolved[PATH_MAX];
    if (!realpath(destination, resolved)) {
      int err = errno;
      TNLog(kSyslaneLevelError, kCopier, "realpath of '%s' failed at element '%s': %s", destination,
            firstUnresolvedPrefix(destination).c_str(), strerror(err));
      return false;
    }
    copy.destinationRoot = resolved;
    copy.manifest = open_delta_manifest(manifest, version, shortVersion, infoPlistHash, supportedDevices);
    if (!copy.manifest) {
      TNLog(kSyslaneLevelError, kCopier, "Failed to open manifest %s", manifest);
      return false;
    }
    if (!read_next_manifest_command(copy.manifest, &copy.command)) {
      TNLog(kSyslaneLevelError, kCopier, "Failed to read first manifest command");
      return false;
    }
    copy.pending = copy.command.command != 'x';
  } else {
    if (strlen(destination) >= kPathBufferSize) {
      TNLog(kSyslaneLevelError, kCopier, "Destination path was too long");
      return false;
    }
    char resolved[kPathBufferSize];
    mode_t mode = 0;
    if (!realpath_parent_no_symlink(destination, resolved, &mode)) {
      TNLog(kSyslaneLevelError, kCopier, "Failed to realpath parent of %s", destination);
      return false;
    }
    if (mode != 0 && !S_ISDIR(mode)) {
      TNLog(kSyslaneLevelError, kCopier, "Entity exists at %s but it's not a directory", resolved);
      return false;
    }
    // From here on the clone goes by descriptor, from the resolved parent.
    std::string root = resolved;
    size_t slash = root.rfind('/');
    std::string parentPath = slash == 0 ? "/" : root.substr(0, slash);
    int parent = open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) {
      TNLog(kSyslaneLevelError, kCopier, "Failed to realpath parent of %s", destination);
      return false;
    }
    HeldClone clone;
    clone.destinationName = root;
    clone.rootParent = parent;
    clone.rootName = root.substr(slash + 1);
    bool cloned = runHeldClone(clone, source, diskUsage);
    close(parent);
    return cloned;
  }

  bool walked = walkSource(source, [&](const SourceEntry& entry, const char* rel, EntryKind kind) {
    bool matched = copy.pending && kind != EntryKind::DirectoryAfter && strcmp(copy.command.path, rel) == 0;
    if (matched)
      TNLog(kSyslaneLevelDebug, kCopier, "Command '%c' with path %s matched relpath %s", copy.command.command,
            copy.command.path, rel);
    bool ok = true;
    copy.skipContents = false;
    switch (kind) {
      case EntryKind::DirectoryBefore: ok = copy.directoryBefore(entry, rel, matched); break;
      case EntryKind::DirectoryAfter: ok = copy.directoryAfter(entry, rel); break;
      case EntryKind::File: ok = copy.file(entry, rel, matched); break;
      case EntryKind::Link: ok = copy.symbolicLink(entry, rel, matched); break;
    }
    if (!ok) return FileTreeAction::Stop;
    if (kind == EntryKind::File || kind == EntryKind::Link)
      copy.blocks += static_cast<uint64_t>(entry.status.st_blocks);
    if (matched && !copy.nextCommand()) return FileTreeAction::Stop;
    return copy.skipContents ? FileTreeAction::SkipContents : FileTreeAction::Continue;
  });
  if (!walked) return false;
  if (copy.manifest && copy.command.command != 'x') {
    TNLog(kSyslaneLevelError, kCopier,
          "Got done processing bundle but there were still commands remaining in manifest.");
    return false;
  }
  if (diskUsage) *diskUsage = copy.blocks * 512;
  return true;
}
