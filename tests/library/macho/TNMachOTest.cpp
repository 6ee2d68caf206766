// Tests of the slice walk, the header-and-commands reader and the SDK query.
#include "library/macho/TNMachO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/MachOTestSupport.h"

using namespace macho_test;

namespace {
// One callback of the walk, copied so that it can be checked after the walk has ended. For a thin
// file the callback gets a null entry, kept here as hasArch false with an all-zero arch.
struct Seen {
  bool hasArch;
  MachOFatArch arch;
  std::vector<uint8_t> buffer;
};

// Answers each callback with the same number: 1 goes on to the next slice, 0 stops. The result of
// the walk goes to ok, apart from the list, since a walk can succeed without a single callback, as
// for a fat file with no entries.
std::vector<Seen> Walk(const std::string& path, bool* ok, int answer = 1) {
  std::vector<Seen> seen;
  *ok = iterate_macho_file(path.c_str(), [&](const MachOFatArch* arch, std::span<const uint8_t> buffer) {
    seen.push_back({arch != nullptr, arch ? *arch : MachOFatArch{}, {buffer.begin(), buffer.end()}});
    return answer;
  });
  return seen;
}

// A minimal valid thin 64-bit slice: no commands, some payload.
std::vector<uint8_t> EmptyThin() { return Thin({}, {.totalSize = 64}); }
}  // namespace

// A thin file gives one callback without fat entry and the header with all its commands.
TEST(TNMachOTest, ThinFixtureGivesHeaderAndCommands) {
  TN_REQUIRE_MACHO_FIXTURES();
  bool ok = false;
  auto seen = Walk(Fixture("arm64"), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hasArch);
  const auto& b = seen[0].buffer;
  ASSERT_GE(b.size(), 32u);
  EXPECT_EQ(MachOLoad32(b.data()), kMachOMagic64);
  // Offset 20 of the header holds sizeofcmds, so the buffer must end exactly where the load
  // commands end and hold nothing of the code behind them.
  EXPECT_EQ(b.size(), 32u + MachOLoad32(b.data() + 20));
  auto file = ReadAll(Fixture("arm64"));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), file.begin()));
}

// A fat file gives one callback per slice with the entry in host order; a non-1 answer stops the walk.
TEST(TNMachOTest, FatFixtureWalksEverySliceUntilStopped) {
  TN_REQUIRE_MACHO_FIXTURES();
  bool ok = false;
  auto seen = Walk(Fixture("fat"), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].arch.cputype, kMachOCPUTypeARM);
  EXPECT_EQ(seen[0].arch.cpusubtype, kMachOCPUSubtypeARMV7K);
  EXPECT_EQ(MachOLoad32(seen[0].buffer.data()), kMachOMagic32);
  EXPECT_EQ(seen[1].arch.cputype, kMachOCPUTypeARM64);
  EXPECT_EQ(seen[1].arch.cpusubtype, 0);
  EXPECT_EQ(MachOLoad32(seen[1].buffer.data()), kMachOMagic64);
  // Slices for this CPU type start on a 16 KB page, which is 0x4000.
  EXPECT_EQ(seen[1].arch.offset % 0x4000, 0u);

  // Answering 0 ends the walk after the first slice, but a walk stopped by its callback still
  // counts as successful.
  seen = Walk(Fixture("fat"), &ok, 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen.size(), 1u);
}

// The highest SDK of any slice, from build-version and version-min commands alike.
TEST(TNMachOTest, MaxLinkedSDKVersionOfFixtures) {
  TN_REQUIRE_MACHO_FIXTURES();
  // Versions are packed with the major number in the upper 16 bits, then 8 bits each for minor and
  // patch, so 15.2 is 0x000F0200. Packed this way they compare as plain integers: 14.0
  // (0x000E0000) beats 8.1 (0x00080100).
  struct Case {
    const char* name;
    uint32_t version;
  } cases[] = {
      {"arm64", 0x000E0000},          {"armv7k", 0x00030000},
      {"arm64-sdk15.2", 0x000F0200},  {"armv7k-sdk8.1", 0x00080100},
      {"fat", 0x000E0000},            {"fat-sdk15.2-and-3.0", 0x000F0200},
      {"fat-sdk14.0-and-8.1", 0x000E0000},
  };
  for (const auto& c : cases) EXPECT_EQ(macho_max_linked_sdk_version(Fixture(c.name).c_str()), c.version) << c.name;
}

// Unreadable paths give 0: a missing file, a symbolic link, a file without any version command.
TEST(TNMachOTest, MaxLinkedSDKVersionIsZeroWhenUnknown) {
  TempDir dir;
  ScopedLogCapture log;
  EXPECT_EQ(macho_max_linked_sdk_version((dir.path() + "/missing").c_str()), 0u);
  EXPECT_TRUE(LogHas(log, "Failed to iterate macho file at"));
  // This file can be walked without trouble, but its slice has no load commands, so the failure
  // comes from the version search and not from the walk.
  std::string thin = dir.write("thin", EmptyThin());
  EXPECT_EQ(macho_max_linked_sdk_version(thin.c_str()), 0u);
  EXPECT_TRUE(LogHas(log, "Failed to get SDK version from slice in " + thin));
  // The link leads to the readable file written above, so the failure to open can only come from
  // the link itself.
  std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(thin.c_str(), link.c_str()), 0);
  EXPECT_EQ(macho_max_linked_sdk_version(link.c_str()), 0u);
  EXPECT_TRUE(LogHas(log, "Failed to open macho file at " + link + " for reading"));
}

// Hostile and odd files: each fails (or passes) with the expected log line and never reads outside the file.
TEST(TNMachOTest, HostileFilesTable) {
  // A slice with one 16-byte command, whose header fields each case can falsify. A command takes
  // at least 8 bytes, so a count of 3 needs 24 where only 16 are declared. A count of 0x20000000
  // needs 2^32 bytes, which would wrap to 0 in 32-bit arithmetic and seem to fit a declared size
  // of 0.
  auto thin = [](ThinOptions o) { return Thin({Command(0x2A, {0, 0})}, o); };
  std::vector<uint8_t> goodSlice = EmptyThin();
  // Only the header is in host order; the entries stay big-endian.
  auto littleEndianFat = Fat({{kMachOCPUTypeARM64, 0, 4096, 64}}, {{4096, goodSlice}});
  // Magic and entry count are turned round one by one, as each is a 4-byte field of its own. The
  // expected log line shows both values after they are swapped back.
  std::reverse(littleEndianFat.begin(), littleEndianFat.begin() + 4);
  std::reverse(littleEndianFat.begin() + 4, littleEndianFat.begin() + 8);
  // The fat cases sit at the limits. Two entries need 8 + 2 * 20 = 48 bytes but the file has 40.
  // Offset 0xFFFFFFF0 plus size 16 is 2^32, which would wrap to 0 in 32 bits. A slice at 4096 with
  // 64 bytes ends at 4160, so one starting at 4100 overlaps it.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
    size_t callbacks;
    // Null where no log line is checked.
    const char* logLine;
  } cases[] = {
      {"too small", {0xCF, 0xFA, 0xED, 0xFE, 0, 0, 0, 0}, false, 0, "too small to contain a valid header"},
      {"unknown magic", std::vector<uint8_t>(64, 0x41), false, 0, "Unknown binary with magic 0x41414141"},
      {"fat, no entries", Fat({}, {}, 16), true, 0, "Got fat header with magic 0xcafebabe and 0 archs"},
      {"fat, more entries than the file holds", Fat({}, {}, 40, 2), false, 0,
       "File is not large enough to contain 2 fat arch headers"},
      {"fat, huge entry count", Fat({}, {}, 40, 0xFFFFFFFF), false, 0, "File is not large enough to contain 4294967295"},
      {"fat, offset at the end", Fat({{kMachOCPUTypeARM64, 0, 64, 0}}, {}, 64), false, 0,
       "Fat arch 0 in"},
      {"fat, offset past the end", Fat({{kMachOCPUTypeARM64, 0, 0xFFFFFFF0, 16}}, {}, 64), false, 0,
       "specifies offset which is beyond the end of the file"},
      {"fat, slice runs past the end", Fat({{kMachOCPUTypeARM64, 0, 4096, 0x10000}}, {{4096, goodSlice}}), false, 0,
       "extends beyond the end of the file"},
      {"fat, overlapping slices",
       Fat({{kMachOCPUTypeARM64, 0, 4096, 64}, {kMachOCPUTypeARM, 12, 4100, 64}}, {{4096, goodSlice}}, 8192), false, 0,
       "overlapping slices"},
      {"fat, slice with garbage", Fat({{kMachOCPUTypeARM64, 0, 4096, 64}}, {{4096, std::vector<uint8_t>(64, 7)}}), false,
       0, "Unknown magic in macho header at offset 4096: 0x07070707"},
      {"fat, good slice", Fat({{kMachOCPUTypeARM64, 0, 4096, 64}}, {{4096, goodSlice}}), true, 1, nullptr},
      {"fat header stored little-endian", littleEndianFat, true, 1, "Got fat header with magic 0xcafebabe and 1 archs"},
      {"commands smaller than their count", thin({.ncmdsOverride = 3}), false, 0,
       "Space required for total size of load commands (24) is greater than indicated size of commands (16)."},
      {"too many commands", thin({.ncmdsOverride = 0x20000000, .sizeofcmdsOverride = 0}), false, 0,
       "Space required for total size of load commands"},
      {"commands beyond any read", thin({.ncmdsOverride = 0, .sizeofcmdsOverride = 0xFFFFFFF0}), false, 0,
       "Size of mach_header + load commands is greater than SSIZE_MAX"},
      {"commands past the file", thin({.sizeofcmdsOverride = 4096}), false, 0,
       "File is not large enough to contain commands with length 4096"},
      {"commands end with the file", Thin({Command(0x2A, {0, 0})}, {.totalSize = 48}), false, 0,
       "File is not large enough to contain commands with length 16"},
      {"64-bit magic in 28 bytes", Bytes().u32(kMachOMagic64).zeros(24).b, false, 0,
       "Got 64-bit magic but didn't read size of 64-bit mach header"},
      {"header cut at 30 bytes", Bytes().u32(kMachOMagic64).zeros(26).b, false, 0,
       "Expected to read at least sizeof(struct mach_header) but only got 30 bytes"},
      {"other byte order is walked", Bytes().u32(kMachOMagic64Swapped).zeros(60).b, true, 1, nullptr},
      {"32-bit header", thin({.is64 = false, .cputype = kMachOCPUTypeARM, .cpusubtype = 12}), true, 1, nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy a later
    // one.
    ScopedLogCapture log;
    std::string path = dir.write("case", c.bytes);
    // Starts as the opposite of the expected result, so a result that is never stored fails the
    // check.
    bool ok = !c.ok;
    auto seen = Walk(path, &ok);
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(seen.size(), c.callbacks) << c.what;
    if (c.logLine) {
      EXPECT_TRUE(LogHas(log, c.logLine)) << c.what;
    }
  }
}

// The reader checks its own arguments: the commands must end before the given file size.
TEST(TNMachOTest, CopyHeaderAndCommandsHonoursFileSize) {
  TempDir dir;
  // The commands end at 32 + 16 = 48, well before the end of the file at 100.
  auto bytes = Thin({Command(0x2A, {1, 2})}, {.totalSize = 100});
  std::string path = dir.write("thin", bytes);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto buffer = copy_macho_header_and_commands(fd, 0, bytes.size());
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->size(), 32u + 16u);
  // Offset 36 is the size field of the first command, 4 bytes behind the 32-byte header.
  EXPECT_EQ(MachOLoad32(buffer->data() + 36), 16u);
  // The commands would end exactly at the given size of 48. That is refused although the file
  // itself is longer: the limit is the argument, and the commands must end before it.
  EXPECT_FALSE(copy_macho_header_and_commands(fd, 0, 48));
  // Only 10 bytes are left behind offset 90, too few for a header.
  EXPECT_FALSE(copy_macho_header_and_commands(fd, 90, bytes.size()));
  // Offset plus a 32-byte header wraps round to 23 in 64 bits, so a plain sum would seem to lie
  // within the file size.
  EXPECT_FALSE(copy_macho_header_and_commands(fd, UINT64_MAX - 8, UINT64_MAX));
  close(fd);
}
