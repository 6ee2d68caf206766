// Reading and writing the embedded signature's super blob and code directories.
#include "platform/ksv/KSVSignatureBlob.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "platform/ksv/KSVMachO.h"
#include "platform/ksv/libksv.h"

namespace {

// Converts between the embedded signature's big-endian bytes and in-memory structures. Parsing
// checks the super blob's index, then each blob's bounds, and turns code directories into
// structures while copying the other known blobs whole; the caller's output is set only on
// success. Writing goes the other way: a code directory is built from a specification and the
// code, other payloads get a blob header, and the super blob joins them. Both directions share the
// hash helpers, and a separate pair encodes and decodes a DER list of code directory digests.
constexpr uint32_t kMaxBlobs = 64;
constexpr uint32_t kCodeDirectoryBaseSize = 44;
constexpr uint32_t kCodeDirectoryWriteSize = 88;  // through the executable-segment fields

// Null means an unsupported type. The truncated type runs plain SHA-256; the shortening is done in
// KSVHash.
const EVP_MD* digestFor(uint8_t hashType) {
  switch (hashType) {
    case kKSVHashTypeSHA1: return EVP_sha1();
    case kKSVHashTypeSHA256:
    case kKSVHashTypeSHA256Truncated: return EVP_sha256();
    case kKSVHashTypeSHA384: return EVP_sha384();
    default: return nullptr;
  }
}

// The header size a version promises; fields past it are absent.
uint32_t headerSizeForVersion(uint32_t version) {
  // Tested from newest to oldest so that the first hit is the largest header the version has. Each
  // size ends just after the last field of that version: the team offset at 48 gives 52, the
  // 64-bit code limit at 56 gives 64.
  if (version >= 0x20600) return 108;
  if (version >= 0x20500) return 96;
  if (version >= kKSVCodeDirectoryExecSegmentVersion) return 88;
  if (version >= kKSVCodeDirectoryCodeLimit64Version) return 64;
  if (version >= kKSVCodeDirectoryTeamVersion) return 52;
  if (version >= kKSVCodeDirectoryScatterVersion) return 48;
  return kCodeDirectoryBaseSize;
}

// A NUL-terminated string at offset inside the blob.
bool readCString(const std::vector<uint8_t>& blob, uint32_t offset, uint32_t minOffset, std::string* out) {
  // minOffset keeps a string from overlapping the header. The upper bound also leaves memchr at
  // least one byte to look at.
  if (offset < minOffset || offset >= blob.size()) return false;
  const uint8_t* start = blob.data() + offset;
  const void* nul = memchr(start, 0, blob.size() - offset);
  // A string that reaches the end of the blob without a NUL is refused instead of being cut there.
  if (!nul) return false;
  out->assign(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(nul) - start);
  return true;
}

// Fills *cd step by step, so its content counts only when this returns true. The error number
// starts as malformed, changes to unsupported where a version or feature is unknown, and is 0 on
// success.
bool parseCodeDirectory(uint32_t slot, const uint8_t* bytes, uint32_t length, KSVCodeDirectory* cd,
                        uint32_t* errorNumber) {
  *errorNumber = kKSVErrorMalformedSignature;
  // The base size must be checked first: the reads below use fixed offsets up to byte 39.
  if (length < kCodeDirectoryBaseSize || KSVReadBE32(bytes) != kKSVMagicCodeDirectory) return false;
  cd->slot = slot;
  // An own copy, because the string and hash offsets are relative to the directory's start and are
  // used after the input buffer may be gone.
  cd->bytes.assign(bytes, bytes + length);
  cd->version = KSVReadBE32(bytes + 8);
  cd->flags = KSVReadBE32(bytes + 12);
  cd->hashOffset = KSVReadBE32(bytes + 16);
  uint32_t identOffset = KSVReadBE32(bytes + 20);
  cd->nSpecialSlots = KSVReadBE32(bytes + 24);
  cd->nCodeSlots = KSVReadBE32(bytes + 28);
  cd->codeLimit = KSVReadBE32(bytes + 32);
  cd->hashSize = bytes[36];
  cd->hashType = bytes[37];
  cd->pageSizeLog2 = bytes[39];
  if (cd->version < kKSVCodeDirectoryEarliestVersion || cd->version >= 0x30000) {
    *errorNumber = kKSVErrorUnsupportedSignature;
    return false;
  }
  uint32_t headerSize = headerSizeForVersion(cd->version);
  // Must come before the reads at 44, 48 and 56, which exist only in later versions.
  if (length < headerSize) return false;
  if (cd->version >= kKSVCodeDirectoryScatterVersion && KSVReadBE32(bytes + 44) != 0) {
    *errorNumber = kKSVErrorUnsupportedSignature;
    return false;
  }
  if (cd->version >= kKSVCodeDirectoryCodeLimit64Version) {
    uint64_t limit64 = KSVReadBE64(bytes + 56);
    // A nonzero 64-bit limit replaces the 32-bit one; zero means the 32-bit field holds the real
    // value.
    if (limit64 != 0) cd->codeLimit = limit64;
  }
  size_t expectedHash = KSVHashLength(cd->hashType);
  if (expectedHash == 0) {
    *errorNumber = kKSVErrorUnsupportedSignature;
    return false;
  }
  // The stored size must be the one its type implies, for example 32 for SHA-256 and 20 for the
  // truncated form, since it is the stride for all slot arithmetic.
  if (cd->hashSize != expectedHash) return false;
  // Page sizes from 1 byte up to 1 GiB; 0 means the code is one page.
  if (cd->pageSizeLog2 > 30) return false;
  // Special slot hashes lie before hashOffset and code hashes from it onwards. With an 88-byte
  // header and five special slots of 32 bytes, hashOffset must be at least 88 + 160 = 248. The
  // products are 64-bit so that a huge count can't wrap around.
  uint64_t specialBytes = uint64_t(cd->nSpecialSlots) * cd->hashSize;
  uint64_t codeBytes = uint64_t(cd->nCodeSlots) * cd->hashSize;
  // hashOffset is compared with headerSize first so that the subtraction can't go below zero.
  if (cd->hashOffset < headerSize || specialBytes > cd->hashOffset - headerSize ||
      uint64_t(cd->hashOffset) + codeBytes > length) {
    return false;
  }
  if (!readCString(cd->bytes, identOffset, headerSize, &cd->identifier)) return false;
  if (cd->version >= kKSVCodeDirectoryTeamVersion) {
    uint32_t teamOffset = KSVReadBE32(bytes + 48);
    // Offset 0 means the directory names no team, which is not an error.
    if (teamOffset != 0) {
      std::string team;
      if (!readCString(cd->bytes, teamOffset, headerSize, &team)) return false;
      cd->teamIdentifier = std::move(team);
    }
  }
  // The page count must cover exactly the code the directory claims.
  uint64_t pages;
  if (cd->pageSizeLog2 == 0) {
    pages = cd->codeLimit == 0 ? 0 : 1;
  } else {
    uint64_t page = uint64_t(1) << cd->pageSizeLog2;
    // Rounds up: a limit of 10000 with 4096-byte pages gives 14095 / 4096 = 3 pages, the last one
    // short.
    pages = (cd->codeLimit + page - 1) / page;
  }
  if (pages != cd->nCodeSlots) return false;
  *errorNumber = 0;
  return true;
}

std::vector<uint8_t> blobAt(const uint8_t* bytes, uint32_t length) { return {bytes, bytes + length}; }

constexpr size_t kMaxListedDirectories = 64;

struct TypeStackDeleter {
  // Frees the elements along with the stack, so whatever is pushed onto a TypeStack belongs to it.
  void operator()(STACK_OF(ASN1_TYPE)* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using TypeStack = std::unique_ptr<STACK_OF(ASN1_TYPE), TypeStackDeleter>;

// DER of a SEQUENCE of the given elements (the stack is consumed).
std::vector<uint8_t> derOfSequence(TypeStack elements) {
  // A null pointer makes OpenSSL allocate the output, which must then go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_ASN1_SEQUENCE_ANY(elements.get(), &der);
  if (length <= 0) return {};
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// The elements of exactly one DER SEQUENCE, nothing after it.
TypeStack sequenceOf(const uint8_t* bytes, size_t length) {
  const unsigned char* p = bytes;
  TypeStack elements(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(length)));
  // The decoder moves p past what it read, so any other end position means trailing bytes.
  if (!elements || p != bytes + length) return nullptr;
  return elements;
}

}  // namespace

// The length as stored in a code directory, not always the full digest length. 0 marks an
// unsupported type, which parseCodeDirectory relies on.
size_t KSVHashLength(uint8_t hashType) {
  switch (hashType) {
    case kKSVHashTypeSHA1: return 20;
    case kKSVHashTypeSHA256: return 32;
    case kKSVHashTypeSHA256Truncated: return 20;
    case kKSVHashTypeSHA384: return 48;
    default: return 0;
  }
}

std::vector<uint8_t> KSVHash(uint8_t hashType, const uint8_t* bytes, size_t length) {
  const EVP_MD* md = digestFor(hashType);
  if (!md) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLength = 0;
  // Gives EVP_Digest a valid address for empty input, where the caller's pointer may be null.
  static const uint8_t kEmpty = 0;
  if (EVP_Digest(length ? bytes : &kEmpty, length, out, &outLength, md, nullptr) != 1) return {};
  // Shortens only the truncated type, from 32 bytes to 20; for the others both lengths are equal.
  outLength = std::min<unsigned>(outLength, unsigned(KSVHashLength(hashType)));
  return {out, out + outLength};
}

// Unlike KSVHash this keeps the whole digest: the truncated type gives 32 bytes here, because the
// result is labelled with the full algorithm's identifier. If hashing fails, the result is
// returned as default-made.
KSVCodeDirectoryDigest KSVDigestOfCodeDirectory(uint8_t hashType, const std::vector<uint8_t>& directory) {
  KSVCodeDirectoryDigest out;
  const EVP_MD* md = digestFor(hashType);
  if (!md) return out;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const uint8_t kEmpty = 0;
  if (EVP_Digest(directory.empty() ? &kEmpty : directory.data(), directory.size(), digest, &length, md, nullptr) != 1)
    return out;
  out.digestNID = EVP_MD_get_type(md);
  out.digest.assign(digest, digest + length);
  return out;
}

// Builds a SEQUENCE with one inner SEQUENCE per digest, each holding the algorithm's object
// identifier and the digest as an octet string. KSVDecodeCodeDirectoryDigests reads the same
// shape.
std::vector<uint8_t> KSVEncodeCodeDirectoryDigests(const std::vector<KSVCodeDirectoryDigest>& digests) {
  TypeStack list(sk_ASN1_TYPE_new_null());
  for (const KSVCodeDirectoryDigest& d : digests) {
    TypeStack pair(sk_ASN1_TYPE_new_null());
    ASN1_TYPE* algorithm = ASN1_TYPE_new();
    // set1 stores a copy, so the stack can later free it without touching the object from
    // OpenSSL's table.
    ASN1_TYPE_set1(algorithm, V_ASN1_OBJECT, OBJ_nid2obj(d.digestNID));
    sk_ASN1_TYPE_push(pair.get(), algorithm);
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, d.digest.data(), int(d.digest.size()));
    ASN1_TYPE* value = ASN1_TYPE_new();
    // Plain set hands over ownership, so octets must not be freed here.
    ASN1_TYPE_set(value, V_ASN1_OCTET_STRING, octets);
    sk_ASN1_TYPE_push(pair.get(), value);
    std::vector<uint8_t> der = derOfSequence(std::move(pair));
    // An ASN1_TYPE holds a nested SEQUENCE as its complete encoding, tag and length included, so
    // the inner one is encoded first and stored as bytes.
    ASN1_STRING* sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(sequence, der.data(), int(der.size()));
    ASN1_TYPE* element = ASN1_TYPE_new();
    ASN1_TYPE_set(element, V_ASN1_SEQUENCE, sequence);
    sk_ASN1_TYPE_push(list.get(), element);
  }
  return derOfSequence(std::move(list));
}

bool KSVDecodeCodeDirectoryDigests(const uint8_t* bytes, size_t length, std::vector<KSVCodeDirectoryDigest>* out) {
  // The limit of 1 MiB also keeps the later conversion of the length to long in range.
  if (!bytes || length == 0 || length > (1u << 20)) return false;
  TypeStack list = sequenceOf(bytes, length);
  if (!list || size_t(sk_ASN1_TYPE_num(list.get())) > kMaxListedDirectories) return false;
  std::vector<KSVCodeDirectoryDigest> result;
  for (int i = 0; i < sk_ASN1_TYPE_num(list.get()); i++) {
    const ASN1_TYPE* element = sk_ASN1_TYPE_value(list.get(), i);
    if (ASN1_TYPE_get(element) != V_ASN1_SEQUENCE) return false;
    const ASN1_STRING* der = element->value.sequence;
    // The element's bytes still include their own SEQUENCE header, so the same strict parser can
    // be used on them.
    TypeStack pair = sequenceOf(ASN1_STRING_get0_data(der), size_t(ASN1_STRING_length(der)));
    if (!pair || sk_ASN1_TYPE_num(pair.get()) != 2) return false;
    const ASN1_TYPE* algorithm = sk_ASN1_TYPE_value(pair.get(), 0);
    const ASN1_TYPE* value = sk_ASN1_TYPE_value(pair.get(), 1);
    // The types must be checked before the union members below are read.
    if (ASN1_TYPE_get(algorithm) != V_ASN1_OBJECT || ASN1_TYPE_get(value) != V_ASN1_OCTET_STRING) return false;
    KSVCodeDirectoryDigest d;
    d.digestNID = OBJ_obj2nid(algorithm->value.object);
    // An algorithm OpenSSL does not know fails the whole list, not just this entry.
    if (d.digestNID == NID_undef) return false;
    const ASN1_OCTET_STRING* octets = value->value.octet_string;
    d.digest.assign(ASN1_STRING_get0_data(octets), ASN1_STRING_get0_data(octets) + ASN1_STRING_length(octets));
    result.push_back(std::move(d));
  }
  *out = std::move(result);
  return true;
}

const uint8_t* KSVCodeDirectory::specialSlotHash(uint32_t n) const {
  if (n == 0 || n > nSpecialSlots) return nullptr;
  // Special slots count backwards from hashOffset: with hashOffset 248 and 32-byte hashes, slot 5
  // starts at 248 - 160 = 88. parseCodeDirectory has made sure that these bytes lie behind the
  // header. The pointer is into bytes and lasts only as long as that vector is unchanged.
  return bytes.data() + hashOffset - size_t(n) * hashSize;
}

bool KSVCodeDirectory::bindsSpecialSlot(uint32_t n) const {
  const uint8_t* h = specialSlotHash(n);
  if (!h) return false;
  // An all-zero hash means the slot is present but bound to nothing, which is what
  // KSVMakeCodeDirectory leaves for unused slots below the highest one.
  return std::any_of(h, h + hashSize, [](uint8_t b) { return b != 0; });
}

std::vector<uint8_t> KSVSignatureBlob::cmsMessage() const {
  // The stored blob includes its 8-byte magic and length, which are cut off here. An absent blob
  // and one with only a header both give an empty message.
  if (!cmsWrapper || cmsWrapper->size() <= 8) return {};
  return {cmsWrapper->begin() + 8, cmsWrapper->end()};
}

std::vector<uint8_t> KSVSignatureBlob::entitlementsPlist() const {
  if (!entitlements || entitlements->size() < 8) return {};
  return {entitlements->begin() + 8, entitlements->end()};
}

bool KSVParseSignatureBlob(const uint8_t* bytes, size_t length, KSVSignatureBlob* out,
                           uint32_t* errorNumber) {
  uint32_t localError = 0;
  // Callers may pass null for the error number; the code below can then write to it without
  // asking.
  if (!errorNumber) errorNumber = &localError;
  *errorNumber = kKSVErrorMalformedSignature;
  if (!bytes || length < 12 || KSVReadBE32(bytes) != kKSVMagicEmbeddedSignature) return false;
  uint32_t superLength = KSVReadBE32(bytes + 4);
  uint32_t count = KSVReadBE32(bytes + 8);
  // The index takes 8 bytes per entry after the 12-byte header, so two blobs need at least 28
  // bytes. The 64-bit arithmetic keeps the sum from wrapping.
  if (superLength > length || superLength < 12 || count > kMaxBlobs ||
      12 + uint64_t(count) * 8 > superLength) {
    return false;
  }
  KSVSignatureBlob result;
  std::set<uint32_t> seen;
  std::vector<KSVCodeDirectory> alternates;
  bool havePrimary = false;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t slot = KSVReadBE32(bytes + 12 + i * 8);
    uint32_t offset = KSVReadBE32(bytes + 16 + i * 8);
    // A slot listed twice is refused, as it would be unclear which blob counts.
    if (!seen.insert(slot).second) return false;
    // A blob may not start inside the index, and its own 8-byte header must fit before it is read.
    if (offset < 12 + count * 8 || uint64_t(offset) + 8 > superLength) return false;
    uint32_t magic = KSVReadBE32(bytes + offset);
    uint32_t blobLength = KSVReadBE32(bytes + offset + 4);
    if (blobLength < 8 || uint64_t(offset) + blobLength > superLength) return false;
    const uint8_t* blob = bytes + offset;
    if (slot == kKSVSlotCodeDirectory ||
        (slot >= kKSVSlotAlternateCodeDirectories && slot < kKSVSlotAlternateCodeDirectoriesLimit)) {
      KSVCodeDirectory cd;
      // Success sets the error number to 0, so it is put back to malformed before the loop goes
      // on; otherwise a later plain failure would report no error.
      if (!parseCodeDirectory(slot, blob, blobLength, &cd, errorNumber)) return false;
      if (slot == kKSVSlotCodeDirectory) {
        // The primary directory is placed first wherever the index lists it. Alternates wait in
        // their own vector until the loop is done.
        result.codeDirectories.insert(result.codeDirectories.begin(), std::move(cd));
        havePrimary = true;
      } else {
        alternates.push_back(std::move(cd));
      }
      *errorNumber = kKSVErrorMalformedSignature;
      continue;
    }
    uint32_t expectedMagic = 0;
    std::optional<std::vector<uint8_t>>* target = nullptr;
    switch (slot) {
      case kKSVSlotRequirements: expectedMagic = kKSVMagicRequirements; target = &result.requirements; break;
      case kKSVSlotEntitlements: expectedMagic = kKSVMagicEntitlements; target = &result.entitlements; break;
      case kKSVSlotDEREntitlements: expectedMagic = kKSVMagicDEREntitlements; target = &result.derEntitlements; break;
      case kKSVSlotCMSSignature: expectedMagic = kKSVMagicBlobWrapper; target = &result.cmsWrapper; break;
      default: break;  // blobs of other slots carry nothing this library checks
    }
    // Blobs of unknown slots are dropped, but only after their bounds have been checked like the
    // rest.
    if (!target) continue;
    if (magic != expectedMagic) return false;
    if (slot == kKSVSlotRequirements) {
      // A requirements set: count, then (type, offset) entries pointing at
      // requirement blobs inside it.
      if (blobLength < 12) return false;
      uint32_t n = KSVReadBE32(blob + 8);
      if (n > kMaxBlobs || 12 + uint64_t(n) * 8 > blobLength) return false;
      for (uint32_t r = 0; r < n; r++) {
        // Entry r has its type at 12 + r * 8 and its offset at 16 + r * 8, counted from the start
        // of the requirements blob. The type is not looked at.
        uint32_t rOffset = KSVReadBE32(blob + 16 + r * 8);
        if (rOffset < 12 + n * 8 || uint64_t(rOffset) + 8 > blobLength) return false;
        if (KSVReadBE32(blob + rOffset) != kKSVMagicRequirement) return false;
        uint32_t rLength = KSVReadBE32(blob + rOffset + 4);
        if (rLength < 8 || uint64_t(rOffset) + rLength > blobLength) return false;
      }
    }
    *target = blobAt(blob, blobLength);
  }
  if (!havePrimary) {
    // A signature without a code directory signs nothing.
    return false;
  }
  // Makes the order depend on slot numbers and not on the index. Slots are unique by now, so there
  // are no ties.
  std::sort(alternates.begin(), alternates.end(),
            [](const KSVCodeDirectory& a, const KSVCodeDirectory& b) { return a.slot < b.slot; });
  for (auto& cd : alternates) result.codeDirectories.push_back(std::move(cd));
  *errorNumber = 0;
  *out = std::move(result);
  return true;
}

std::vector<uint8_t> KSVMakeBlob(uint32_t magic, const uint8_t* payload, size_t length) {
  std::vector<uint8_t> blob(8 + length);
  KSVWriteBE32(blob.data(), magic);
  // The length counts the header too: a 10-byte payload gives 18.
  KSVWriteBE32(blob.data() + 4, uint32_t(blob.size()));
  if (length) memcpy(blob.data() + 8, payload, length);
  return blob;
}

// Each blob must already carry its own magic and length, as it is copied unchanged. Blobs are
// packed in the given order without padding: two of 100 and 50 bytes get a 28-byte header, offsets
// 28 and 128, and a total of 178.
std::vector<uint8_t> KSVMakeSuperBlob(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& blobs) {
  size_t headerSize = 12 + blobs.size() * 8;
  size_t total = headerSize;
  for (const auto& b : blobs) total += b.second.size();
  std::vector<uint8_t> out(total);
  KSVWriteBE32(out.data(), kKSVMagicEmbeddedSignature);
  KSVWriteBE32(out.data() + 4, uint32_t(total));
  KSVWriteBE32(out.data() + 8, uint32_t(blobs.size()));
  size_t at = headerSize;
  for (size_t i = 0; i < blobs.size(); i++) {
    KSVWriteBE32(out.data() + 12 + i * 8, blobs[i].first);
    KSVWriteBE32(out.data() + 16 + i * 8, uint32_t(at));
    memcpy(out.data() + at, blobs[i].second.data(), blobs[i].second.size());
    at += blobs[i].second.size();
  }
  return out;
}

std::vector<uint8_t> KSVMakeCodeDirectory(const KSVCodeDirectorySpec& specifier, const uint8_t* code) {
  size_t hashSize = KSVHashLength(specifier.hashType);
  uint32_t nSpecial = 0;
  // The count is the highest slot number, not the number of hashes given: slots 2 and 5 reserve
  // five places.
  for (const auto& s : specifier.specialSlots) nSpecial = std::max(nSpecial, s.first);
  // A page size exponent of 0 makes the whole code one page. For empty code page is then 0, and
  // the next line avoids dividing by it.
  uint64_t page = specifier.pageSizeLog2 ? uint64_t(1) << specifier.pageSizeLog2 : specifier.codeLimit;
  uint64_t nCode = specifier.codeLimit == 0 ? 0 : (specifier.codeLimit + page - 1) / page;
  size_t identOffset = kCodeDirectoryWriteSize;
  size_t teamOffset = identOffset + specifier.identifier.size() + 1;
  // A five-character identifier takes 6 bytes with its NUL. Without a team and with five special
  // SHA-256 slots, the hashes start at 88 + 6 + 160 = 254.
  size_t hashOffset = teamOffset + (specifier.teamIdentifier ? specifier.teamIdentifier->size() + 1 : 0) +
                      nSpecial * hashSize;
  // Zero-filled, so fields not written below, such as the scatter offset at 44, read as absent.
  std::vector<uint8_t> cd(hashOffset + nCode * hashSize, 0);
  uint8_t* p = cd.data();
  KSVWriteBE32(p, kKSVMagicCodeDirectory);
  KSVWriteBE32(p + 4, uint32_t(cd.size()));
  KSVWriteBE32(p + 8, kKSVCodeDirectoryExecSegmentVersion);
  KSVWriteBE32(p + 12, specifier.flags);
  KSVWriteBE32(p + 16, uint32_t(hashOffset));
  KSVWriteBE32(p + 20, uint32_t(identOffset));
  KSVWriteBE32(p + 24, nSpecial);
  KSVWriteBE32(p + 28, uint32_t(nCode));
  // A limit beyond 32 bits is written as 0 here and in full at offset 56, which is how
  // parseCodeDirectory reads it back.
  KSVWriteBE32(p + 32, specifier.codeLimit > UINT32_MAX ? 0 : uint32_t(specifier.codeLimit));
  p[36] = uint8_t(hashSize);
  p[37] = specifier.hashType;
  p[38] = 0;
  p[39] = specifier.pageSizeLog2;
  KSVWriteBE32(p + 48, specifier.teamIdentifier ? uint32_t(teamOffset) : 0);
  KSVWriteBE64(p + 56, specifier.codeLimit > UINT32_MAX ? specifier.codeLimit : 0);
  KSVWriteBE64(p + 64, specifier.execSegmentBase);
  KSVWriteBE64(p + 72, specifier.execSegmentLimit);
  KSVWriteBE64(p + 80, specifier.execSegmentFlags);
  memcpy(p + identOffset, specifier.identifier.c_str(), specifier.identifier.size() + 1);
  if (specifier.teamIdentifier) {
    memcpy(p + teamOffset, specifier.teamIdentifier->c_str(), specifier.teamIdentifier->size() + 1);
  }
  for (const auto& s : specifier.specialSlots) {
    // Slot 0 would land on the first code hash, and a hash of another size would not fill its
    // place exactly. Such entries are passed over and leave zeros.
    if (s.first == 0 || s.second.size() != hashSize) continue;
    memcpy(p + hashOffset - s.first * hashSize, s.second.data(), hashSize);
  }
  for (uint64_t i = 0; i < nCode; i++) {
    uint64_t start = i * page;
    // The last page may be short: with a limit of 10000 and 4096-byte pages, page 2 starts at 8192
    // and hashes 1808 bytes. The caller must supply at least codeLimit bytes of code.
    uint64_t len = std::min(page, specifier.codeLimit - start);
    std::vector<uint8_t> h = KSVHash(specifier.hashType, code + start, len);
    memcpy(p + hashOffset + i * hashSize, h.data(), hashSize);
  }
  return cd;
}
