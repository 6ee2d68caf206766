// Process utilities and property-list helpers.
#include "library/base/TNUtilities.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNOwnershipWalk.h"
#include "platform/bundle/ZCBundle.h"
#include "platform/cpumon/CpuUsageMonitor.h"
#include "platform/ipc/Transaction.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/queue/WorkQueue.h"
#include "platform/vpn/VPNSessionControl.h"

namespace {
// Number of assertions not yet cleared, over all threads. Just two of its steps reach the monitor:
// 0 to 1 switches it off and 1 to 0 brings its defaults back.
std::atomic<int32_t> gResourceUsageCount{0};
// TNLoadInfoPlist holds this from the creation of its bundle object until it returns, so one
// Info.plist is read at a time.
std::mutex gInfoPlistMutex;
// Upper bound of the buffer in _ReadFile; a smaller file gets a buffer of its own size.
constexpr size_t kDigestChunk = 65536;
}  // namespace

// fetch_add gives the count before the step, so the caller that finds 0 is the one that disables
// the monitor. Two overlapping tasks take the count through 0, 1, 2, 1, 0: the first assert
// disables, the second changes nothing, and the last clear restores.
void TNAssertHighResourceUsage() {
  if (gResourceUsageCount.fetch_add(1, std::memory_order_seq_cst) == 0) {
    (void)CpuUsageMonitorDisable(getpid());  // failures of the monitor call change nothing for the work
  }
}

// fetch_sub also gives the earlier count, so 1 marks the last open assertion. A clear without its
// assert would take the count to -1; the next assert would then find -1 instead of 0 and leave the
// monitor running.
void TNClearResourceAssertion() {
  if (gResourceUsageCount.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    (void)CpuUsageMonitorRestoreDefaults(getpid());  // as above
  }
}

// A null keys pointer asks for the whole dictionary, a set asks for a filtered one. The two
// branches fail separately, but each failure ends in a log line and nullopt, so the caller learns
// that there is no dictionary and not why.
std::optional<PlistDictionary> TNLoadInfoPlist(const URL& bundleURL, const std::set<std::string>* keys) {
  static const char* kFunction = "TNLoadInfoPlist";
  URL infoURL = bundleURL.URLByAppendingPathComponent("Info.plist");
  // Checked before the mutex is taken, so a bundle without an Info.plist does not wait for other
  // readers. It is logged at debug level, while the failures below are logged as errors.
  if (TNFileManager::defaultManager()->itemDoesNotExistAtURL(infoURL)) {
    TNLog(kSyslaneLevelDebug, kFunction, "Missing Info.plist at %@", infoURL);
    return std::nullopt;
  }
  // Declared before bundle: locals are destroyed in reverse order, so this function's reference to
  // the bundle object is dropped while the mutex is still held.
  std::lock_guard<std::mutex> lock(gInfoPlistMutex);
  std::shared_ptr<ZCBundle> bundle = ZCBundle::createUncached(bundleURL);
  if (!bundle) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to create ZCBundle from URL %@", bundleURL);
    return std::nullopt;
  }
  if (keys) {
    std::optional<PlistValue> filtered = bundle->filteredInfoPlist(*keys, 1);
    if (!filtered) {
      // The set is copied into a property-list array because the log line prints the keys as one
      // %@ value.
      PlistArray keyArray(keys->begin(), keys->end());
      TNLog(kSyslaneLevelError, kFunction, "Failed to get filtered Info.plist with keys %@ from bundle %@", keyArray,
            bundle->description());
      return std::nullopt;
    }
    // The filter hands back a general property-list value, so its type has to be checked before
    // dictionary() is dereferenced below.
    if (!filtered->isDictionary()) {
      TNLog(kSyslaneLevelError, kFunction,
            "Object returned from _ZCBundleCreateFilteredInfoPlist was not a dictionary, was type %@",
            filtered->typeName());
      return std::nullopt;
    }
    return *filtered->dictionary();
  }
  std::optional<PlistDictionary> info = bundle->infoDictionary();
  if (!info) {
    TNLog(kSyslaneLevelError, kFunction, "ZCBundleGetInfoDictionary failed for bundle %@", bundleURL);
    return std::nullopt;
  }
  // The whole dictionary goes out without the kZCBundleInfoPlistURLKey entry. The filtered branch
  // has returned before this point and removes nothing.
  info->remove(kZCBundleInfoPlistURLKey);
  return info;
}

namespace {

// Reads the whole file into the digest; false (logged) on any failure.
bool _ReadFile(const char* path, EVP_MD_CTX* context) {
  static const char* kFunction = "_ReadFile";
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before logging, since the log call may change it, and put back afterwards
    // because TNCreateSHA256Digest prints it in its own message.
    int err = errno;
    TNLog(kSyslaneLevelError, kFunction, "failed to open %s : %s", path, strerror(err));
    errno = err;
    return false;
  }
  // Closes the descriptor on every return below, the early failures included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    TNLog(kSyslaneLevelError, kFunction, "failed to stat %s : %s", path, strerror(err));
    errno = err;
    return false;
  }
  // The size at this moment fixes how much is hashed: bytes appended later are not read, and a
  // file that shrinks meanwhile ends in the zero-byte case below.
  off_t left = st.st_size;
  // An empty file is a success that feeds nothing, so its digest is that of zero bytes.
  if (left <= 0) return true;
  size_t size = static_cast<size_t>(left) < kDigestChunk ? static_cast<size_t>(left) : kDigestChunk;
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    TNLog(kSyslaneLevelError, kFunction, "malloc failed for %ld bytes: %s", static_cast<long>(size), strerror(ENOMEM));
    errno = ENOMEM;
    return false;
  }
  while (left > 0) {
    // Caps the last read at what is left. A file of 70000 bytes gets a 65536-byte buffer; if reads
    // come back full, the second asks for 4464.
    size_t want = static_cast<size_t>(left) < size ? static_cast<size_t>(left) : size;
    ssize_t n = read(fd, buffer.data(), want);
    // A read interrupted by a signal has consumed nothing, so the same request is simply made
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      TNLog(kSyslaneLevelError, kFunction, "read failed for %s : %s", path, strerror(err));
      errno = err;
      return false;
    }
    // End of file while bytes are still due means the file became shorter after fstat. read sets
    // no errno for this, so EIO is supplied for the caller's message.
    if (n == 0) {
      TNLog(kSyslaneLevelError, kFunction, "read failed for %s, got %lld bytes", path, static_cast<long long>(n));
      errno = EIO;
      return false;
    }
    EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(n));
    // Subtracts what was really read, not what was asked for, so short reads just lead to more
    // rounds.
    left -= n;
  }
  return true;
}

}  // namespace

std::optional<std::string> TNCreateSHA256Digest(const URL& url) {
  static const char* kFunction = "TNCreateSHA256Digest";
  // The unique_ptr frees the context on each return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read %@ : %s", url, strerror(ENOMEM));
    return std::nullopt;
  }
  if (!_ReadFile(url.path().c_str(), context.get())) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to read %@ : %s", url, strerror(errno));
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    // High half of the byte first, then the low half: 0xa7 becomes "a7". The 32 bytes of SHA-256
    // thus give 64 characters.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

void TNRunTransactionalTask(const std::shared_ptr<WorkQueue>& queue, std::function<void()> callback) {
  // Begun on the calling thread before the task is queued, so the transaction also covers the time
  // the task spends waiting. The queued block ends it even when callback is empty.
  KEPiporaTransaction::beginTransaction();
  queue->async([callback = std::move(callback)] {
    if (callback) callback();
    KEPiporaTransaction::endTransaction();
  });
}

std::optional<PlistDictionary> TNDictionaryWithContentsOfURL(const URL& url, unsigned options, TNErrorRef* error) {
  (void)options;  // values read here are always mutable copies
  TNErrorRef readError;
  std::optional<PlistValue> value = PlistReadFile(url.path(), nullptr, &readError);
  if (!value) {
    TNSetError(error, readError);
    return std::nullopt;
  }
  // dictionary() gives null for another type, which falls through to the not-a-dictionary error.
  if (PlistDictionary* d = value->dictionary()) return std::move(*d);
  TNSetError(error, TNError::make(kGeneralErrorDomain, kGeneralErrorNotADictionary));
  return std::nullopt;
}

std::optional<PlistDictionary> TNMutableDictionaryWithContentsOfURL(const URL& url, unsigned options,
                                                                    TNErrorRef* error) {
  return TNDictionaryWithContentsOfURL(url, options | kTNPropertyListMutableContainers, error);
}

bool TNWriteDictionaryToURL(const PlistDictionary& dictionary, const URL& url, unsigned format, unsigned options,
                            TNErrorRef* error) {
  (void)options;  // every write is atomic
  // Checked before anything is written, so an unknown format leaves an existing file at url
  // untouched.
  if (format != kTNPropertyListXMLFormat && format != kTNPropertyListBinaryFormat) {
    TNSetError(error, TNError::make(kGeneralErrorDomain, kGeneralErrorPropertyListUnencodable,
                                    {{kLocalizedDescriptionKey, TNFormat("Unknown property list format %u", format)}}));
    return false;
  }
  return PlistWriteFile(PlistValue(dictionary), url.path(),
                        format == kTNPropertyListBinaryFormat ? PlistFormat::Binary : PlistFormat::XML, error);
}

// Takes exactly length bytes, embedded NULs included; the overload below stops at the first NUL
// and needs a non-null path.
std::string TNStringWithFileSystemRepresentation(const char* bytes, size_t length) {
  return std::string(bytes, length);
}

std::string TNStringWithFileSystemRepresentation(const char* path) {
  return TNStringWithFileSystemRepresentation(path, strlen(path));
}

// Compares whole components, so "a/../b" matches while "a..b" does not.
bool TNContainsDotDotPathComponents(const std::string& path) {
  for (const std::string& c : TNPathComponents(path)) {
    if (c == "..") return true;
  }
  return false;
}

bool TNPathIsInDirectory(const std::string& path, const std::string& directory) {
  auto trimmed = [](std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  std::string_view p = trimmed(path), d = trimmed(directory);
  if (d.empty() || p.size() < d.size() || p.compare(0, d.size(), d) != 0) return false;
  // After the prefix match, the next character must start a new component. For "/a/bc" and "/a/b"
  // it is 'c', so the answer is false. The root needs its own case because its slash is already
  // part of the prefix: in "/a" the next character is 'a'.
  return p.size() == d.size() || d == "/" || p[d.size()] == '/';
}

bool _HasSkipDovikAppInstallEA(const URL& bundleURL) {
  unsigned char value = 0;
  std::string name = TNXattrName(kTNSkipDovikAppInstallAttributeName);
  // The l form reads the attribute of a link itself, not of its target. The result must be exactly
  // one byte: an empty value gives 0, and a longer one fails because the buffer holds one byte. A
  // stored zero counts as not set.
  return lgetxattr(bundleURL.path().c_str(), name.c_str(), &value, 1) == 1 && value != 0;
}

bool _SetSkipDovikAppInstallEA(const URL& bundleURL) {
  const unsigned char value = 1;
  std::string name = TNXattrName(kTNSkipDovikAppInstallAttributeName);
  // Flags of 0 create the attribute or replace an existing one, so setting the mark twice
  // succeeds.
  if (lsetxattr(bundleURL.path().c_str(), name.c_str(), &value, 1, 0) != 0) {
    TNLog(kSyslaneLevelError, "_SetSkipDovikAppInstallEA", "Failed to set xattr %s on %s: %s", name.c_str(),
          bundleURL.path().c_str(), strerror(errno));
    return false;
  }
  return true;
}

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Walks both strings together, taking a whole digit run when both stand at a digit and a single
// byte otherwise. For "8.10" and "8.2" the runs "8" and the dots match, then "10" is longer than
// "2" and the answer is 1.
int TNCompareVersionStrings(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      // Compared as digit strings, not converted, so that a hostile run of a
      // thousand digits neither overflows nor wraps.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      size_t ai = i, bj = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      size_t alen = i - ai, blen = j - bj;
      // With leading zeros gone, the longer run is the larger number; equal lengths are settled by
      // comparing the text. "0" and "00" both shrink to length 0 and count as equal, so "1.02"
      // equals "1.2".
      if (alen != blen) return alen < blen ? -1 : 1;
      int order = a.compare(ai, alen, b, bj, blen);
      if (order != 0) return order < 0 ? -1 : 1;
      continue;
    }
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // Here at least one string is used up, and the one with bytes left sorts later: "3" against
  // "3.0" leaves ".0" in b and gives -1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool TNStopVPNPluginSessions(const std::string& pluginIdentifier, std::chrono::nanoseconds limit,
                             const char* function) {
  if (pluginIdentifier.find('\0') != std::string::npos) {
    TNLog(kSyslaneLevelError, function, "Failed to convert VPN bundle ID %@ to string", pluginIdentifier);
    return true;
  }
  const char* pluginType = pluginIdentifier.c_str();
  TNLog(kSyslaneLevelNotice, function, "Asking networking stack to unload VPN plugin with identifier %s", pluginType);
  // The answer may come after this wait gave up: it holds the semaphore itself.
  auto stopped = std::make_shared<CountingSemaphore>(0);
  VPNSessionStopAllWithPluginType(pluginType, WorkQueue::global(QualityOfService::UserInitiated),
                                  [stopped] { stopped->signal(); });
  // The timeout only ends this wait; the request itself is not withdrawn.
  if (!stopped->waitFor(limit)) return false;
  TNLog(kSyslaneLevelNotice, function, "Plugin %s was unloaded", pluginType);
  return true;
}
