// Format dispatch and whole-file reading and atomic writing.
#include "platform/plist/PlistSerialization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileops/AtomicWrite.h"
#include "platform/foundation/Format.h"

namespace {
// Any "bplist" version goes to the binary reader, which names a version it does not read.
constexpr char kBinaryMagic[] = "bplist";

// Picks the binary or the XML codec and moves whole files through it. Reading opens, checks and
// loads the file, then hands the bytes to PlistDecode, which chooses a decoder by their first six
// bytes. Writing encodes completely in memory before anything goes to the atomic writer.
TNErrorRef posixError(int err, const char* call, const std::string& path) {
  return TNError::posix(err, TNFormat("%s(%s): %s", call, path, strerror(err)));
}
}  // namespace

std::optional<PlistValue> PlistDecode(const uint8_t* bytes, size_t length, PlistFormat* formatOut,
                                      TNErrorRef* error, const PlistLimits& limits) {
  // The length test keeps memcmp inside the buffer. Everything else, empty input included, goes to
  // the XML decoder.
  if (length >= 6 && memcmp(bytes, kBinaryMagic, 6) == 0) {
    auto v = PlistDecodeBinary(bytes, length, error, limits);
    if (v && formatOut) *formatOut = PlistFormat::Binary;
    return v;
  }
  auto v = PlistDecodeXML(bytes, length, error, limits);
  if (v && formatOut) *formatOut = PlistFormat::XML;
  return v;
}

bool PlistEncode(const PlistValue& value, PlistFormat format, PlistData* out, TNErrorRef* error) {
  return format == PlistFormat::Binary ? PlistEncodeBinary(value, out, error)
                                       : PlistEncodeXML(value, out, error);
}

std::optional<PlistValue> PlistReadFile(const std::string& path, PlistFormat* formatOut,
                                        TNErrorRef* error) {
  return PlistReadFileAt(AT_FDCWD, path, path, formatOut, error);
}

std::optional<PlistValue> PlistReadFileAt(int dirFD, const std::string& name, const std::string& path,
                                          PlistFormat* formatOut, TNErrorRef* error) {
  int fd = openat(dirFD, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    TNSetError(error, posixError(errno, "open", path));
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    TNSetError(error, posixError(err, "fstat", path));
    return std::nullopt;
  }
  PlistLimits limits;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limits.maxInputBytes) {
    close(fd);
    TNSetError(error, TNError::make(kGeneralErrorDomain, kGeneralErrorFileRead,
                                    {{kLocalizedDescriptionKey,
                                      TNFormat("%s is not a regular file of a readable size", path)}}));
    return std::nullopt;
  }
  PlistData bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      TNSetError(error, posixError(err, "read", path));
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(done);
  return PlistDecode(bytes.data(), bytes.size(), formatOut, error, limits);
}

bool PlistWriteFile(const PlistValue& value, const std::string& path, PlistFormat format,
                    TNErrorRef* error) {
  PlistData bytes;
  // An encoding failure returns before the target path is touched.
  if (!PlistEncode(value, format, &bytes, error)) return false;
  return WriteFileAtomically(path, bytes.data(), bytes.size(), 0644, error);
}
