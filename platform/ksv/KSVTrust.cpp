// CMS signatures and signer chains, checked with OpenSSL against the device's trust anchors.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ksv/KSVInternal.h"
#include "platform/root/DeviceRoot.h"

namespace {

// Establishes who signed a CMS message and whether that signer chains to an anchor stored on the
// device. A message is decoded, its one signature is verified over detached content or into a
// memory BIO, and the signer's certificate is then chained to the anchors of a class, loaded
// afresh from disk for each check. The two questions stay apart: checkSignature says nothing about
// trust, and chainsTo nothing about the message. A code signer may chain to either class, the
// signer of an attached message only to the platform class. The deleters free OpenSSL objects on
// early returns.
struct StoreDeleter { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct CMSDeleter { void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); } };
struct BIODeleter { void operator()(BIO* b) const { BIO_free(b); } };
struct CertStackDeleter { void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); } };
struct CtxDeleter { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;
using CMSPtr = std::unique_ptr<CMS_ContentInfo, CMSDeleter>;
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;

// A directory whose contents could be changed by someone other than root is
// no place for trust decisions.
bool isProtectedDirectory(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link standing in for the directory fails the
  // S_ISDIR test. With root as owner, mode 0755 passes and 0775 fails on the group write bit.
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What a directory's anchors were loaded from: each entry's name and the
// identity of the file it named (no link followed). Any change of a file
// gives it a new change time, so the same identities mean the same content.
struct AnchorFile {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0, changed = 0;
  bool operator==(const AnchorFile&) const = default;
};

// The entries of the open directory, sorted by name, with their identities
// (an entry that cannot be examined keeps an empty one).
std::vector<AnchorFile> listAnchorFiles(DIR* dir) {
  std::vector<AnchorFile> files;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    AnchorFile file;
    file.name = std::move(name);
    struct stat st {};
    if (fstatat(dirfd(dir), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      file.device = st.st_dev;
      file.inode = st.st_ino;
      file.size = st.st_size;
      file.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      file.changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    }
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const AnchorFile& a, const AnchorFile& b) { return a.name < b.name; });
  return files;
}

// Adds every certificate (PEM, several per file, or one DER) of the
// directory's regular files to store. Returns how many were added.
int loadAnchors(DIR* dir, const std::vector<AnchorFile>& files, X509_STORE* store) {
  int added = 0;
  for (const AnchorFile& file : files) {
    std::vector<uint8_t> bytes;
    if (KSVReadFileAt(dirfd(dir), file.name, &bytes) != 0 || bytes.empty()) continue;
    BIOPtr bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
    bool any = false;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) added++;
      X509_free(cert);
      any = true;
    }
    ERR_clear_error();
    if (!any) {
      const unsigned char* p = bytes.data();
      if (X509* cert = d2i_X509(nullptr, &p, long(bytes.size()))) {
        if (X509_STORE_add_cert(store, cert) == 1) added++;
        X509_free(cert);
      }
      ERR_clear_error();
    }
  }
  return added;
}

// The anchors last loaded from each directory, used again while its files
// keep the identities they had before they were read: a validation then
// lists the directory and looks at its files instead of reading and parsing
// every certificate again. A store is not changed once made, so validations
// share it.
std::atomic<int64_t> gAnchorSettling{1000000000};

struct LoadedAnchors {
  std::vector<AnchorFile> files;
  std::shared_ptr<X509_STORE> store;
};
struct AnchorCache {
  std::mutex mutex;
  std::map<std::string, LoadedAnchors> loaded;
};
AnchorCache& anchorCache() {
  static auto* cache = new AnchorCache();  // never destroyed: used until the process ends
  return *cache;
}

StorePtr sharedStore(const std::shared_ptr<X509_STORE>& store) {
  if (X509_STORE_up_ref(store.get()) != 1) return nullptr;
  return StorePtr(store.get());
}

// The anchors of one class, or nullptr when the store is not protected.
StorePtr anchorStore(KSVAnchorClass anchorClass, bool* insecure) {
  std::string dir = anchorClass == KSVAnchorClass::Platform ? KSVPlatformAnchorsDirectory()
                                                             : KSVDeveloperAnchorsDirectory();
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return StorePtr(X509_STORE_new());  // no anchors of this class
  if (!isProtectedDirectory(KSVTrustAnchorsDirectory()) || !isProtectedDirectory(dir)) {
    *insecure = true;
    return nullptr;
  }
  int dirFD = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* listing = dirFD >= 0 ? fdopendir(dirFD) : nullptr;
  if (!listing) {
    if (dirFD >= 0) close(dirFD);
    return StorePtr(X509_STORE_new());
  }
  struct CloseListing {
    DIR* dir;
    ~CloseListing() { closedir(dir); }
  } closeListing{listing};
  // The identities are taken before the files are read: a file changed in
  // between is loaded as it is now, and looks changed at the next call.
  std::vector<AnchorFile> files = listAnchorFiles(listing);
  AnchorCache& cache = anchorCache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto found = cache.loaded.find(dir);
    if (found != cache.loaded.end() && found->second.files == files) return sharedStore(found->second.store);
  }
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  loadAnchors(listing, files, store.get());
  // File times move in clock ticks: a file changed within the last second
  // could be written again without a new time, so what was read of it is
  // not kept.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t settled = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - gAnchorSettling.load();
  bool keep = std::all_of(files.begin(), files.end(), [settled](const AnchorFile& f) {
    return f.changed <= settled && f.modified <= settled;
  });
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (keep) cache.loaded[dir] = LoadedAnchors{std::move(files), store};
  else cache.loaded.erase(dir);
  return sharedStore(store);
}

CMSPtr parseCMS(const std::vector<uint8_t>& cms) {
  if (cms.empty() || cms.size() > (64u << 20)) return nullptr;
  // The decoder moves p past what it consumed; comparing p with the end below reveals bytes after
  // the message.
  const unsigned char* p = cms.data();
  CMSPtr parsed(d2i_CMS_ContentInfo(nullptr, &p, long(cms.size())));
  ERR_clear_error();
  if (parsed && p != cms.data() + cms.size()) return nullptr;  // trailing bytes
  return parsed;
}

// The single signer's certificate after the signature itself checked out.
uint32_t checkSignature(CMS_ContentInfo* cms, BIO* detached, BIO* contentOut, X509** signer,
                        STACK_OF(X509)** certs) {
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) return kKSVErrorMalformedCMS;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) return kKSVErrorMalformedCMS;
  // CMS_BINARY hashes the content as it stands, without line-ending translation. The certificate
  // check is switched off because the callers run it through chainsTo, against the anchor class
  // they choose.
  unsigned flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
  if (CMS_verify(cms, nullptr, nullptr, detached, contentOut, flags) != 1) {
    ERR_clear_error();
    return kKSVErrorCMSSignatureInvalid;
  }
  // The signer's certificate is known only after CMS_verify succeeded, so this cannot move above
  // it.
  STACK_OF(X509)* signers = CMS_get0_signers(cms);
  if (!signers || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return kKSVErrorMalformedCMS;
  }
  *signer = sk_X509_value(signers, 0);
  // The signers stack does not own its certificates. The extra reference lets the leaf outlive the
  // message, and the caller must free both it and certs; on an error neither is set.
  X509_up_ref(*signer);
  sk_X509_free(signers);
  *certs = CMS_get1_certs(cms);
  return 0;
}

bool chainsTo(X509_STORE* store, X509* leaf, STACK_OF(X509)* untrusted) {
  std::unique_ptr<X509_STORE_CTX, CtxDeleter> ctx(X509_STORE_CTX_new());
  // Certificates carried in the message only help to build the path; it still has to end at an
  // anchor in store.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted) != 1) return false;
  // Purpose is left open here; KSVVerifyDetachedCMS tests the code-signing usage itself.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

struct ObjectDeleter { void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); } };

// The code-directory digest list among the single signer's signed attributes:
// absent, or exactly one attribute with exactly one well-formed value.
bool readCodeDirectoryDigests(CMS_ContentInfo* cms, std::optional<std::vector<KSVCodeDirectoryDigest>>* out) {
  out->reset();
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  std::unique_ptr<ASN1_OBJECT, ObjectDeleter> oid(OBJ_txt2obj(kKSVCodeDirectoryDigestsOID, 1));
  if (!info || !oid) return false;
  int at = CMS_signed_get_attr_by_OBJ(info, oid.get(), -1);
  // Absence is a success with out empty. Whether that is enough depends on the number of code
  // directories, which bindsEveryCodeDirectory weighs.
  if (at < 0) return true;
  // Searching on from the first hit finds a repeated attribute, which would leave it open which
  // list counts.
  if (CMS_signed_get_attr_by_OBJ(info, oid.get(), at) >= 0) return false;
  X509_ATTRIBUTE* attribute = CMS_signed_get_attr(info, at);
  if (!attribute || X509_ATTRIBUTE_count(attribute) != 1) return false;
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  if (!value || ASN1_TYPE_get(value) != V_ASN1_SEQUENCE) return false;
  std::vector<KSVCodeDirectoryDigest> digests;
  // For a SEQUENCE, OpenSSL keeps the complete encoding, tag and length included, and that is what
  // the decoder receives.
  if (!KSVDecodeCodeDirectoryDigests(ASN1_STRING_get0_data(value->value.sequence),
                                     size_t(ASN1_STRING_length(value->value.sequence)), &digests))
    return false;
  *out = std::move(digests);
  return true;
}

std::vector<uint8_t> derOf(X509* cert) {
  // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the
  // copy.
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace

void KSVSetAnchorSettlingForTesting(int64_t nanoseconds) { gAnchorSettling.store(nanoseconds); }

std::string KSVTrustAnchorsDirectory() { return TNDevicePath("/private/var/db/ksv/TrustAnchors"); }
std::string KSVPlatformAnchorsDirectory() { return KSVTrustAnchorsDirectory() + "/Platform"; }
std::string KSVDeveloperAnchorsDirectory() { return KSVTrustAnchorsDirectory() + "/Developer"; }
std::string KSVProfilesDirectory() { return TNDevicePath("/private/var/db/ksv/Profiles"); }

// Extracts the embedded content without verifying any signature; KSVVerifyAttachedCMS is the call
// that does. A detached message has no content and gives false.
bool KSVCMSContent(const std::vector<uint8_t>& cms, std::vector<uint8_t>* content) {
  CMSPtr parsed = parseCMS(cms);
  if (!parsed || OBJ_obj2nid(CMS_get0_type(parsed.get())) != NID_pkcs7_signed) return false;
  ASN1_OCTET_STRING** octets = CMS_get0_content(parsed.get());
  if (!octets || !*octets) return false;
  content->assign(ASN1_STRING_get0_data(*octets), ASN1_STRING_get0_data(*octets) + ASN1_STRING_length(*octets));
  return true;
}

uint32_t KSVVerifyDetachedCMS(const std::vector<uint8_t>& cms, const std::vector<uint8_t>& content,
                              KSVSigner* signer) {
  CMSPtr parsed = parseCMS(cms);
  if (!parsed) return kKSVErrorMalformedCMS;
  // A message with its own content is refused, since the signature has to cover the bytes the
  // caller passes in.
  if (!CMS_is_detached(parsed.get())) return kKSVErrorMalformedCMS;
  BIOPtr data(BIO_new_mem_buf(content.data(), int(content.size())));
  X509* leaf = nullptr;
  STACK_OF(X509)* certs = nullptr;
  if (uint32_t err = checkSignature(parsed.get(), data.get(), nullptr, &leaf, &certs)) return err;
  std::unique_ptr<STACK_OF(X509), CertStackDeleter> certsOwner(certs);
  std::unique_ptr<X509, decltype(&X509_free)> leafOwner(leaf, X509_free);
  std::optional<std::vector<KSVCodeDirectoryDigest>> digests;
  if (!readCodeDirectoryDigests(parsed.get(), &digests)) return kKSVErrorMalformedCMS;
  // A code signer's certificate must be meant for signing code.
  uint32_t usage = X509_get_extended_key_usage(leaf);
  // UINT32_MAX is OpenSSL's answer for a certificate without the extended key usage extension, so
  // a missing extension is refused rather than read as every bit set.
  if (usage == UINT32_MAX || !(usage & XKU_CODE_SIGN)) return kKSVErrorUntrustedSigner;
  bool insecure = false;
  // Platform is tried first, so a signer that chains to both classes counts as Platform and needs
  // no profile in authorise. signer is written only on success.
  for (KSVAnchorClass anchorClass : {KSVAnchorClass::Platform, KSVAnchorClass::Developer}) {
    StorePtr store = anchorStore(anchorClass, &insecure);
    // An unprotected store ends the check even if the other class might have matched.
    if (!store) return kKSVErrorNoTrustAnchors;
    if (chainsTo(store.get(), leaf, certs)) {
      signer->certificateDER = derOf(leaf);
      signer->anchorClass = anchorClass;
      signer->codeDirectoryDigests = std::move(digests);
      return 0;
    }
  }
  return kKSVErrorUntrustedSigner;
}

uint32_t KSVVerifyAttachedCMS(const std::vector<uint8_t>& cms, std::vector<uint8_t>* content) {
  CMSPtr parsed = parseCMS(cms);
  if (!parsed || CMS_is_detached(parsed.get())) return kKSVErrorMalformedCMS;
  BIOPtr out(BIO_new(BIO_s_mem()));
  X509* leaf = nullptr;
  STACK_OF(X509)* certs = nullptr;
  if (uint32_t err = checkSignature(parsed.get(), nullptr, out.get(), &leaf, &certs)) {
    return err == kKSVErrorCMSSignatureInvalid ? kKSVErrorProfileSignatureInvalid : err;
  }
  std::unique_ptr<STACK_OF(X509), CertStackDeleter> certsOwner(certs);
  std::unique_ptr<X509, decltype(&X509_free)> leafOwner(leaf, X509_free);
  bool insecure = false;
  StorePtr store = anchorStore(KSVAnchorClass::Platform, &insecure);
  if (!store) return kKSVErrorNoTrustAnchors;
  if (!chainsTo(store.get(), leaf, certs)) return kKSVErrorProfileSignatureInvalid;
  char* bytes = nullptr;
  // bytes points into memory owned by the BIO, so it is copied before out goes away. Reaching this
  // point means signature and chain both held; earlier returns leave content untouched.
  long length = BIO_get_mem_data(out.get(), &bytes);
  content->assign(bytes, bytes + std::max(length, 0L));
  return 0;
}
