// Test-fixture signer: writes an embedded signature (code directories, requirements,
// entitlements, CMS signer or ad hoc) into an executable made by the toolchain, and for a
// bundle first seals its resources. The CMS signer signs the first code directory and,
// among its signed attributes, the digests of all of them.
//
//   tn-sign --identifier ID [--team T] [--entitlements FILE] [--digests sha1,sha256]
//           [--page-sizes LOG2[,LOG2]] [--cert PEM --key PEM [--chain PEM]] (--bundle DIR | FILE)
//
// Without --cert the signature is ad hoc. FILE is signed in place; a bundle's
// executable is the one its Info.plist names. --page-sizes gives the code page
// size of each code directory as a power of two (0: the whole code is one
// page), in the order of --digests; one value is used for all; 12 by default.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fileops/ReadLink.h"
#include "platform/foundation/ProgramInfo.h"
#include "platform/ksv/KSVMachO.h"
#include "platform/ksv/KSVSignatureBlob.h"
#include "platform/plist/PlistSerialization.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns the command line into one set of options, then signs an executable held wholly in memory
// and writes it back. For a bundle, the resource seal is made first, because each code directory
// hashes it together with Info.plist. Each slice is then laid out, its headers are patched, and
// the signature is built twice: once to learn its size and once over the final bytes. Every
// failure goes through one exit routine, so the helpers return plain values and callers don't
// check for errors.
struct Settings {
  std::string identifier;
  std::optional<std::string> team;
  Bytes entitlements;
  bool haveEntitlements = false;
  // SHA-1 stands first, so by default its code directory is the primary one and the SHA-256 one is
  // the alternate.
  std::vector<uint8_t> hashTypes{kKSVHashTypeSHA1, kKSVHashTypeSHA256};
  std::vector<uint8_t> pageSizes{12};
  std::string certPath, keyPath, chainPath;
  Bytes infoPlist;
  Bytes resourceSeal;
  bool bundle = false;
};

const char* const kUsage =
    "usage: tn-sign --identifier ID [--team T] [--entitlements FILE] [--digests sha1,sha256]\n"
    "               [--page-sizes LOG2[,LOG2]] [--cert PEM --key PEM [--chain PEM]] (--bundle DIR | FILE)\n"
    "Signs a test executable (or a bundle's, after sealing its resources); ad hoc without --cert.\n";

// Since this never returns, code after a failed check can rely on the checked condition. No
// destructors run on this path.
[[noreturn]] void die(const std::string& message) {
  std::cerr << "tn-sign: " << message << "\n";
  _exit(1);  // a failed run leaves nothing worth cleaning up
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
  // The new content goes to a sibling file that is then renamed over the target, so a reader sees
  // either the old file or the complete new one. Being in the same directory keeps the rename
  // within one file system.
  std::string temp = path + ".tn-sign";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) die("cannot write " + temp);
  }
  struct stat st;
  // The renamed file would otherwise lose the old one's mode, and with it an executable's execute
  // bits. For a new file stat fails and the default mode stays.
  if (stat(path.c_str(), &st) == 0) chmod(temp.c_str(), st.st_mode & 07777);
  if (rename(temp.c_str(), path.c_str()) != 0) die("cannot replace " + path);
}

// Little- or big-endian fields of a slice's own headers.
uint32_t get32(const Bytes& b, size_t at, bool big) {
  return big ? KSVReadBE32(&b[at]) : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void put32(Bytes& b, size_t at, uint32_t v, bool big) {
  if (big) return KSVWriteBE32(&b[at], v);
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
uint64_t get64(const Bytes& b, size_t at, bool big) {
  // The half holding the high bits comes first in big-endian data and second in little-endian
  // data, so only the two offsets swap.
  uint64_t lo = get32(b, at + (big ? 4 : 0), big), hi = get32(b, at + (big ? 0 : 4), big);
  return hi << 32 | lo;
}
void put64(Bytes& b, size_t at, uint64_t v, bool big) {
  put32(b, at + (big ? 4 : 0), uint32_t(v), big);
  put32(b, at + (big ? 0 : 4), uint32_t(v >> 32), big);
}

// Rounds up to a multiple of a, which must not be zero: alignUp(17, 16) is 32 / 16 * 16 = 32, and
// 32 itself stays 32.
uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Owns the OpenSSL objects and frees them once: moving empties the source and copying is
// forbidden. All three pointers stay null for an ad hoc signature, and freeing null does nothing.
struct Signer {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  Signer() = default;
  Signer(Signer&& o) noexcept : cert(o.cert), key(o.key), chain(o.chain) { o.cert = nullptr; o.key = nullptr; o.chain = nullptr; }
  Signer(const Signer&) = delete;
  ~Signer() {
    X509_free(cert);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
};

Signer loadSigner(const Settings& s) {
  Signer signer;
  // The empty signer is how ad hoc signing is expressed; buildSignature tests only whether cert is
  // null.
  if (s.certPath.empty()) return signer;
  BIO* bio = BIO_new_file(s.certPath.c_str(), "r");
  signer.cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  bio = BIO_new_file(s.keyPath.c_str(), "r");
  signer.key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!signer.cert || !signer.key) die("cannot read the signer certificate or key");
  signer.chain = sk_X509_new_null();
  if (!s.chainPath.empty()) {
    bio = BIO_new_file(s.chainPath.c_str(), "r");
    if (!bio) die("cannot read " + s.chainPath);
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(signer.chain, c);
    // The loop above ends when no further certificate can be read, which leaves an entry in
    // OpenSSL's error queue even after a good file.
    ERR_clear_error();
    BIO_free(bio);
  }
  return signer;
}

// A detached CMS signature over the primary code directory whose signed
// attributes also list the digest of every code directory.
Bytes cmsOver(const Signer& signer, const Bytes& content, const std::vector<KSVCodeDirectoryDigest>& directories) {
  // CMS_PARTIAL holds back the signing until CMS_final, so the digest attribute can still be added
  // and is covered by the signature. CMS_BINARY keeps line endings in the content untouched, and
  // CMS_DETACHED leaves the content out of the result.
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
  CMS_ContentInfo* cms = CMS_sign(signer.cert, signer.key, signer.chain, nullptr, flags);
  if (!cms) die("CMS signing failed");
  // The signer info belongs to cms and must not be freed separately.
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  ASN1_OBJECT* oid = OBJ_txt2obj(kKSVCodeDirectoryDigestsOID, 1);
  Bytes list = KSVEncodeCodeDirectoryDigests(directories);
  if (!info || !oid || list.empty() ||
      CMS_signed_add1_attr_by_OBJ(info, oid, V_ASN1_SEQUENCE, list.data(), int(list.size())) != 1)
    die("cannot add the code directory digests");
  // The add1 call stored its own copy of the identifier, so this one is still ours to free.
  ASN1_OBJECT_free(oid);
  BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
  if (CMS_final(cms, in, nullptr, flags) != 1) die("CMS signing failed");
  BIO_free(in);
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output buffer itself, hence the OPENSSL_free after
  // copying.
  int length = i2d_CMS_ContentInfo(cms, &der);
  CMS_ContentInfo_free(cms);
  if (length <= 0) die("CMS encoding failed");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Builds the signature of one slice whose code ends at codeLimit.
Bytes buildSignature(const Settings& s, const Signer& signer, const Bytes& slice, uint64_t codeLimit) {
  // Each special slot hash below covers the whole blob as stored, header included, not just the
  // payload given here.
  Bytes requirements = KSVMakeBlob(kKSVMagicRequirements, reinterpret_cast<const uint8_t*>("\0\0\0\0"), 4);
  Bytes entitlements;
  if (s.haveEntitlements) entitlements = KSVMakeBlob(kKSVMagicEntitlements, s.entitlements.data(), s.entitlements.size());
  std::vector<std::pair<uint32_t, Bytes>> blobs;
  std::vector<KSVCodeDirectoryDigest> digests;
  uint32_t slot = kKSVSlotCodeDirectory;
  Bytes primary;
  for (size_t i = 0; i < s.hashTypes.size(); i++) {
    const uint8_t hashType = s.hashTypes[i];
    KSVCodeDirectorySpec specifier;
    // When there are fewer sizes than digests, the last size is reused: with the single default 12
    // and two digests, i = 1 gives min(1, 0) = 0. The list is never empty, so the subtraction
    // can't wrap.
    specifier.pageSizeLog2 = s.pageSizes[std::min(i, s.pageSizes.size() - 1)];
    specifier.identifier = s.identifier;
    specifier.teamIdentifier = s.team;
    specifier.flags = signer.cert ? 0 : kKSVCodeDirectoryFlagAdHoc;
    specifier.hashType = hashType;
    specifier.codeLimit = codeLimit;
    // Special slots are hashed with the directory's own hash type, so the same blob has a
    // different slot value in each directory.
    auto hashOf = [&](const Bytes& b) { return KSVHash(hashType, b.data(), b.size()); };
    if (s.bundle) {
      specifier.specialSlots.push_back({kKSVSlotInfoPlist, hashOf(s.infoPlist)});
      specifier.specialSlots.push_back({kKSVSlotResourceDirectory, hashOf(s.resourceSeal)});
    }
    specifier.specialSlots.push_back({kKSVSlotRequirements, hashOf(requirements)});
    if (s.haveEntitlements) specifier.specialSlots.push_back({kKSVSlotEntitlements, hashOf(entitlements)});
    Bytes cd = KSVMakeCodeDirectory(specifier, slice.data());
    // Must be copied before cd is moved into blobs below; the CMS signature covers exactly these
    // bytes.
    if (primary.empty()) primary = cd;
    digests.push_back(KSVDigestOfCodeDirectory(hashType, cd));
    blobs.push_back({slot, std::move(cd)});
    // Only the first pass adds the shared requirements and entitlements blobs. Later directories
    // take consecutive slots from kKSVSlotAlternateCodeDirectories upwards, so with two digests
    // the second directory gets that slot itself.
    if (slot == kKSVSlotCodeDirectory) {
      blobs.push_back({kKSVSlotRequirements, requirements});
      if (s.haveEntitlements) blobs.push_back({kKSVSlotEntitlements, entitlements});
      slot = kKSVSlotAlternateCodeDirectories;
    } else {
      slot++;
    }
  }
  Bytes cms = signer.cert ? cmsOver(signer, primary, digests) : Bytes();
  // An ad hoc signature still carries this wrapper, with an empty payload.
  blobs.push_back({kKSVSlotCMSSignature, KSVMakeBlob(kKSVMagicBlobWrapper, cms.data(), cms.size())});
  return KSVMakeSuperBlob(blobs);
}

// Re-signs one thin slice: drops any old signature, makes room for the new
// one at the end of the link-edit segment, hashes and writes it.
Bytes signSlice(const Settings& s, const Signer& signer, Bytes slice) {
  KSVExecutable parsed;
  uint32_t err = 0;
  if (!KSVParseExecutable(slice.data(), slice.size(), &parsed, &err) || parsed.fat) die("not a thin executable slice");
  KSVSlice info = parsed.slices.front();
  if (!info.linkEditCommandOffset) die("the executable has no link-edit segment");
  bool big = info.bigEndian;
  size_t le = info.linkEditCommandOffset;
  // These are the segment command's file offset fields: 40 bytes in for 64-bit and 32 bytes in for
  // 32-bit, where the address fields before them are narrower.
  uint64_t leFileOff = info.is64 ? get64(slice, le + 40, big) : get32(slice, le + 32, big);
  uint32_t sigCmd = info.signatureCommandOffset;
  uint64_t codeLimit;
  if (sigCmd) {
    // The code ends where the old signature starts, so the resize below cuts the old signature off
    // and its load command is reused.
    codeLimit = info.signatureOffset;
  } else {
    uint64_t commandsEnd = info.headerSize + info.sizeOfCommands;
    // The new 16-byte command goes straight after the existing ones and would overwrite content if
    // the gap before the first content were smaller.
    if (commandsEnd + 16 > info.firstContentOffset) die("no room for a signature load command");
    sigCmd = uint32_t(commandsEnd);
    put32(slice, sigCmd, kKSVLoadCommandCodeSignature, big);
    put32(slice, sigCmd + 4, 16, big);
    // Offsets 16 and 20 of the Mach-O header hold the number of commands and their total size;
    // both must grow with the added command.
    put32(slice, 16, info.numberOfCommands + 1, big);
    put32(slice, 20, info.sizeOfCommands + 16, big);
    // An unsigned slice is padded with zeros so the signature starts on a 16-byte boundary: 1000
    // bytes become 1008. The padding counts as code and is hashed.
    codeLimit = alignUp(slice.size(), 16);
  }
  slice.resize(codeLimit, 0);
  // The load command holds the signature's size, and the code hashes cover
  // the load command: size the signature before hashing.
  uint32_t reserve = uint32_t(buildSignature(s, signer, slice, codeLimit).size()) + 256;
  // The extra 256 bytes leave room for the second build to come out longer than the first. A
  // 5000-byte signature reserves 5256, rounded up to 5264.
  reserve = uint32_t(alignUp(reserve, 16));
  put32(slice, sigCmd + 8, uint32_t(codeLimit), big);
  put32(slice, sigCmd + 12, reserve, big);
  // The link-edit segment must reach the end of the reserved area. With leFileOff 0x8000,
  // codeLimit 0x9000 and reserve 0x1490, the file size becomes 0x2490 and the memory size at least
  // 0x4000.
  uint64_t leSize = codeLimit + reserve - leFileOff;
  if (info.is64) {
    put64(slice, le + 48, leSize, big);
    // The memory size is only ever raised, so a segment that already maps more keeps its size.
    put64(slice, le + 32, std::max(get64(slice, le + 32, big), alignUp(leSize, 0x4000)), big);
  } else {
    put32(slice, le + 36, uint32_t(leSize), big);
    put32(slice, le + 28, std::max<uint32_t>(get32(slice, le + 28, big), uint32_t(alignUp(leSize, 0x4000))), big);
  }
  // From here on nothing before codeLimit may change, because the hashes now cover the patched
  // headers.
  Bytes signature = buildSignature(s, signer, slice, codeLimit);
  if (signature.size() > reserve) die("signature grew past its reserved size");
  slice.insert(slice.end(), signature.begin(), signature.end());
  // The zero padding makes the slice end exactly where the load command and the segment size say
  // it does.
  slice.resize(codeLimit + reserve, 0);
  return slice;
}

Bytes signExecutable(const Settings& s, const Signer& signer, const Bytes& file) {
  KSVExecutable parsed;
  uint32_t err = 0;
  if (!KSVParseExecutable(file.data(), file.size(), &parsed, &err)) die("not an executable");
  // A thin file has no table to rebuild, so the signed slice is the whole output.
  if (!parsed.fat) return signSlice(s, signer, file);
  if (parsed.fat64) die("64-bit fat tables are not supported");
  std::vector<Bytes> slices;
  for (const KSVSlice& slice : parsed.slices) {
    slices.push_back(signSlice(s, signer, Bytes(file.begin() + long(slice.offset), file.begin() + long(slice.offset + slice.size))));
  }
  // The fat header takes 8 bytes and each table entry 20, so two slices need 48. With a fatAlign
  // of 14 the first slice then starts at 16384. Offsets are worked out afresh because signing
  // changes the slice sizes.
  Bytes out(8 + 20 * slices.size(), 0);
  KSVWriteBE32(out.data(), kKSVFatMagic);
  KSVWriteBE32(out.data() + 4, uint32_t(slices.size()));
  for (size_t i = 0; i < slices.size(); i++) {
    const KSVSlice& slice = parsed.slices[i];
    uint64_t offset = alignUp(out.size(), uint64_t(1) << slice.fatAlign);
    // This pointer is good only until out is resized below, which may move the buffer, so the
    // whole entry is filled in first.
    uint8_t* e = out.data() + 8 + 20 * i;
    KSVWriteBE32(e, slice.cpuType);
    KSVWriteBE32(e + 4, slice.cpuSubtype);
    KSVWriteBE32(e + 8, uint32_t(offset));
    KSVWriteBE32(e + 12, uint32_t(slices[i].size()));
    KSVWriteBE32(e + 16, slice.fatAlign);
    out.resize(offset, 0);
    out.insert(out.end(), slices[i].begin(), slices[i].end());
  }
  return out;
}

// Seals every file of the bundle but the executable, Info.plist and the seal itself.
void sealDirectory(const std::string& root, const std::string& rel, const std::string& executable, PlistDictionary* files) {
  std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dirPath.c_str());
  if (!dir) die("cannot list " + dirPath);
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    if (childRel == "Info.plist" || childRel == executable || childRel == "_CodeSignature") continue;
    std::string path = root + "/" + childRel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) die("cannot stat " + path);
    if (S_ISDIR(st.st_mode)) {
      sealDirectory(root, childRel, executable, files);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (!ReadLinkAt(AT_FDCWD, path.c_str(), &target)) die("cannot read link " + path);
      files->set(childRel, PlistDictionary{{"symlink", target}});
    } else {
      Bytes bytes = readFile(path);
      files->set(childRel, PlistDictionary{{"hash", PlistData(KSVHash(kKSVHashTypeSHA1, bytes.data(), bytes.size()))},
                                           {"hash2", PlistData(KSVHash(kKSVHashTypeSHA256, bytes.data(), bytes.size()))}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "tn-sign", kUsage)) return 0;
  Settings s;
  std::string bundle, file;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--identifier") s.identifier = next();
    else if (arg == "--team") s.team = next();
    else if (arg == "--entitlements") { s.entitlements = readFile(next()); s.haveEntitlements = true; }
    else if (arg == "--cert") s.certPath = next();
    else if (arg == "--key") s.keyPath = next();
    else if (arg == "--chain") s.chainPath = next();
    else if (arg == "--bundle") bundle = next();
    else if (arg == "--digests") {
      std::string list = next();
      s.hashTypes.clear();
      if (list.find("sha1") != std::string::npos) s.hashTypes.push_back(kKSVHashTypeSHA1);
      if (list.find("sha256") != std::string::npos) s.hashTypes.push_back(kKSVHashTypeSHA256);
      if (s.hashTypes.empty()) die("unknown digests " + list);
    } else if (arg == "--page-sizes") {
      std::string list = next();
      s.pageSizes.clear();
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        int log2 = atoi(list.substr(at, comma - at).c_str());
        if (log2 < 0 || log2 > 30) die("bad page size " + list);
        s.pageSizes.push_back(uint8_t(log2));
        at = comma + 1;
      }
    } else if (!arg.empty() && arg[0] != '-' && file.empty()) file = arg;
    else die("unknown argument " + arg);
  }
  if (s.identifier.empty() || bundle.empty() == file.empty()) {
    std::cerr << kUsage;
    _exit(1);
  }
  Signer signer = loadSigner(s);
  if (!bundle.empty()) {
    s.bundle = true;
    s.infoPlist = readFile(bundle + "/Info.plist");
    auto info = PlistDecode(s.infoPlist.data(), s.infoPlist.size(), nullptr, nullptr);
    const std::string* executable = info && info->dictionary() ? info->dictionary()->string("ZCBundleExecutable") : nullptr;
    if (!executable) die("Info.plist names no executable");
    file = bundle + "/" + *executable;
    PlistDictionary files;
    sealDirectory(bundle, "", *executable, &files);
    PlistData seal;
    if (!PlistEncodeXML(PlistValue(PlistDictionary{{"files2", files}}), &seal, nullptr)) die("cannot encode the seal");
    mkdir((bundle + "/_CodeSignature").c_str(), 0755);
    writeFile(bundle + "/_CodeSignature/CodeResources", seal);
    s.resourceSeal = seal;
  }
  writeFile(file, signExecutable(s, signer, readFile(file)));
  return 0;
}
