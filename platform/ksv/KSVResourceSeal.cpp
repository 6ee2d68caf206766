// The bundle's resource seal: every file of the bundle against the hashes sealed for it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/fileops/ReadLink.h"
#include "platform/foundation/Format.h"
#include "platform/ksv/KSVInternal.h"
#include "platform/ksv/KSVSignatureBlob.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"

namespace {

// Compares a bundle's tree on disk with the "files2" dictionary of its seal. The walk first
// records every non-directory entry in a map keyed by relative path, then the check drops what the
// signature covers elsewhere and removes each path the seal names. Whatever remains in the map was
// added after sealing. Differences don't stop the comparison, so all of them can be logged, while
// the returned number is that of the first one met; a malformed seal or a failed walk returns at
// once.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxEntries = 200000;

// One non-directory entry. At most one of the digests is filled; both stay empty for links, for
// devices, and for files whose seal entry asks for no hash.
struct Found {
  bool symlink = false;
  std::string linkTarget;
  std::vector<uint8_t> sha1;
  std::vector<uint8_t> sha256;
};

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Walks the tree below dirFD without following links, hashing each regular
// file with the one digest its seal entry is checked by (SHA-256 when the
// entry has it, else SHA-1), or taking the SHA-256 digest the caller knows
// for the file as it still is. A file without an entry needs no hash: it is
// covered by other means or reported as added either way.
uint32_t walk(int dirFD, const std::string& prefix, int depth, const PlistDictionary& files,
              const KSVKnownFileDigests* known, std::map<std::string, Found>* found) {
  if (depth > kMaxDepth) return kKSVErrorMalformedResourceSeal;
  int fd = dup(dirFD);
  if (fd < 0) return KSVPOSIXErrorNumber(errno);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    return KSVPOSIXErrorNumber(err);
  }
  rewinddir(dir);
  uint32_t result = 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (found->size() > kMaxEntries) {
      result = kKSVErrorMalformedResourceSeal;
      break;
    }
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = KSVPOSIXErrorNumber(errno);
      break;
    }
    Found f;
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        result = KSVPOSIXErrorNumber(errno);
        break;
      }
      result = walk(child, rel, depth + 1, files, known, found);
      close(child);
      if (result) break;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!ReadLinkAt(dirfd(dir), name.c_str(), &f.linkTarget)) {
        result = KSVPOSIXErrorNumber(errno);
        break;
      }
      f.symlink = true;
    } else if (S_ISREG(st.st_mode)) {
      const PlistDictionary* entry = files.dictionary(rel);
      const bool wantsSHA256 = entry && entry->data("hash2");
      const bool wantsSHA1 = entry && !wantsSHA256 && entry->data("hash");
      const std::array<uint8_t, 32>* digest = wantsSHA256 && known ? known->find(st) : nullptr;
      if (digest) {
        f.sha256.assign(digest->begin(), digest->end());
      } else if ((wantsSHA1 || wantsSHA256) &&
          (result = KSVHashFileAt(dirfd(dir), name, wantsSHA1 ? &f.sha1 : nullptr, wantsSHA256 ? &f.sha256 : nullptr)))
        break;
    }
    // Devices, sockets and pipes have no hash, so no seal entry matches them.
    (*found)[rel] = std::move(f);
  }
  closedir(dir);
  return result;
}

void report(bool logErrors, const char* what, const std::string& path) {
  if (logErrors) SyslaneSystemLog(kSyslaneLevelError, "ksv", TNFormat("resource %s: %@", what, path));
}

}  // namespace

void KSVKnownFileDigests::add(const struct stat& status, const std::array<uint8_t, 32>& sha256) {
  entries_[{status.st_dev, status.st_ino}] = Entry{status.st_size, status.st_mtim, status.st_ctim, sha256};
}

const std::array<uint8_t, 32>* KSVKnownFileDigests::find(const struct stat& status) const {
  auto it = entries_.find({status.st_dev, status.st_ino});
  if (it == entries_.end() || !S_ISREG(status.st_mode)) return nullptr;
  const Entry& e = it->second;
  if (e.size != status.st_size || !sameTime(e.modified, status.st_mtim) || !sameTime(e.changed, status.st_ctim))
    return nullptr;
  return &e.sha256;
}

uint32_t KSVCheckResourceSeal(int bundleFD, const std::vector<uint8_t>& sealBytes,
                              const std::string& executableName, bool logErrors,
                              const KSVKnownFileDigests* knownDigests) {
  auto seal = PlistDecode(sealBytes.data(), sealBytes.size(), nullptr, nullptr);
  const PlistDictionary* sealDict = seal ? seal->dictionary() : nullptr;
  const PlistDictionary* files = sealDict ? sealDict->dictionary("files2") : nullptr;
  if (!files) return kKSVErrorMalformedResourceSeal;

  std::map<std::string, Found> found;
  if (uint32_t err = walk(bundleFD, "", 0, *files, knownDigests, &found)) return err;
  // What the signature covers by other means.
  for (auto it = found.begin(); it != found.end();) {
    const std::string& rel = it->first;
    bool covered = rel == "Info.plist" || rel == executableName || rel.rfind("_CodeSignature/", 0) == 0;
    it = covered ? found.erase(it) : std::next(it);
  }

  uint32_t result = 0;
  for (const auto& [path, value] : *files) {
    const PlistDictionary* entry = value.dictionary();
    if (!entry) return kKSVErrorMalformedResourceSeal;
    bool optional = entry->find("optional") && entry->find("optional")->boolValue();
    auto it = found.find(path);
    if (it == found.end()) {
      if (!optional) {
        report(logErrors, "missing", path);
        if (!result) result = kKSVErrorResourceMissing;
      }
      continue;
    }
    const Found& f = it->second;
    bool matches;
    if (const std::string* link = entry->string("symlink")) {
      matches = f.symlink && f.linkTarget == *link;
    } else if (const PlistData* hash2 = entry->data("hash2")) {
      matches = !f.symlink && !f.sha256.empty() && *hash2 == f.sha256;
    } else if (const PlistData* hash = entry->data("hash")) {
      matches = !f.symlink && !f.sha1.empty() && *hash == f.sha1;
    } else {
      return kKSVErrorMalformedResourceSeal;
    }
    if (!matches) {
      report(logErrors, "modified", path);
      if (!result) result = kKSVErrorResourceModified;
    }
    found.erase(it);
  }
  for (const auto& [path, f] : found) {
    report(logErrors, "added", path);
    if (!result) result = kKSVErrorResourceAdded;
  }
  return result;
}
