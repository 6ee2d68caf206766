// Signature validation of an executable or a bundle: every slice's code directories, special
// slots and CMS signer, then the resource seal, the trust decision and the info dictionary.
//
// The executable is never read whole: its headers and signatures are read where they lie, and
// its code is read in blocks, each block hashed for every code directory while it is in cache,
// the blocks shared among a few threads. Memory stays the same whatever the file's size.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/ksv/KSVInternal.h"
#include "platform/ksv/KSVMachO.h"
#include "platform/ksv/KSVSignatureBlob.h"
#include "platform/plist/PlistSerialization.h"

namespace {

// Validates the code signature of an executable or bundle and reports the signing identity as a
// dictionary. validate opens the target, loads the bundle's parts if it is a directory, and runs
// checkSlice on each slice, which ties code pages and special slots to the code directories. Only
// then does it check the resource seal, compare the slices, verify the CMS signers and look for a
// profile. Hashes thus come before trust: what checkSlice returns is consistent with the file but
// not yet vouched for by a signer. The remaining entry points read or hash single files and share
// the same file checks.
constexpr size_t kMaxFileBytes = size_t(2) << 30;
// Far beyond the signature of any real code (its hashes are a few percent of
// the code they seal); it bounds what reading one costs.
constexpr uint32_t kMaxSignatureBytes = 64u << 20;
// Code is read in blocks of this size, and handed to threads in chunks of
// this size (or of the largest page, when larger); small code is hashed
// without threads.
constexpr uint64_t kBlockBytes = 256u << 10;
constexpr uint64_t kChunkBytes = 4u << 20;
// Counts the calling thread too, so run starts at most three extra ones.
constexpr unsigned kMaxHashWorkers = 4;

struct Options {
  bool signatureOnly = false;
  bool logResourceErrors = false;
  bool allowAdHoc = false;
};

// An option that is missing or not a number stays off, as do all three when options is null; the
// defaults are the strict choice.
Options readOptions(const PlistDictionary* options) {
  Options o;
  if (!options) return o;
  auto flag = [&](const char* key) {
    const PlistValue* v = options->find(key);
    return v && v->isNumber() && v->boolValue();
  };
  o.signatureOnly = flag(kKSVValidationOptionValidateSignatureOnly);
  o.logResourceErrors = flag(kKSVValidationOptionLogResourceErrors);
  o.allowAdHoc = flag(kKSVValidationOptionAllowAdHocSigning);
  return o;
}

// What the bundle around an executable contributes to the check.
struct BundleContext {
  // Stays false for a bare executable; checkSpecialSlots then leaves the Info.plist and resource
  // slots unexamined.
  bool isBundle = false;
  // The file's bytes as stored, since the sealed hash is over those and not over the decoded
  // dictionary.
  std::vector<uint8_t> infoPlist;
  std::optional<std::vector<uint8_t>> resourceSeal;  // CodeResources, when present
  bool checkResources = false;
};

// What a slice says of itself once its hashes matched. validate compares these between slices,
// then passes cms and signedCodeDirectory to the CMS check; until that succeeds no signer stands
// behind them.
struct SliceResult {
  std::string identifier;
  std::optional<std::string> team;
  std::vector<uint8_t> entitlements;  // property-list bytes, empty when none
  std::vector<uint8_t> cdHash;
  std::vector<uint8_t> cms;
  std::vector<uint8_t> signedCodeDirectory;
  std::vector<KSVCodeDirectoryDigest> directoryDigests;  // of every code directory, in slot order
};

// Reads exactly `length` bytes at `offset`; a file that ends early is a malformed executable.
uint32_t readAt(int fd, uint64_t offset, uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    // pread takes its offset as an argument and leaves the descriptor's position alone, so the
    // hashing threads can share one fd. A short read continues from done, and an interrupted one
    // asks for the same range again.
    ssize_t n = pread(fd, out + done, length - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KSVPOSIXErrorNumber(errno);
    if (n == 0) return kKSVErrorMalformedExecutable;
    done += size_t(n);
  }
  return 0;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct DigestDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Checks the code pages of one slice against every code directory's page
// hashes in one pass over the code.
class PageChecker {
 public:
  // Keeps references, not copies: the directories vector and the code directories it points to
  // must outlive the checker.
  PageChecker(int fd, uint64_t sliceOffset, uint64_t codeLimit, const std::vector<const KSVCodeDirectory*>& directories)
      : fd_(fd), sliceOffset_(sliceOffset), codeLimit_(codeLimit), directories_(directories),
        firstMismatch_(uint32_t(directories.size())) {}

  // 0 with *firstMismatch the index of the first directory a page of which does
  // not match (directories.size() when all match), or a read error.
  uint32_t run(uint32_t* firstMismatch);

 private:
  struct Directory {
    const KSVCodeDirectory* cd;
    // For pageSizeLog2 0 this is the whole code limit, making the code one single page.
    uint64_t pageSize;
    // Borrowed from digests_, which owns it.
    EVP_MD* md;
  };
  void work();
  uint32_t checkChunk(uint64_t chunk, std::vector<std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>>& contexts,
                      uint8_t* buffer);
  void mismatchAt(uint32_t directory) {
    // An atomic minimum. A failed exchange reloads current, and the loop stops once a smaller
    // index is stored; if threads report 2 and 1, the result is 1 in either order.
    uint32_t current = firstMismatch_.load(std::memory_order_relaxed);
    while (directory < current && !firstMismatch_.compare_exchange_weak(current, directory)) {
    }
  }

  const int fd_;
  const uint64_t sliceOffset_;
  const uint64_t codeLimit_;
  const std::vector<const KSVCodeDirectory*>& directories_;
  // Filled by run before any thread starts and only read afterwards, so it needs no lock.
  std::vector<Directory> plan_;
  std::vector<std::unique_ptr<EVP_MD, DigestDeleter>> digests_;
  uint64_t chunkBytes_ = 0;
  uint64_t chunks_ = 0;
  // The next chunk nobody has claimed; it can run past chunks_, which tells a worker to stop.
  std::atomic<uint64_t> nextChunk_{0};
  // Starts at the number of directories, meaning no mismatch, and only ever goes down.
  std::atomic<uint32_t> firstMismatch_;
  // The first error stored stays; later ones fail the exchange against 0 and are dropped.
  std::atomic<uint32_t> error_{0};
};

// Plans the work, shares the chunks out and waits for the workers. Good for one call per object,
// because plan_ is appended to and nextChunk_ is not reset.
uint32_t PageChecker::run(uint32_t* firstMismatch) {
  uint64_t stride = 1;
  for (const KSVCodeDirectory* cd : directories_) {
    Directory d{cd, cd->pageSizeLog2 ? uint64_t(1) << cd->pageSizeLog2 : codeLimit_, nullptr};
    // Both the full and the truncated SHA-256 types end up at SHA256; the comparison in checkChunk
    // looks at hashSize bytes only.
    const char* name = cd->hashType == kKSVHashTypeSHA1 ? "SHA1" : cd->hashType == kKSVHashTypeSHA384 ? "SHA384" : "SHA256";
    digests_.emplace_back(EVP_MD_fetch(nullptr, name, nullptr));
    if (!digests_.back()) return kKSVErrorInternal;
    d.md = digests_.back().get();
    stride = std::max(stride, d.pageSize);
    plan_.push_back(d);
  }
  // Also keeps a zero page size, which arises from pageSizeLog2 0 with no code, away from the
  // divisions below.
  if (codeLimit_ == 0 || plan_.empty()) {
    *firstMismatch = firstMismatch_;
    return 0;
  }
  // Chunks start on a boundary of the largest page, which is one of every
  // smaller page too, so no page is split between two threads.
  chunkBytes_ = std::max(stride, (kChunkBytes + stride - 1) / stride * stride);
  // Rounded up so that the tail gets a chunk: 10 MiB of code with 4 KiB pages gives 4 MiB chunks
  // and (10 + 4 - 1) / 4 = 3 of them, the last one 2 MiB long.
  chunks_ = (codeLimit_ + chunkBytes_ - 1) / chunkBytes_;
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1. With
  // 3 chunks, at most 3 workers are used.
  unsigned workers = unsigned(std::min<uint64_t>({chunks_, kMaxHashWorkers, std::max(1u, std::thread::hardware_concurrency())}));
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread is a worker as well and calls work() itself.
  // Even with no extra thread the whole range gets done.
  for (unsigned i = 1; i < workers; i++) {
    try {
      threads.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads, same result
    }
  }
  work();
  // The joins must come before the results are read: they make every worker's stores visible and
  // end the use of this object's fields by other threads.
  for (std::thread& t : threads) t.join();
  // An error outranks a mismatch, since a run that was cut short has not compared every page.
  if (uint32_t err = error_.load()) return err;
  *firstMismatch = firstMismatch_;
  return 0;
}

// One worker's loop: it claims chunks until none are left, an error is stored or directory 0 has
// failed. Contexts and buffer belong to the worker, so threads share nothing but the atomics and
// the read-only plan.
void PageChecker::work() {
  std::vector<std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>> contexts;
  for (size_t i = 0; i < plan_.size(); i++) contexts.emplace_back(EVP_MD_CTX_new());
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBlockBytes]);
  // The buffer can be tested inside this loop because run starts no work with an empty plan.
  for (const auto& c : contexts) {
    if (!c || !buffer) {
      uint32_t none = 0;
      error_.compare_exchange_strong(none, kKSVErrorInternal);
      return;
    }
  }
  for (;;) {
    // A mismatch in directory 0 is the lowest possible index, so further hashing could not change
    // the answer.
    if (firstMismatch_.load(std::memory_order_relaxed) == 0 || error_.load(std::memory_order_relaxed)) return;
    // The atomic increment gives each chunk to exactly one worker. The order in which chunks
    // finish does not matter, as mismatchAt keeps the minimum.
    uint64_t chunk = nextChunk_.fetch_add(1);
    if (chunk >= chunks_) return;
    if (uint32_t err = checkChunk(chunk, contexts, buffer.get())) {
      uint32_t none = 0;
      error_.compare_exchange_strong(none, err);
      return;
    }
  }
}

uint32_t PageChecker::checkChunk(uint64_t chunk, std::vector<std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>>& contexts,
                                 uint8_t* buffer) {
  const uint64_t start = chunk * chunkBytes_;
  const uint64_t end = std::min(codeLimit_, start + chunkBytes_);
  // Every chunk begins on a page boundary, so fresh contexts are right here, and they discard a
  // page left half hashed after a mismatch in the previous chunk.
  for (size_t d = 0; d < plan_.size(); d++) {
    if (EVP_DigestInit_ex2(contexts[d].get(), plan_[d].md, nullptr) != 1) return kKSVErrorInternal;
  }
  for (uint64_t block = start; block < end; block += kBlockBytes) {
    const size_t length = size_t(std::min(kBlockBytes, end - block));
    if (uint32_t err = readAt(fd_, sliceOffset_ + block, buffer, length)) return err;
    // Directories after one that already failed cannot change the outcome.
    const uint32_t live = firstMismatch_.load(std::memory_order_relaxed);
    for (uint32_t d = 0; d < plan_.size() && d < live; d++) {
      const Directory& dir = plan_[d];
      EVP_MD_CTX* ctx = contexts[d].get();
      // Walks the block in pieces that end at a page or block boundary, whichever comes first. A 1
      // MiB page spans four blocks of 256 KiB, so its context collects four updates before the
      // digest is taken.
      for (uint64_t at = block; at < block + length;) {
        const uint64_t pageStart = at / dir.pageSize * dir.pageSize;
        // The last page ends at the code limit. For 10000 bytes of code and 4096-byte pages, page
        // 2 runs from 8192 to 10000 and its hash covers 1808 bytes without padding.
        const uint64_t pageEnd = std::min(codeLimit_, pageStart + dir.pageSize);
        const uint64_t take = std::min<uint64_t>(pageEnd, block + length) - at;
        if (EVP_DigestUpdate(ctx, buffer + (at - block), take) != 1) return kKSVErrorInternal;
        at += take;
        // The page goes on in the next block; the context keeps its state until then.
        if (at != pageEnd) continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        // Initialising with null arguments restarts the context with the same digest for the next
        // page.
        if (EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1 || EVP_DigestInit_ex2(ctx, nullptr, nullptr) != 1)
          return kKSVErrorInternal;
        const uint64_t page = pageStart / dir.pageSize;
        // Only the first hashSize bytes are compared, which is how a truncated hash matches a
        // longer digest. A digest shorter than the slot counts as a mismatch.
        if (digestLength < dir.cd->hashSize || memcmp(digest, dir.cd->codeSlotHash(uint32_t(page)), dir.cd->hashSize) != 0) {
          mismatchAt(d);
          // Leaves the rest of this block unhashed. That is harmless, because live is at most d
          // from the next block on and this directory is not visited again.
          break;
        }
      }
    }
  }
  return 0;
}

// The slot must be known to exist: specialSlotHash gives nullptr outside the directory's slots, so
// callers test bindsSpecialSlot first.
bool hashEquals(const KSVCodeDirectory& cd, uint32_t slot, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> h = KSVHash(cd.hashType, content.data(), content.size());
  return h.size() == cd.hashSize && memcmp(h.data(), cd.specialSlotHash(slot), cd.hashSize) == 0;
}

// A blob present in the signature must be bound by the slot, and a bound slot must have its blob.
uint32_t checkBlobSlot(const KSVCodeDirectory& cd, uint32_t slot,
                       const std::optional<std::vector<uint8_t>>& blob, uint32_t mismatch) {
  // The four cases: neither blob nor binding passes, either one alone is a mismatch, and with both
  // the hashes decide. This way a blob cannot be added to or removed from the signature unnoticed.
  bool bound = cd.bindsSpecialSlot(slot);
  if (!blob) return bound ? mismatch : 0;
  if (!bound || !hashEquals(cd, slot, *blob)) return mismatch;
  return 0;
}

// The checks of one code directory besides its pages: the special slots.
uint32_t checkSpecialSlots(const KSVCodeDirectory& cd, const KSVSignatureBlob& blob, const BundleContext& bundle) {
  // Each directory has to bind the bundle's files itself; a binding in the primary does not excuse
  // an alternate.
  if (bundle.isBundle) {
    if (!cd.bindsSpecialSlot(kKSVSlotInfoPlist)) return kKSVErrorInfoPlistNotSealed;
    if (!hashEquals(cd, kKSVSlotInfoPlist, bundle.infoPlist)) return kKSVErrorInfoPlistHashMismatch;
    // Off for signature-only validation, where neither the seal's presence nor its hash matters.
    if (bundle.checkResources) {
      if (!bundle.resourceSeal || !cd.bindsSpecialSlot(kKSVSlotResourceDirectory)) return kKSVErrorResourceSealMissing;
      if (!hashEquals(cd, kKSVSlotResourceDirectory, *bundle.resourceSeal)) return kKSVErrorResourceSealHashMismatch;
    }
  }
  if (uint32_t err = checkBlobSlot(cd, kKSVSlotRequirements, blob.requirements, kKSVErrorRequirementsHashMismatch)) return err;
  if (uint32_t err = checkBlobSlot(cd, kKSVSlotEntitlements, blob.entitlements, kKSVErrorEntitlementsHashMismatch)) return err;
  if (uint32_t err = checkBlobSlot(cd, kKSVSlotDEREntitlements, blob.derEntitlements, kKSVErrorEntitlementsHashMismatch)) return err;
  return 0;
}

uint32_t checkSlice(int fd, const KSVSlice& info, const BundleContext& bundle, SliceResult* out) {
  if (!info.hasSignature() || info.signatureSize == 0) return kKSVErrorNotSigned;
  // Tested before the vector is allocated, because the size comes from the file's own headers.
  if (info.signatureSize > kMaxSignatureBytes) return kKSVErrorMalformedSignature;
  std::vector<uint8_t> signature(info.signatureSize);
  // signatureOffset counts from the start of the slice, so the slice's offset in the file is
  // added.
  if (uint32_t err = readAt(fd, info.offset + info.signatureOffset, signature.data(), signature.size())) return err;
  KSVSignatureBlob blob;
  uint32_t err = 0;
  if (!KSVParseSignatureBlob(signature.data(), signature.size(), &blob, &err)) return err;
  signature = {};
  const KSVCodeDirectory& primary = blob.primary();
  // Each directory's checks run in order (agreement, extent, pages, special
  // slots), directory after directory, and the first failure is the answer.
  // The pages of every directory are hashed together, so the cheap checks
  // come first: the directories before the first that fails one take part.
  uint32_t earlyFailure = 0;
  std::vector<const KSVCodeDirectory*> hashed;
  for (const KSVCodeDirectory& cd : blob.codeDirectories) {
    if (cd.identifier != primary.identifier || cd.teamIdentifier != primary.teamIdentifier) {
      earlyFailure = kKSVErrorCodeDirectoriesDisagree;
      break;
    }
    // The directory covers the slice up to its signature, no less.
    if (cd.codeLimit != info.signatureOffset) {
      earlyFailure = kKSVErrorMalformedSignature;
      break;
    }
    // Points into blob.codeDirectories, which must not change while hashed is in use.
    hashed.push_back(&cd);
  }
  uint32_t firstMismatch = 0;
  // Takes the signature's offset as code limit, which the loop above has shown equal to the
  // codeLimit of every directory in hashed.
  PageChecker pages(fd, info.offset, info.signatureOffset, hashed);
  if ((err = pages.run(&firstMismatch))) return err;
  // Puts the results back in directory order. Suppose the second of three directories has a bad
  // page and the third disagrees: the first gets its special slots checked, then i == 1 returns
  // the page mismatch, and earlyFailure is never reached. When all pages match, firstMismatch
  // equals hashed.size() and no i meets it.
  for (uint32_t i = 0; i < hashed.size(); i++) {
    if (i == firstMismatch) return kKSVErrorCodePageHashMismatch;
    if ((err = checkSpecialSlots(*hashed[i], blob, bundle))) return err;
  }
  if (earlyFailure) return earlyFailure;
  out->identifier = primary.identifier;
  out->team = primary.teamIdentifier;
  out->entitlements = blob.entitlementsPlist();
  out->signedCodeDirectory = primary.bytes;
  out->cdHash = KSVHash(primary.hashType, primary.bytes.data(), primary.bytes.size());
  // Cut to at most 20 bytes: a 32-byte SHA-256 loses its last 12, a SHA-1 stays whole.
  out->cdHash.resize(std::min<size_t>(out->cdHash.size(), 20));
  out->cms = blob.cmsMessage();
  for (const KSVCodeDirectory& cd : blob.codeDirectories)
    out->directoryDigests.push_back(KSVDigestOfCodeDirectory(cd.hashType, cd.bytes));
  return 0;
}

// The checks of readFD() that concern the file itself.
uint32_t checkRegularFile(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return KSVPOSIXErrorNumber(errno);
  if (S_ISDIR(st.st_mode)) return KSVPOSIXErrorNumber(EISDIR);
  if (!S_ISREG(st.st_mode)) return KSVPOSIXErrorNumber(EINVAL);
  if (uint64_t(st.st_size) > kMaxFileBytes) return KSVPOSIXErrorNumber(EFBIG);
  *size = uint64_t(st.st_size);
  return 0;
}

// A signature with more than one code directory must list them all among its
// signed attributes, or the others could be swapped for any that match the
// file; one that lists them must list exactly these.
bool bindsEveryCodeDirectory(const KSVSigner& signer, const SliceResult& slice) {
  // Without a list, only a lone directory will do, because the CMS message is computed over the
  // primary itself. The comparison with a list includes order and count, so the same digests in
  // another order are refused.
  if (!signer.codeDirectoryDigests) return slice.directoryDigests.size() == 1;
  return *signer.codeDirectoryDigests == slice.directoryDigests;
}

// Reads from offset 0 whatever the descriptor's position. The size found by fstat is the upper
// limit: growth since then is ignored.
uint32_t readFD(int fd, std::vector<uint8_t>* out) {
  uint64_t size = 0;
  if (uint32_t err = checkRegularFile(fd, &size)) return err;
  std::vector<uint8_t> bytes(size);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KSVPOSIXErrorNumber(errno);
    // The file shrank after fstat; what was read is kept and the vector cut to that length, with
    // no error.
    if (n == 0) break;
    done += size_t(n);
  }
  bytes.resize(done);
  *out = std::move(bytes);
  return 0;
}

// A name that stays in its directory.
bool isPlainName(const std::string& name) {
  // The null check matters because the name is later opened through c_str(), which would end at an
  // embedded null and open a different file from the one named.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Collects what the bundle adds to the check and finds the executable's name. Nothing here is
// verified yet: the plist that names the executable gets compared with the sealed hash later, in
// checkSpecialSlots.
uint32_t loadBundle(int bundleFD, const Options& options, BundleContext* bundle, std::string* executableName) {
  bundle->isBundle = true;
  if (uint32_t err = KSVReadFileAt(bundleFD, "Info.plist", &bundle->infoPlist)) return err;
  auto info = PlistDecode(bundle->infoPlist.data(), bundle->infoPlist.size(), nullptr, nullptr);
  const std::string* name = info && info->dictionary() ? info->dictionary()->string("ZCBundleExecutable") : nullptr;
  if (!name || !isPlainName(*name)) return kKSVErrorBundleExecutableMissing;
  *executableName = *name;
  bundle->checkResources = !options.signatureOnly;
  int sigDir = openat(bundleFD, "_CodeSignature", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A missing or unreadable seal is no error at this point. resourceSeal stays empty, and
  // checkSpecialSlots reports it if resources are to be checked.
  if (sigDir >= 0) {
    std::vector<uint8_t> seal;
    uint32_t err = KSVReadFileAt(sigDir, "CodeResources", &seal);
    close(sigDir);
    if (err == 0) bundle->resourceSeal = std::move(seal);
  }
  return 0;
}

// Turns an accepted signer into the profile flags of the info.
uint32_t authorise(const KSVSigner& signer, const PlistDictionary* entitlements, const Options& options,
                   PlistDictionary* info) {
  bool byProfile = false;
  bool universal = false;
  bool local = false;
  // A platform signer needs no profile and leaves all three flags false. A developer signer is
  // accepted only with a profile that covers its certificate and entitlements; entitlements is
  // null when the signature has none.
  if (signer.anchorClass == KSVAnchorClass::Developer) {
    KSVProfileRef profile = KSVFindAuthorizingProfile(signer.certificateDER, entitlements);
    if (!profile) return kKSVErrorNoAuthorizingProfile;
    byProfile = true;
    universal = profile->kind == KSVProfileKind::AllDevices;
    local = profile->kind == KSVProfileKind::Local;
    info->set(kKSVValidationInfoProfileUUID, profile->uuid);
  }
  // The flags are set even when false, so a caller finds all three keys in any successful result.
  info->set(kKSVValidationInfoValidatedByProfile, byProfile);
  info->set(kKSVValidationInfoValidatedByUniversalProfile, universal);
  info->set(kKSVValidationInfoValidatedByLocalProfile, local);
  return 0;
}

uint32_t validate(const std::string& path, const Options& options, const KSVKnownFileDigests* knownDigests,
                  PlistDictionary* info) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return KSVPOSIXErrorNumber(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return KSVPOSIXErrorNumber(err);
  }
  BundleContext bundle;
  std::string executableName;
  uint32_t err = 0;
  int executableFD = fd;
  if (S_ISDIR(st.st_mode)) {
    err = loadBundle(fd, options, &bundle, &executableName);
    if (!err) {
      executableFD = openat(fd, executableName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (executableFD < 0) err = KSVPOSIXErrorNumber(errno);
    }
  }
  auto closeAll = [&] {
    if (executableFD >= 0 && executableFD != fd) close(executableFD);
    close(fd);
  };
  uint64_t size = 0;
  if (!err) err = checkRegularFile(executableFD, &size);
  if (err) {
    closeAll();
    return err;
  }

  KSVExecutable executable;
  if (!KSVParseExecutableFile(executableFD, size, &executable, &err)) {
    closeAll();
    return err;
  }
  std::vector<SliceResult> slices(executable.slices.size());
  for (size_t i = 0; i < executable.slices.size() && !err; i++) {
    err = checkSlice(executableFD, executable.slices[i], bundle, &slices[i]);
  }
  if (!err && bundle.isBundle && bundle.checkResources) {
    err = KSVCheckResourceSeal(fd, *bundle.resourceSeal, executableName, options.logResourceErrors, knownDigests);
  }
  closeAll();
  if (err) return err;

  // One file, one identity: every slice must say the same.
  const SliceResult& first = slices.front();
  for (const SliceResult& s : slices) {
    if (s.identifier != first.identifier || s.team != first.team || s.entitlements != first.entitlements ||
        s.cms.empty() != first.cms.empty()) {
      return kKSVErrorSlicesDisagree;
    }
  }

  std::optional<PlistDictionary> entitlements;
  if (!first.entitlements.empty()) {
    auto decoded = PlistDecode(first.entitlements.data(), first.entitlements.size(), nullptr, nullptr);
    if (!decoded || !decoded->dictionary()) return kKSVErrorMalformedEntitlements;
    entitlements = *decoded->dictionary();
  }

  PlistDictionary result;
  result.set(kKSVValidationInfoSigningID, first.identifier);
  if (first.team) result.set(kKSVValidationInfoTeamID, *first.team);
  if (entitlements) result.set(kKSVValidationInfoEntitlements, *entitlements);
  result.set(kKSVValidationInfoCDHash, PlistData(first.cdHash));

  if (first.cms.empty()) {
    if (!options.allowAdHoc) return kKSVErrorAdHocNotAllowed;
    result.set(kKSVValidationInfoValidatedByProfile, false);
    result.set(kKSVValidationInfoValidatedByUniversalProfile, false);
    result.set(kKSVValidationInfoValidatedByLocalProfile, false);
  } else {
    KSVSigner signer;
    std::vector<uint8_t> signerDER;
    for (const SliceResult& s : slices) {
      if ((err = KSVVerifyDetachedCMS(s.cms, s.signedCodeDirectory, &signer))) return err;
      if (!bindsEveryCodeDirectory(signer, s)) return kKSVErrorCMSSignatureInvalid;
      if (signerDER.empty()) signerDER = signer.certificateDER;
      if (signer.certificateDER != signerDER) return kKSVErrorSlicesDisagree;
    }
    if ((err = authorise(signer, entitlements ? &*entitlements : nullptr, options, &result))) return err;
    result.set(kKSVValidationInfoSignerCertificate, PlistData(signer.certificateDER));
  }
  *info = std::move(result);
  return 0;
}

}  // namespace

uint32_t KSVReadFileAt(int dirFD, const std::string& name, std::vector<uint8_t>* out) {
  // An empty name means dirFD is itself the file to read; it remains open, as it belongs to the
  // caller.
  if (name.empty()) return readFD(dirFD, out);
  // The flags refuse a symbolic link as last component and keep a FIFO from blocking; readFD then
  // rejects whatever is not a regular file.
  int fd = openat(dirFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return KSVPOSIXErrorNumber(errno);
  uint32_t err = readFD(fd, out);
  close(fd);
  return err;
}

// Computes one or both digests in a single pass with a fixed buffer. Passing null for an output
// skips that digest, and a failed read leaves both outputs as they were.
uint32_t KSVHashFileAt(int dirFD, const std::string& name, std::vector<uint8_t>* sha1, std::vector<uint8_t>* sha256) {
  int fd = openat(dirFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return KSVPOSIXErrorNumber(errno);
  uint64_t size = 0;
  uint32_t err = checkRegularFile(fd, &size);
  // A null context means the digest was not asked for; the loop and the final steps test the
  // context, not the output pointer.
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> one, two;
  if (sha1) one.reset(EVP_MD_CTX_new());
  if (sha256) two.reset(EVP_MD_CTX_new());
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBlockBytes]);
  // Short-circuiting keeps the contexts from being set up after a failed file check, and lets a
  // missing one count as an error only if its digest was wanted.
  if (!err && (!buffer || (sha1 && (!one || EVP_DigestInit_ex2(one.get(), EVP_sha1(), nullptr) != 1)) ||
               (sha256 && (!two || EVP_DigestInit_ex2(two.get(), EVP_sha256(), nullptr) != 1))))
    err = kKSVErrorInternal;
  // To the end of the file as it is now, as a whole read would.
  for (uint64_t at = 0; !err;) {
    ssize_t n = pread(fd, buffer.get(), kBlockBytes, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = KSVPOSIXErrorNumber(errno);
      break;
    }
    if (n == 0) break;
    if ((one && EVP_DigestUpdate(one.get(), buffer.get(), size_t(n)) != 1) ||
        (two && EVP_DigestUpdate(two.get(), buffer.get(), size_t(n)) != 1))
      err = kKSVErrorInternal;
    at += uint64_t(n);
  }
  close(fd);
  if (err) return err;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (one) {
    if (EVP_DigestFinal_ex(one.get(), digest, &length) != 1) return kKSVErrorInternal;
    sha1->assign(digest, digest + length);
  }
  if (two) {
    if (EVP_DigestFinal_ex(two.get(), digest, &length) != 1) return kKSVErrorInternal;
    sha256->assign(digest, digest + length);
  }
  return 0;
}

// Hands back the raw signature of the first slice without parsing the blob or comparing hashes, so
// success only means that a signature is there. out is written only when everything was read.
uint32_t KSVReadFirstSignature(int dirFD, const std::string& name, std::vector<uint8_t>* out) {
  int fd = openat(dirFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return KSVPOSIXErrorNumber(errno);
  uint64_t size = 0;
  uint32_t err = checkRegularFile(fd, &size);
  // A small executable is read whole in one go and parsed from memory; a
  // larger one piece by piece.
  constexpr uint64_t kWholeFileBytes = 256 * 1024;
  std::vector<uint8_t> whole;
  // A file of exactly 256 KiB still takes the in-memory route; the same test is repeated below and
  // must stay in step with this one.
  if (!err && size <= kWholeFileBytes) {
    whole.resize(size_t(size));
    err = readAt(fd, 0, whole.data(), whole.size());
  }
  KSVExecutable executable;
  bool parsed = err == 0 && (size <= kWholeFileBytes ? KSVParseExecutable(whole.data(), whole.size(), &executable, &err)
                                                     : KSVParseExecutableFile(fd, size, &executable, &err));
  if (!err && !parsed) {
    close(fd);
    return err;
  }
  if (!err && executable.slices.empty()) err = kKSVErrorMalformedExecutable;
  if (!err) {
    const KSVSlice& slice = executable.slices.front();
    if (!slice.hasSignature() || slice.signatureSize == 0) {
      err = kKSVErrorNotSigned;
    } else if (slice.signatureSize > kMaxSignatureBytes) {
      err = kKSVErrorMalformedSignature;
    } else {
      std::vector<uint8_t> signature(slice.signatureSize);
      uint64_t at = slice.offset + slice.signatureOffset;
      if (size <= kWholeFileBytes) {
        // Subtracting after at is known to lie within the buffer avoids a sum that could wrap.
        // With 1000 bytes read and at 900, a signature of 100 bytes fits and one of 101 is
        // malformed.
        if (at > whole.size() || signature.size() > whole.size() - at) err = kKSVErrorMalformedExecutable;
        else std::copy(whole.begin() + ptrdiff_t(at), whole.begin() + ptrdiff_t(at + signature.size()), signature.begin());
      } else {
        err = readAt(fd, at, signature.data(), signature.size());
      }
      if (!err) *out = std::move(signature);
    }
  }
  close(fd);
  return err;
}

uint32_t KSVValidateSignatureAndCopyInfo(const std::string& path, const PlistDictionary* options,
                                         std::optional<PlistDictionary>* info, const KSVKnownFileDigests* knownDigests) {
  if (path.empty()) return kKSVErrorInvalidArgument;
  PlistDictionary result;
  uint32_t err = validate(path, readOptions(options), knownDigests, &result);
  if (err == 0 && info) *info = std::move(result);
  return err;
}

std::string KSVCopyErrorStringForErrorCode(uint32_t errorNumber) {
  // Indexed by error code minus one, so the order has to follow the numbering of the codes. The
  // assertion below catches a missing or extra text, but not two that are swapped.
  static const char* const kTexts[] = {
      "An internal error occurred in the code signature library.",
      "An invalid argument was given to the code signature library.",
      "The file is not an executable.",
      "The executable's headers are malformed.",
      "The executable is not signed.",
      "The code signature is malformed.",
      "The code signature uses an unsupported version or hash type.",
      "A page of code does not match its hash in the code directory.",
      "The Info.plist does not match the hash sealed in the signature.",
      "The requirements do not match the hash sealed in the signature.",
      "The resource seal does not match the hash sealed in the signature.",
      "The entitlements do not match the hash sealed in the signature.",
      "The entitlements are not a valid property list dictionary.",
      "The code directories of the signature disagree.",
      "The slices of the executable carry different signatures.",
      "The bundle's Info.plist is not sealed by the signature.",
      "The bundle's resource seal is missing.",
      "The bundle's resource seal is malformed.",
      "A sealed resource was modified.",
      "A sealed resource is missing.",
      "A resource was added to the bundle after it was sealed.",
      "The signature is ad hoc and ad hoc signatures are not allowed.",
      "The signature's CMS message is malformed.",
      "The signature's CMS message does not verify over the code directory.",
      "The signer's certificate is not trusted for code signing.",
      "The trust anchor store is not protected (it must be owned by root and not writable by others).",
      "No installed provisioning profile authorises this signer and its entitlements.",
      "The provisioning profile is malformed.",
      "The provisioning profile's signature is not valid or not trusted.",
      "The provisioning profile has expired.",
      "The provisioning profile does not include this device.",
      "The provisioning profile could not be stored.",
      "The bundle does not name an executable that can be read.",
  };
  static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == KSVErrorCode(kKSVErrorLast), "one text per error number");
  uint32_t code = KSVErrorCode(errorNumber);
  // System and subsystem are checked as well, so a POSIX error number whose low part falls in the
  // range does not borrow one of these texts. Code 0 has no text and falls through to the general
  // answer.
  if (KSVErrorSystem(errorNumber) == kKSVErrorSystem && KSVErrorSubsystem(errorNumber) == kKSVErrorSubsystemLibrary &&
      code >= 1 && code <= KSVErrorCode(kKSVErrorLast)) {
    return kTexts[code - 1];
  }
  return "Unknown code signature library error.";
}
