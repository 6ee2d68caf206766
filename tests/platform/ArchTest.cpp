// Tests of the architecture stand-in: the best-slice rule and the host query.
#include "platform/arch/Arch.h"

#include <gtest/gtest.h>

#include "platform/deviceprops/Sentiq.h"

namespace {
constexpr int32_t kARM = 12;
// The 32-bit type 12 with the 64-bit flag 0x01000000 added. The two share a family, which lets a
// 64-bit host fall back to 32-bit code.
constexpr int32_t kARM64 = 0x0100000C;
constexpr int32_t kX86_64 = 0x01000007;
}  // namespace

// The rule, case by case: the index of the chosen entry, or -1 for none.
TEST(ArchTest, BestFatArchRule) {
  struct Case {
    const char* what;
    int32_t hostType, hostSubtype;
    // The last three numbers of each entry, its offset, size and alignment, are 0 throughout, so
    // only type and subtype decide.
    std::vector<MachOFatArch> archs;
    int best;
  } cases[] = {
      {"own type beats the 32-bit family", kARM64, 0, {{kARM, 12, 0, 0, 0}, {kARM64, 0, 0, 0, 0}}, 1},
      {"the 32-bit family runs on a 64-bit host", kARM64, 0, {{kX86_64, 3, 0, 0, 0}, {kARM, 9, 0, 0, 0}}, 1},
      {"higher 32-bit subtype wins", kARM64, 0, {{kARM, 9, 0, 0, 0}, {kARM, 11, 0, 0, 0}}, 1},
      {"a newer subtype does not run", kARM64, 0, {{kARM64, 2, 0, 0, 0}}, -1},
      {"an older subtype runs on a newer host", kARM64, 2, {{kARM64, 0, 0, 0, 0}}, 0},
      {"exact subtype beats an older one", kARM64, 2, {{kARM64, 0, 0, 0, 0}, {kARM64, 2, 0, 0, 0}}, 1},
      {"capability bits are ignored", kARM64, 2, {{kARM64, int32_t(0x80000002), 0, 0, 0}}, 0},
      {"first of equals wins", kARM64, 0, {{kARM64, 0, 0, 0, 0}, {kARM64, 0, 0, 0, 0}}, 0},
      {"a 32-bit host does not run 64-bit code", kARM, 12, {{kARM64, 0, 0, 0, 0}}, -1},
      {"a 32-bit host runs older 32-bit code", kARM, 12, {{kARM, 9, 0, 0, 0}}, 0},
      {"another family never runs", kARM64, 0, {{kX86_64, 3, 0, 0, 0}, {7, 3, 0, 0, 0}}, -1},
      {"no entries", kARM64, 0, {}, -1},
  };
  for (const auto& c : cases) {
    const MachOFatArch* best =
        ArchFindBestFatArch(c.hostType, c.hostSubtype, c.archs.data(), static_cast<uint32_t>(c.archs.size()));
    // The chosen entry is a pointer into the array passed in, not a copy, so subtracting the start
    // gives its index. That also tells equal entries apart.
    int index = best ? static_cast<int>(best - c.archs.data()) : -1;
    EXPECT_EQ(index, c.best) << c.what;
  }
}

// The host comes from the device properties; without a CPU type there is none.
TEST(ArchTest, HostFromDeviceProperties) {
  // The answers are shared by the whole process, so they are cleared before the test and again at
  // its end.
  SentiqResetForTesting();
  SentiqSetAnswerForTesting(kArchCPUTypePropertyKey, PlistValue(kARM64));
  SentiqSetAnswerForTesting(kArchCPUSubtypePropertyKey, PlistValue(2));
  auto host = ArchGetHostArchInfo();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->cputype, kARM64);
  EXPECT_EQ(host->cpusubtype, 2);
  // A string is not taken as a CPU type, and the subtype 2 that is still set is not enough for a
  // host.
  SentiqSetAnswerForTesting(kArchCPUTypePropertyKey, PlistValue("arm64"));
  EXPECT_FALSE(ArchGetHostArchInfo());
  SentiqResetForTesting();
}

// Fat entries are big-endian on disk; headers swap field by field.
TEST(ArchTest, ByteOrder) {
  MachOFatArch arch{};
  const uint8_t be[20] = {1, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0x40, 0, 0, 1, 0, 0, 0, 0, 0, 14};
  // Five 4-byte fields fill the 20 bytes. Copied as they are, a little-endian host would read the
  // type as 0x0C000001 until the swap makes it 0x0100000C.
  std::memcpy(&arch, be, sizeof be);
  ArchFatArchsToHost(&arch, 1);
  EXPECT_EQ(arch.cputype, kARM64);
  EXPECT_EQ(arch.cpusubtype, 2);
  EXPECT_EQ(arch.offset, 0x4000u);
  EXPECT_EQ(arch.size, 0x10000u);
  EXPECT_EQ(arch.align, 14u);
  // Each field is given with its bytes reversed: 0x0E000000 becomes 14 and 0x00010000 becomes
  // 0x100, which is 256. The magic is swapped along with the rest.
  MachOHeader64 h{kMachOMagic64Swapped, 0x0C000001, 0, 0x02000000, 0x0E000000, 0x00010000, 0, 0};
  ArchSwapMachHeader64(&h);
  EXPECT_EQ(h.magic, kMachOMagic64);
  EXPECT_EQ(h.cputype, kARM64);
  EXPECT_EQ(h.filetype, 2u);
  EXPECT_EQ(h.ncmds, 14u);
  EXPECT_EQ(h.sizeofcmds, 256u);
}
