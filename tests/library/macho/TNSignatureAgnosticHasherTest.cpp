// Tests of the signature-agnostic hasher: re-signing leaves the digests alone,
// code changes do not, the skipped ranges are exactly the signing fields,
// malformed slices fail with code 73, and fat slices hashed on parallel
// threads answer as when hashed one after another.
#include "library/macho/TNSignatureAgnosticHasher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

#include "library/base/TNErrors.h"
#include "library/base/TNWorkerThreads.h"
#include "tests/MachOTestSupport.h"

using namespace macho_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {
// Digests are stored under the packed CPU type and subtype, so the tests look up a slice by its
// kind and not by its place in the file.
const uint64_t kArm64Key = TNSignatureAgnosticHasher::packedNumberForCPUType(kMachOCPUTypeARM64, 0);
const uint64_t kArmV7KKey = TNSignatureAgnosticHasher::packedNumberForCPUType(kMachOCPUTypeARM, kMachOCPUSubtypeARMV7K);

// Hashes a file and checks what holds for success and failure alike: no descriptor is open before
// or after, and the result is true exactly when no error is set. The error must be null on entry,
// or a successful run would fail that check. The hasher is returned even after a failure, so that
// callers can look at the digests it kept.
std::shared_ptr<TNSignatureAgnosticHasher> Hash(const std::string& path, TNErrorRef* error,
                                                std::optional<std::string> section = std::nullopt) {
  auto hasher = TNSignatureAgnosticHasher::initWithExecutable(URL::fileURL(path), std::move(section));
  EXPECT_EQ(hasher->fd(), -1);
  bool ok = hasher->performHashWithError(error);
  EXPECT_EQ(hasher->fd(), -1);
  EXPECT_EQ(ok, *error == nullptr);
  return hasher;
}

// For files that must hash. A failure is reported with its path but does not end the test, so the
// map returned may then lack entries.
TNSliceHashes HashesOf(const std::string& path) {
  TNErrorRef error;
  auto hasher = Hash(path, &error);
  EXPECT_FALSE(error) << path << ": " << (error ? error->description() : "");
  return hasher->hashes();
}

std::string Message(const TNErrorRef& e) { return e && e->localizedDescription() ? *e->localizedDescription() : ""; }

// The reference digest, made by OpenSSL in one call over bytes picked by the test, so it doesn't
// depend on how the hasher splits up the slice.
PlistData Sha1(const std::vector<uint8_t>& bytes) {
  PlistData d(SHA_DIGEST_LENGTH);
  SHA1(bytes.data(), bytes.size(), d.data());
  return d;
}

// A signed-looking thin arm64 slice: __TEXT, __LINKEDIT at 104, the code
// signature command at 176, signature data from 512, then 24 bytes that follow it.
std::vector<uint8_t> SignedSlice(uint64_t linkeditSize, uint32_t signatureSize, uint8_t fill) {
  // With a 64-byte signature the slice is 512 + 64 + 24 = 600 bytes long, a size that the
  // malformed cases below also use.
  const size_t total = 512 + signatureSize + 24;
  auto bytes = Thin({Segment64("__TEXT", 0x4000, 0x4000), Segment64("__LINKEDIT", linkeditSize, linkeditSize),
                     CodeSignature(512, signatureSize)},
                    {.totalSize = total});
  // The bytes change with their position, so a range skipped one byte too early or too late
  // changes the digest.
  for (size_t i = 300; i < 512; ++i) bytes[i] = uint8_t(i);  // "code"
  for (size_t i = 512; i < 512 + signatureSize; ++i) bytes[i] = fill;
  // These bytes show that hashing goes on behind the signature data and does not end with it.
  for (size_t i = 512 + signatureSize; i < total; ++i) bytes[i] = 0xEE;
  return bytes;
}

// A load command with the given size field and nothing else checked.
std::vector<uint8_t> RawCommand(uint32_t cmd, uint32_t cmdsize, size_t bytes) {
  Bytes c;
  c.u32(cmd).u32(cmdsize);
  // The two fields already take 8 bytes. Without the test, a smaller length would wrap round to a
  // huge unsigned count.
  c.zeros(bytes > 8 ? bytes - 8 : 0);
  return c.b;
}
}  // namespace

// Re-signing under another identifier changes the file but no slice digest; a
// code byte changes exactly the digest of its slice; a fat slice digests as its thin file.
TEST(TNSignatureAgnosticHasherTest, ResigningKeepsDigestsAndCodeChangesThem) {
  TN_REQUIRE_MACHO_FIXTURES();
  struct Pair {
    const char* a;
    const char* b;
  } same[] = {{"arm64", "arm64-resigned-under-a-much-longer-identifier"},
              {"armv7k", "armv7k-resigned-under-a-much-longer-identifier"},
              {"fat", "fat-resigned"}};
  for (const auto& p : same) {
    // Equal files would give equal digests whatever the hasher skips, so each pair must really
    // differ for the comparison to mean anything.
    ASSERT_NE(ReadAll(Fixture(p.a)), ReadAll(Fixture(p.b))) << "fixture pair is identical: " << p.a;
    auto a = HashesOf(Fixture(p.a));
    // Two empty maps would also compare equal.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, HashesOf(Fixture(p.b))) << p.a << " vs " << p.b;
  }

  auto thin = HashesOf(Fixture("arm64"));
  auto changed = HashesOf(Fixture("arm64-code-changed"));
  ASSERT_EQ(thin.size(), 1u);
  ASSERT_EQ(thin.begin()->second.size(), 20u);
  EXPECT_NE(thin.at(kArm64Key), changed.at(kArm64Key));

  auto fat = HashesOf(Fixture("fat"));
  auto fatChanged = HashesOf(Fixture("fat-code-changed"));
  ASSERT_EQ(fat.size(), 2u);
  // The digest covers the slice alone: neither the fat header nor the offset of the slice in the
  // fat file goes into it.
  EXPECT_EQ(fat.at(kArm64Key), thin.at(kArm64Key));
  EXPECT_EQ(fat.at(kArmV7KKey), HashesOf(Fixture("armv7k")).at(kArmV7KKey));
  EXPECT_NE(fatChanged.at(kArm64Key), fat.at(kArm64Key));
  EXPECT_EQ(fatChanged.at(kArmV7KKey), fat.at(kArmV7KKey));
}

// The digest is SHA-1 of the slice without the two __LINKEDIT size fields,
// the signature-size field and the signature data: nothing more, nothing less.
TEST(TNSignatureAgnosticHasherTest, SkipsExactlyTheSigningRanges) {
  TempDir dir;
  auto bytes = SignedSlice(0x1234, 64, 0xAA);
  // Of the 600 bytes, 8 + 8 + 4 + 64 = 84 are skipped and 516 kept. The re-signed slice with a
  // 60-byte signature has 596 bytes and loses 80, so the same 516 remain and one reference digest
  // serves both.
  std::vector<uint8_t> kept;
  // The offsets follow from the commands: __LINKEDIT starts at 104 with its memory size at +32 and
  // its file size at +48, 8 bytes each. The signature command starts at 176 with its 4-byte data
  // size at +12. The signature data fills 512 to 575.
  auto skipped = [](size_t i) {
    return (i >= 104 + 32 && i < 104 + 40) || (i >= 104 + 48 && i < 104 + 56) || (i >= 176 + 12 && i < 176 + 16) ||
           (i >= 512 && i < 576);
  };
  for (size_t i = 0; i < bytes.size(); ++i)
    if (!skipped(i)) kept.push_back(bytes[i]);
  EXPECT_EQ(HashesOf(dir.write("slice", bytes)).at(kArm64Key), Sha1(kept));

  // Re-signed: other sizes, other signature bytes and length.
  EXPECT_EQ(HashesOf(dir.write("resigned", SignedSlice(0x9999, 60, 0x55))).at(kArm64Key), Sha1(kept));
  // A byte right next to a skipped range counts.
  for (size_t at : {size_t(104 + 31), size_t(104 + 40), size_t(104 + 47), size_t(104 + 56), size_t(176 + 11 - 3),
                    size_t(511), size_t(576)}) {
    auto edge = bytes;
    // One bit is enough to change the digest, and it must leave the slice well formed. At 184, the
    // lowest byte of the signature's data offset, it turns 512 into 528, and 528 + 64 = 592 still
    // lies within the 600 bytes. In a higher byte of that field the signature could run past the
    // slice.
    edge[at] ^= 0x10;
    EXPECT_NE(HashesOf(dir.write("edge", edge)).at(kArm64Key), Sha1(kept)) << at;
  }
}

// Section search: in __DATA, in a segment that only begins with "__DATA", in some slices only.
TEST(TNSignatureAgnosticHasherTest, NamedSectionInEverySlice) {
  TN_REQUIRE_MACHO_FIXTURES();
  // The flag needs the section in every slice, while the count tells how many have it: a fat file
  // with it in one of two slices gives false and 1. Without a name to search for, the result is
  // false and 0, even for a file that has the section.
  struct Case {
    const char* file;
    std::optional<std::string> section;
    bool has;
    uint32_t count;
  } cases[] = {
      {"arm64-section", "__glimmet", true, 1},
      {"arm64-prefixed-section", "__glimmet", true, 1},
      {"fat-section", "__glimmet", true, 2},
      {"fat-section-in-one-slice", "__glimmet", false, 1},
      {"arm64", "__glimmet", false, 0},
      {"arm64-section", "__glimmex", false, 0},
      {"arm64-section", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    // Declared inside the loop because Hash expects a null error at the start.
    TNErrorRef error;
    auto hasher = Hash(Fixture(c.file), &error, c.section);
    ASSERT_FALSE(error) << c.file;
    EXPECT_EQ(hasher->hasNamedSection(), c.has) << c.file;
    EXPECT_EQ(hasher->countOfSlicesWithNamedSection(), c.count) << c.file;
  }
  // Hashing again counts afresh.
  TNErrorRef error;
  auto hasher = Hash(Fixture("fat-section"), &error, "__glimmet");
  // Hash has already run this hasher once. Counts carried over from that run would give 4 here and
  // no longer match the two slices.
  ASSERT_TRUE(hasher->performHashWithError(&error));
  EXPECT_EQ(hasher->countOfSlicesWithNamedSection(), 2u);
  EXPECT_TRUE(hasher->hasNamedSection());
}

// A fat file without entries hashes to nothing, successfully, with the section "in every slice".
TEST(TNSignatureAgnosticHasherTest, FatWithoutSlices) {
  TempDir dir;
  TNErrorRef error;
  auto hasher = Hash(dir.write("fat", Fat({}, {}, 16)), &error, "__glimmet");
  EXPECT_FALSE(error);
  EXPECT_TRUE(hasher->hashes().empty());
  // No slice lacks the section, so the condition holds for zero slices. A thin file without the
  // section differs: it has one slice and a count of 0.
  EXPECT_TRUE(hasher->hasNamedSection());
}

// Malformed slices: code 73 with the reason; the walk stops at the first failing slice.
TEST(TNSignatureAgnosticHasherTest, MalformedSlicesTable) {
  auto good = SignedSlice(0x100, 64, 1);
  // Slices are 600 bytes long unless a case sets another size. Signature data at 512 with 64 bytes
  // then ends at 576 and fits, while 200 bytes would end at 712.
  auto withCommands = [](std::vector<std::vector<uint8_t>> commands, ThinOptions o = {}) {
    if (!o.totalSize) o.totalSize = 600;
    return Thin(commands, o);
  };
  // This command and the next form the valid pair, in the order the hasher needs. Most cases spoil
  // one of them, leave one out or swap them.
  auto linkedit = Segment64("__LINKEDIT", 0x100, 0x100);
  auto signature = CodeSignature(512, 64);
  auto swapped = good;
  // Turns round each of the eight 4-byte header fields but not the commands. The walk accepts the
  // swapped magic, so it is the hasher that refuses the slice: file type 2 now reads as
  // 0x02000000, which is 33554432.
  for (size_t i = 0; i < 32; i += 4) std::reverse(swapped.begin() + i, swapped.begin() + i + 4);
  // The slices lie apart, at 4096 and 8192, so the walk accepts them. They fail only when the
  // second digest meets the key of the first.
  auto twoOfAKind = Fat({{kMachOCPUTypeARM64, 0, 4096, 600}, {kMachOCPUTypeARM64, 0, 8192, 600}},
                        {{4096, good}, {8192, good}});
  // The second slice has no signature command. The first one is hashed before that is found, so
  // its digest stays.
  auto secondBad = Fat({{kMachOCPUTypeARM64, 0, 4096, 600}, {kMachOCPUTypeARM, 12, 8192, 600}},
                       {{4096, good}, {8192, withCommands({linkedit}, {.cputype = kMachOCPUTypeARM, .cpusubtype = 12})}});
  auto tooManySections = Segment64("__DATA", 1, 1);
  // Offset 64 of the segment command is its section count, lowest byte first: 0x1389 is 5001. The
  // sections themselves are not there, so the expected message also shows that the count is
  // checked before the bounds.
  tooManySections[64] = 0x89;  // 5001 sections
  tooManySections[65] = 0x13;
  // Must live as long as the table, which keeps only a pointer to its characters.
  const std::string sameKey = "Already have an entry in hashes dictionary for key " + std::to_string(kArm64Key);
  struct Case {
    const char* what;
    // Some sizes are just too small. A command area of 80 bytes holds the 72-byte segment but only
    // 8 of the 16 bytes of command 1. A __DATA segment of 152 bytes has room for 72 + 80, one
    // section, but declares two.
    std::vector<uint8_t> bytes;
    const char* message;
    // Digests of the slices before the failing one. They stay in the hasher after the error, so a
    // filled map is no sign of success.
    size_t hashesKept = 0;
  } cases[] = {
      {"not an executable", withCommands({linkedit, signature}, {.filetype = 6}), "Mach header specified unknown filetype 6"},
      {"other byte order", swapped, "Mach header specified unknown filetype 33554432"},
      {"fat entry of another type", Fat({{kMachOCPUTypeARM, 0, 4096, 600}}, {{4096, good}}),
       "Mismatched cputype between fat_arch and mach_header: fa: 12, mh: 16777228"},
      {"fat entry of another subtype", Fat({{kMachOCPUTypeARM64, 2, 4096, 600}}, {{4096, good}}),
       "Mismatched cpusubtype between fat_arch and mach_header: fa: 2, mh: 0"},
      {"two slices of one kind", twoOfAKind, sameKey.c_str(), 1},
      {"second slice bad", secondBad, "Failed to find LC_CODE_SIGNATURE load command in", 1},
      {"commands too large", withCommands({linkedit, signature}, {.sizeofcmdsOverride = 4100, .totalSize = 8192}),
       "Invalid mach_header.sizeofcmds in"},
      {"command past the area", withCommands({linkedit, signature}, {.sizeofcmdsOverride = 80}),
       "Load command 1 exceeds bounds in"},
      {"more commands than the area", withCommands({linkedit, signature}, {.ncmdsOverride = 3}),
       "Load command 2 exceeds bounds in"},
      {"command of size 0", withCommands({RawCommand(0x2A, 0, 8), signature}, {.ncmdsOverride = 2}),
       "Load command 0 exceeds bounds in"},
      {"segment too short for its sizes", withCommands({Segment64("__LINKEDIT", 1, 1, {}, 40), signature}),
       "Load command 0 exceeds bounds in"},
      {"signature command of 24 bytes", withCommands({linkedit, CodeSignature(512, 64, 24)}),
       "Invalid LC_CODE_SIGNATURE command in"},
      {"no __LINKEDIT", withCommands({Segment64("__TEXT", 1, 1), signature}), "Failed to find __LINKEDIT segment in"},
      {"no commands", withCommands({}), "Failed to find __LINKEDIT segment in"},
      {"no signature", withCommands({linkedit}), "Failed to find LC_CODE_SIGNATURE load command in"},
      {"signature before __LINKEDIT", withCommands({signature, linkedit}),
       "__LINKEDIT segment found after LC_CODE_SIGNATURE load command in"},
      {"signature inside the commands", withCommands({linkedit, CodeSignature(40, 64)}),
       "LC_CODE_SIGNATURE command's data offset is less than the size of the mach header in"},
      {"signature over the signature command", withCommands({linkedit, CodeSignature(100, 64)}),
       "Skipped range at offset 100 overlaps the one before it in"},
      {"signature past the slice", withCommands({linkedit, CodeSignature(512, 200)}),
       "Hashed more (712) than slice length 600 in"},
      {"too many __DATA sections", withCommands({tooManySections, linkedit, signature}),
       "__DATA segment has too many sections in"},
      {"__DATA sections past the command", withCommands({Segment64("__DATA_X", 1, 1, {"__a", "__b"}, 152), linkedit, signature}),
       "__DATA segment exceeds bounds in"},
      {"not Mach-O", std::vector<uint8_t>(64, 0), "Could not iterate slices in macho"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    TNErrorRef error;
    // A section name is given in every case, so the section search is switched on when the __DATA
    // cases are reached.
    auto hasher = Hash(dir.write("case", c.bytes), &error, "__glimmet");
    ASSERT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 73)) << c.what;
    // Only a part is compared, since many of the messages go on with the path of the file.
    EXPECT_THAT(Message(error), HasSubstr(c.message)) << c.what;
    EXPECT_EQ(hasher->hashes().size(), c.hashesKept) << c.what;
  }
}

// A missing file fails with code 73 over the POSIX error and names the function.
TEST(TNSignatureAgnosticHasherTest, MissingExecutable) {
  TempDir dir;
  TNErrorRef error;
  auto hasher = Hash(dir.path() + "/nothing", &error);
  ASSERT_THAT(error, HasCode(73));
  EXPECT_THAT(Message(error), HasSubstr("Failed to open executable for reading at " + dir.path() + "/nothing : "));
  ASSERT_TRUE(error->underlyingError());
  // The outer error has the hasher's own code, so the cause of the failed open can only be told
  // from the error beneath it.
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
  EXPECT_THAT(error, HasUserInfoString(TNFunctionNameErrorKey, "-[TNSignatureAgnosticHasher performHashWithError:]"));
}

// The packed key is type high, subtype low, and unpacks to the same signed numbers.
TEST(TNSignatureAgnosticHasherTest, PackedCPUKeys) {
  EXPECT_EQ(TNSignatureAgnosticHasher::packedNumberForCPUType(12, 12), 0x0000000C0000000Cull);
  EXPECT_EQ(TNSignatureAgnosticHasher::packedNumberForCPUType(kMachOCPUTypeARM64, 2), 0x0100000C00000002ull);
  // Negative numbers test the packing. If subtype 0x80000002 were widened with its sign, it would
  // become 0xFFFFFFFF80000002 and overwrite the type in the upper half.
  for (auto [type, subtype] : {std::pair{-1, -1}, {0x0100000C, int32_t(0x80000002)}, {0, 0}}) {
    // No case uses 7, so an output that is not written shows up.
    int32_t t = 7, s = 7;
    TNSignatureAgnosticHasher::unpackPackedCpuTypeAndSubType(
        TNSignatureAgnosticHasher::packedNumberForCPUType(type, subtype), &t, &s);
    EXPECT_EQ(t, type);
    EXPECT_EQ(s, subtype);
  }
}

namespace {
// A signed-looking 64-bit slice of the given kind: about codeBytes of
// pseudo-random code, a "__glimmet" section in __DATA when asked, and the
// signature data (64 bytes) right after the code unless signatureAt says
// where. noSignature leaves the signature command out.
struct SliceSpec {
  int32_t cputype;
  int32_t cpusubtype;
  size_t codeBytes = 256 * 1024;
  bool section = false;
  uint32_t signatureAt = 0;
  bool noSignature = false;
  uint32_t filetype = kMachOFileTypeExecute;
};

std::vector<uint8_t> LargeSlice(const SliceSpec& s) {
  const uint32_t codeEnd = uint32_t(4096 + s.codeBytes);
  std::vector<std::vector<uint8_t>> commands = {Segment64("__TEXT", codeEnd, codeEnd)};
  if (s.section) commands.push_back(Segment64("__DATA", 0x4000, 0x4000, {"__glimmet"}));
  commands.push_back(Segment64("__LINKEDIT", 0x100, 0x100));
  if (!s.noSignature) commands.push_back(CodeSignature(s.signatureAt ? s.signatureAt : codeEnd, 64));
  auto bytes = Thin(commands, {.cputype = s.cputype, .cpusubtype = s.cpusubtype, .filetype = s.filetype,
                               .totalSize = codeEnd + 64 + 24});
  std::mt19937 random(uint32_t(s.cputype) * 31 + uint32_t(s.cpusubtype));
  for (size_t i = 1024; i < codeEnd; ++i) bytes[i] = uint8_t(random());
  for (size_t i = codeEnd; i < codeEnd + 64; ++i) bytes[i] = 0xAA;
  return bytes;
}

// A fat file of the slices, each at the next 16 KiB boundary, with fat
// entries of the kinds the slices' headers give.
std::vector<uint8_t> FatOf(const std::vector<std::vector<uint8_t>>& slices) {
  std::vector<FatEntry> entries;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> payloads;
  uint32_t offset = 16384;
  for (const auto& slice : slices) {
    entries.push_back({int32_t(MachOLoad32(slice.data() + 4)), int32_t(MachOLoad32(slice.data() + 8)), offset,
                       uint32_t(slice.size())});
    payloads.emplace_back(offset, slice);
    offset = (offset + uint32_t(slice.size()) + 16383) / 16384 * 16384;
  }
  return Fat(entries, payloads);
}

// Everything a hash run answers, and what it logged.
struct HashRun {
  bool ok = false;
  std::string message;
  TNSliceHashes hashes;
  bool hasNamedSection = false;
  uint32_t count = 0;
  std::vector<std::string> log;
};

// threadStarts: how many worker threads the run may start (negative: as many as it likes).
HashRun RunHash(const std::string& path, int threadStarts) {
  TNSetWorkerThreadStartsAllowedForTesting(threadStarts);
  HashRun run;
  {
    ScopedLogCapture log;
    auto hasher = TNSignatureAgnosticHasher::initWithExecutable(URL::fileURL(path), std::string("__glimmet"));
    TNErrorRef error;
    run.ok = hasher->performHashWithError(&error);
    run.message = Message(error);
    run.hashes = hasher->hashes();
    run.hasNamedSection = hasher->hasNamedSection();
    run.count = hasher->countOfSlicesWithNamedSection();
    run.log = log.messages();
  }
  TNSetWorkerThreadStartsAllowedForTesting(-1);
  return run;
}

// The run with worker threads answers and logs exactly what runs with fewer
// threads (down to none: one slice after another) answer and log.
void ExpectSameAsSerial(const HashRun& parallel, const std::string& path) {
  for (int threads : {0, 1}) {
    HashRun serial = RunHash(path, threads);
    EXPECT_EQ(parallel.ok, serial.ok) << threads;
    EXPECT_EQ(parallel.message, serial.message) << threads;
    EXPECT_EQ(parallel.hashes, serial.hashes) << threads;
    EXPECT_EQ(parallel.hasNamedSection, serial.hasNamedSection) << threads;
    EXPECT_EQ(parallel.count, serial.count) << threads;
    EXPECT_EQ(parallel.log, serial.log) << threads;
  }
}
}  // namespace

// Fat files of two to four slices, hashed on parallel threads: each slice's
// digest is the one of the slice hashed alone, and the whole answer is the
// one of hashing the slices in turn.
TEST(TNSignatureAgnosticHasherTest, ParallelSlicesAnswerAsSerial) {
  const SliceSpec arm64{kMachOCPUTypeARM64, 0, 1 << 20, true}, arm64e{kMachOCPUTypeARM64, 2, 700 * 1024, true},
      x86{0x01000007, 3, 1 << 20, false}, arm64_32{0x0200000C, 1, 300 * 1024, true};
  struct Case {
    const char* what;
    std::vector<SliceSpec> slices;
  } cases[] = {
      {"two slices", {arm64, arm64e}},
      {"three slices, one without the section", {arm64, x86, arm64e}},
      {"four slices", {arm64_32, arm64, arm64e, x86}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> slices;
    for (const SliceSpec& s : c.slices) slices.push_back(LargeSlice(s));
    std::string path = dir.write("fat", FatOf(slices));
    HashRun parallel = RunHash(path, -1);
    ASSERT_TRUE(parallel.ok) << parallel.message;
    ASSERT_EQ(parallel.hashes.size(), c.slices.size());
    uint32_t withSection = 0;
    for (size_t i = 0; i < slices.size(); ++i) {
      const uint64_t key = TNSignatureAgnosticHasher::packedNumberForCPUType(c.slices[i].cputype, c.slices[i].cpusubtype);
      EXPECT_EQ(parallel.hashes.at(key), HashesOf(dir.write("thin", slices[i])).at(key)) << i;
      withSection += c.slices[i].section;
    }
    EXPECT_EQ(parallel.count, withSection);
    EXPECT_EQ(parallel.hasNamedSection, withSection == c.slices.size());
    ExpectSameAsSerial(parallel, path);
  }
  // The real fat fixtures too.
  TN_REQUIRE_MACHO_FIXTURES();
  for (const char* name : {"fat", "fat-section-in-one-slice", "fat-resigned"}) {
    HashRun parallel = RunHash(Fixture(name), -1);
    EXPECT_TRUE(parallel.ok) << name;
    ExpectSameAsSerial(parallel, Fixture(name));
  }
}

// One slice fails while the others are fine: the first failing slice's
// error, the slices before it kept, nothing of the later ones logged, and
// all of it as when the slices are hashed in turn.
TEST(TNSignatureAgnosticHasherTest, OneFailingSliceAmongParallelOnes) {
  const SliceSpec a{kMachOCPUTypeARM64, 0, 512 * 1024, true}, b{kMachOCPUTypeARM64, 2, 512 * 1024, true},
      c{0x01000007, 3, 512 * 1024, true};
  auto with = [](SliceSpec s, auto change) {
    change(s);
    return s;
  };
  const SliceSpec unsigned_ = with(a, [](SliceSpec& s) { s.noSignature = true; });
  // The signature's range ends 54 bytes past the end of the slice.
  const SliceSpec pastSlice = with(b, [](SliceSpec& s) { s.signatureAt = uint32_t(4096 + s.codeBytes + 88 - 10); });
  // The bytes before the signature run past the end of the file.
  const SliceSpec pastFile = with(b, [](SliceSpec& s) { s.signatureAt = 0x7FFF0000; });
  const SliceSpec notExecutable = with(c, [](SliceSpec& s) { s.filetype = 6; });
  const SliceSpec sameKindAsFirst = with(c, [&](SliceSpec& s) { s.cputype = a.cputype, s.cpusubtype = a.cpusubtype; });
  const std::string sameKey =
      "Already have an entry in hashes dictionary for key " + std::to_string(TNSignatureAgnosticHasher::packedNumberForCPUType(a.cputype, a.cpusubtype));
  auto notMachO = LargeSlice(c);
  notMachO[0] ^= 0xFF;
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> slices;
    std::string message;
    size_t kept;  // digests in hashes()
    uint32_t counted;  // slices counted as having the section
    const char* neverLogged = nullptr;
  } cases[] = {
      {"the first of three unsigned", {LargeSlice(unsigned_), LargeSlice(b), LargeSlice(c)},
       "Failed to find LC_CODE_SIGNATURE load command in", 0, 0},
      {"the second past its slice", {LargeSlice(a), LargeSlice(pastSlice), LargeSlice(c)}, "Hashed more (", 1, 1},
      {"the second past the file", {LargeSlice(a), LargeSlice(pastFile), LargeSlice(c)},
       "Expected to read 16384 bytes but got", 1, 1},
      {"the third no executable", {LargeSlice(a), LargeSlice(b), LargeSlice(notExecutable)},
       "Mach header specified unknown filetype 6", 2, 2},
      {"the third of the first one's kind", {LargeSlice(a), LargeSlice(b), LargeSlice(sameKindAsFirst)}, sameKey, 2, 2},
      {"the second past the file, the third no executable",
       {LargeSlice(a), LargeSlice(pastFile), LargeSlice(notExecutable)}, "Expected to read 16384 bytes but got", 1, 1,
       "unknown filetype"},
      {"the walk fails at the third", {LargeSlice(a), LargeSlice(b), notMachO}, "Could not iterate slices in macho", 0, 2},
      {"the second past the file, the walk fails at the third", {LargeSlice(a), LargeSlice(pastFile), notMachO},
       "Expected to read 16384 bytes but got", 1, 1, "Unknown magic"},
  };
  TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string path = dir.write("fat", FatOf(k.slices));
    HashRun parallel = RunHash(path, -1);
    EXPECT_FALSE(parallel.ok);
    EXPECT_THAT(parallel.message, HasSubstr(k.message));
    EXPECT_EQ(parallel.hashes.size(), k.kept);
    EXPECT_EQ(parallel.count, k.counted);
    if (k.neverLogged)
      for (const std::string& line : parallel.log) EXPECT_THAT(line, Not(HasSubstr(k.neverLogged)));
    ExpectSameAsSerial(parallel, path);
  }
}
