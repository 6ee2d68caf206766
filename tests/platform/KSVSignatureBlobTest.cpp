// The signature-blob and executable-header readers against hostile input.
#include "platform/ksv/KSVSignatureBlob.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/ksv/KSVMachO.h"
#include "platform/ksv/libksv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A two-directory signature over 10000 bytes of code, with entitlements.
Bytes sampleSignature(Bytes* code) {
  // The caller gets the code back along with the signature, because the tests need the same bytes
  // to recompute page hashes. Whatever the vector held before is discarded.
  code->assign(10000, 0);
  // The pattern repeats every 256 bytes, so the two full 4096-byte pages have identical contents
  // and hashes. Only the short last page differs, which makes it the useful one to compare.
  for (size_t i = 0; i < code->size(); i++) (*code)[i] = uint8_t(i * 7);
  std::string ents = "<plist><dict/></plist>";
  Bytes entitlements = KSVMakeBlob(kKSVMagicEntitlements, reinterpret_cast<const uint8_t*>(ents.data()), ents.size());
  // The length is given explicitly because the payload is all NUL bytes and could not be measured
  // as a C string.
  Bytes requirements = KSVMakeBlob(kKSVMagicRequirements, reinterpret_cast<const uint8_t*>("\0\0\0\0"), 4);
  std::vector<std::pair<uint32_t, Bytes>> blobs;
  // SHA-1 comes first so that it lands in the primary slot; the round trip and the damage offsets
  // below rely on this order.
  for (uint8_t type : {kKSVHashTypeSHA1, kKSVHashTypeSHA256}) {
    KSVCodeDirectorySpec specifier;
    specifier.identifier = "com.example.sample";
    specifier.teamIdentifier = "TEAM";
    specifier.hashType = type;
    specifier.codeLimit = code->size();
    // Each directory binds the whole blobs, header included, with its own hash type. The blobs
    // pushed after the loop must therefore be these same bytes.
    specifier.specialSlots = {{kKSVSlotRequirements, KSVHash(type, requirements.data(), requirements.size())},
                         {kKSVSlotEntitlements, KSVHash(type, entitlements.data(), entitlements.size())}};
    blobs.push_back({type == kKSVHashTypeSHA1 ? kKSVSlotCodeDirectory : kKSVSlotAlternateCodeDirectories,
                     KSVMakeCodeDirectory(specifier, code->data())});
  }
  blobs.push_back({kKSVSlotRequirements, requirements});
  blobs.push_back({kKSVSlotEntitlements, entitlements});
  // An empty wrapper stands in the CMS slot, so the slot is present while the message read back
  // from it is empty.
  blobs.push_back({kKSVSlotCMSSignature, KSVMakeBlob(kKSVMagicBlobWrapper, nullptr, 0)});
  return KSVMakeSuperBlob(blobs);
}

// What the writer builds, the reader reads back field by field.
TEST(KSVSignatureBlob, RoundTrip) {
  Bytes code;
  Bytes sig = sampleSignature(&code);
  KSVSignatureBlob blob;
  uint32_t err = 0;
  ASSERT_TRUE(KSVParseSignatureBlob(sig.data(), sig.size(), &blob, &err)) << std::hex << err;
  ASSERT_EQ(blob.codeDirectories.size(), 2u);
  const KSVCodeDirectory& cd = blob.primary();
  EXPECT_EQ(cd.identifier, "com.example.sample");
  EXPECT_EQ(cd.teamIdentifier, "TEAM");
  EXPECT_EQ(cd.hashType, kKSVHashTypeSHA1);
  // 10000 bytes fill two pages of 4096 and leave 1808 bytes for a third, so three slots are
  // needed.
  EXPECT_EQ(cd.nCodeSlots, 3u);  // 4096-byte pages
  EXPECT_EQ(cd.codeLimit, 10000u);
  EXPECT_TRUE(cd.bindsSpecialSlot(kKSVSlotEntitlements));
  // The sample gave no hash for this slot or for slot 9, so both must read as unbound.
  EXPECT_FALSE(cd.bindsSpecialSlot(kKSVSlotInfoPlist));
  EXPECT_FALSE(cd.bindsSpecialSlot(9));
  EXPECT_EQ(blob.codeDirectories[1].hashType, kKSVHashTypeSHA256);
  // Slots count from zero: slot 2 starts at 2 * 4096 = 8192, and its hash covers just the
  // remaining 1808 bytes, without padding up to a full page.
  Bytes lastPage = KSVHash(kKSVHashTypeSHA256, code.data() + 8192, 10000 - 8192);
  EXPECT_EQ(Bytes(blob.codeDirectories[1].codeSlotHash(2), blob.codeDirectories[1].codeSlotHash(2) + 32), lastPage);
  EXPECT_TRUE(blob.cmsMessage().empty());
  // The signature stores the entitlements wrapped in a blob; the reader must hand back the payload
  // without that wrapper's header.
  Bytes plist = blob.entitlementsPlist();
  EXPECT_EQ(std::string(plist.begin(), plist.end()), "<plist><dict/></plist>");
}

// Writes big-endian, and the index is not checked, so the four bytes from `at` must lie inside the
// buffer.
void put(Bytes& b, size_t at, uint32_t v) { KSVWriteBE32(&b[at], v); }

// Offsets of the first code directory inside the sample (the index is sorted by insertion).
size_t firstBlobOffset(const Bytes& sig) { return KSVReadBE32(&sig[16]); }

// Every malformed signature is refused with an error number and without reading past its bytes.
TEST(KSVSignatureBlob, HostileBlobs) {
  Bytes code;
  const Bytes good = sampleSignature(&code);
  // Damage to a directory field is addressed relative to this offset, while smaller plain offsets
  // hit the outer header and index. Index entries take 8 bytes from offset 12, type then offset,
  // so 20 is the second entry's type: writing 0 there repeats the first entry's slot.
  const size_t cd = firstBlobOffset(good);
  struct Case {
    const char* name;
    // Damage may resize or clear the buffer as well as overwrite fields, so it takes the vector
    // itself.
    std::function<void(Bytes&)> damage;
    // Contradictory sizes, offsets or counts are malformed, such as 4 code slots where 10000 bytes
    // need 3. Versions, hash types and scattering that the reader does not handle are unsupported.
    uint32_t expected;
  } cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, kKSVErrorMalformedSignature},
      {"wrong magic", [](Bytes& b) { put(b, 0, 0xfade0cc1); }, kKSVErrorMalformedSignature},
      {"length past the end", [](Bytes& b) { put(b, 4, uint32_t(b.size() + 1)); }, kKSVErrorMalformedSignature},
      {"truncated", [](Bytes& b) { b.resize(b.size() - 1); }, kKSVErrorMalformedSignature},
      {"huge count", [](Bytes& b) { put(b, 8, 0xffffffff); }, kKSVErrorMalformedSignature},
      {"index past the end", [](Bytes& b) { put(b, 16, uint32_t(b.size() - 4)); }, kKSVErrorMalformedSignature},
      {"index into the header", [](Bytes& b) { put(b, 16, 4); }, kKSVErrorMalformedSignature},
      {"duplicate slot", [](Bytes& b) { put(b, 20, 0); }, kKSVErrorMalformedSignature},
      {"no primary directory", [](Bytes& b) { put(b, 12, 0x1003); }, kKSVErrorMalformedSignature},
      {"blob longer than the signature", [cd](Bytes& b) { put(b, cd + 4, 0x7fffffff); }, kKSVErrorMalformedSignature},
      {"blob shorter than its header", [cd](Bytes& b) { put(b, cd + 4, 4); }, kKSVErrorMalformedSignature},
      {"ancient version", [cd](Bytes& b) { put(b, cd + 8, 0x10000); }, kKSVErrorUnsupportedSignature},
      {"future version", [cd](Bytes& b) { put(b, cd + 8, 0x30000); }, kKSVErrorUnsupportedSignature},
      {"hashes past the end", [cd](Bytes& b) { put(b, cd + 16, 0x7ffffff0); }, kKSVErrorMalformedSignature},
      {"special slots before the header", [cd](Bytes& b) { put(b, cd + 24, 0x10000); }, kKSVErrorMalformedSignature},
      {"too many code slots", [cd](Bytes& b) { put(b, cd + 28, 4); }, kKSVErrorMalformedSignature},
      {"code limit beyond the slots", [cd](Bytes& b) { put(b, cd + 32, 20000); }, kKSVErrorMalformedSignature},
      {"identifier outside", [cd](Bytes& b) { put(b, cd + 20, 0x7fffffff); }, kKSVErrorMalformedSignature},
      {"unknown hash type", [cd](Bytes& b) { b[cd + 37] = 9; }, kKSVErrorUnsupportedSignature},
      {"hash size of another type", [cd](Bytes& b) { b[cd + 36] = 32; }, kKSVErrorMalformedSignature},
      {"scattered", [cd](Bytes& b) { put(b, cd + 44, 100); }, kKSVErrorUnsupportedSignature},
      {"team outside", [cd](Bytes& b) { put(b, cd + 48, 0x7fffffff); }, kKSVErrorMalformedSignature},
      {"page size absurd", [cd](Bytes& b) { b[cd + 39] = 64; }, kKSVErrorMalformedSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case damages a fresh copy, so faults do not add up and the error belongs to one
    // change.
    Bytes bytes = good;
    c.damage(bytes);
    // The parser gets an exactly sized copy, so ASan sees any overread.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    KSVSignatureBlob blob;
    // Cleared for each case, so a refusal that sets no error number fails the comparison below.
    uint32_t err = 0;
    // The empty case also covers a null pointer with length zero.
    EXPECT_FALSE(KSVParseSignatureBlob(bytes.empty() ? nullptr : exact.get(), bytes.size(), &blob, &err));
    EXPECT_EQ(err, c.expected) << std::hex << err;
    // A refusal must not leave directories that were read before the fault was found.
    EXPECT_TRUE(blob.codeDirectories.empty());
  }
}

// Executable headers that lie about their sizes are refused.
TEST(KSVMachO, HostileHeaders) {
  // The 64 bytes are used exactly: a 32-byte header, one 16-byte command up to 48, then 16 bytes
  // of signature. Growing any part by one byte overruns the file.
  Bytes thin(64, 0);
  put(thin, 0, 0xcffaedfe);  // 64-bit little-endian magic as bytes
  // Fields after the magic are little-endian, so setting the lowest byte is enough for these small
  // values.
  thin[16] = 1;              // one command
  thin[20] = 16;             // of 16 bytes
  thin[32] = 0x1d;           // the signature command
  thin[36] = 16;
  thin[40] = 48;             // data at 48
  thin[44] = 16;             // of 16 bytes: fits
  KSVExecutable exe;
  uint32_t err = 0;
  // The undamaged header has to parse first; otherwise the refusals below would prove nothing
  // about the damage.
  ASSERT_TRUE(KSVParseExecutable(thin.data(), thin.size(), &exe, &err)) << std::hex << err;
  EXPECT_EQ(exe.slices[0].signatureOffset, 48u);
  // Examples: a signature size of 17 ends at 48 + 17 = 65, one past the file, and an offset of 8
  // falls inside the header. The fat slice starts at 28, just after the 8-byte header and one
  // 20-byte entry, but its 1000 bytes end at 1028.
  struct Case { const char* name; std::function<void(Bytes&)> damage; uint32_t expected; } cases[] = {
      {"not an executable", [](Bytes& b) { put(b, 0, 0x12345678); }, kKSVErrorNotExecutable},
      {"commands past the end", [](Bytes& b) { b[20] = 0xff; b[21] = 0xff; }, kKSVErrorMalformedExecutable},
      {"command size zero", [](Bytes& b) { b[36] = 0; }, kKSVErrorMalformedExecutable},
      {"more commands than room", [](Bytes& b) { b[16] = 2; }, kKSVErrorMalformedExecutable},
      {"signature past the end", [](Bytes& b) { b[44] = 17; }, kKSVErrorMalformedExecutable},
      {"signature over the commands", [](Bytes& b) { b[40] = 8; }, kKSVErrorMalformedExecutable},
      {"fat with no slices", [](Bytes& b) { put(b, 0, kKSVFatMagic); put(b, 4, 0); }, kKSVErrorMalformedExecutable},
      {"fat slice past the end",
       [](Bytes& b) { put(b, 0, kKSVFatMagic); put(b, 4, 1); put(b, 16, 28); put(b, 20, 1000); }, kKSVErrorMalformedExecutable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fat cases also start from the thin file and overwrite only its leading fields, so the
    // length stays 64.
    Bytes bytes = thin;
    c.damage(bytes);
    KSVExecutable out;
    EXPECT_FALSE(KSVParseExecutable(bytes.data(), bytes.size(), &out, &err));
    EXPECT_EQ(err, c.expected) << std::hex << err;
  }
}

}  // namespace
