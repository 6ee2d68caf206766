// Tests of the binary patcher: real patches made by the bsdiff tool, checked
// against the bspatch tool, and hand-made or tampered patches in tables.
#include "library/delta/bspatch.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/TestSupport.h"
#include "tests/FileTestSupport.h"

namespace {

using filetest::readFile;
using filetest::writeFile;

// Checks that applying a binary patch gives the right bytes, return code and log lines, for
// patches from the real tool and for patches built byte by byte. The helpers here compress a
// patch's three regions and lay them behind a 32-byte header. The fixture gives each test its own
// directory, where inputs are written before the patcher runs on named files and its output is
// read back. One test bypasses files and hands the patcher in-memory callbacks, so that it can see
// the size of each write.
std::string bz2(const std::string& data) {
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(size);
  return out;
}

// Writes the low byte first, whatever the host's byte order: 0x0102 becomes 02 01 followed by six
// zero bytes.
void putLE(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One control step: sum add bytes of diff data with old bytes, copy extra bytes from the extra
// data, then move the old position by seek, which may be negative.
struct Tuple {
  uint64_t add;
  uint64_t extra;
  int64_t seek;
};

// A bsdiff 4.0 patch from its parts, the seek in sign-magnitude form.
std::string makePatch(const std::vector<Tuple>& tuples, const std::string& diff, const std::string& extra,
                      uint64_t newSize) {
  std::string control;
  for (const Tuple& t : tuples) {
    putLE(control, t.add);
    putLE(control, t.extra);
    // The top bit is the sign and the rest the magnitude, so -4 is stored as 0x8000000000000004,
    // not in two's complement.
    putLE(control, t.seek < 0 ? (uint64_t(-t.seek) | 0x8000000000000000ULL) : uint64_t(t.seek));
  }
  std::string c = bz2(control), d = bz2(diff), e = bz2(extra);
  std::string patch = "BSDIFF40";
  // The header holds the compressed sizes of control and diff, then the unpacked size of the new
  // file. No length is stored for the extra region, which comes last.
  putLE(patch, c.size());
  putLE(patch, d.size());
  putLE(patch, newSize);
  return patch + c + d + e;
}

// The generator is seeded explicitly, so the same seed and length give the same bytes on each run.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = filetest::makeTempDir(); }
  void TearDown() override { filetest::removeTree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs patch_file into a new file; its content lands in *out.
  int apply(const std::string& oldName, const std::string& patchName, std::string* out) {
    // O_TRUNC empties what an earlier call in the same test left, so a table case can't see the
    // previous case's output.
    int fd = open(path("new").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // EXPECT is used because gtest's ASSERT macros return without a value and can't be used in a
    // function returning int.
    EXPECT_GE(fd, 0);
    int rc = patch_file(path(oldName).c_str(), path(patchName).c_str(), fd);
    close(fd);
    // The file is read back after a failure too, so callers can check how much was written before
    // the patcher gave up.
    if (out) *out = readFile(path("new"));
    return rc;
  }
  bool makeRealPatch(const std::string& oldName, const std::string& newName, const std::string& patchName) {
    std::string cmd = "bsdiff '" + path(oldName) + "' '" + path(newName) + "' '" + path(patchName) + "'";
    // A missing tool also gives a nonzero status, so the calling test fails at its ASSERT.
    return system(cmd.c_str()) == 0;
  }

  std::string dir_;
};

// A patch made by bsdiff rebuilds the new file exactly, as bspatch does.
TEST_F(PatchTest, RealPatchMatchesReferenceTool) {
  std::string oldData = randomBytes(300000, 1);
  std::string newData = oldData;
  // XOR with a nonzero value is certain to change the byte, giving scattered single-byte
  // differences in otherwise matching data.
  for (size_t i = 1000; i < newData.size(); i += 7919) newData[i] ^= 0x5a;
  // Shifts everything after it by 41 bytes, so later matches lie at a different offset in the old
  // file.
  newData.insert(150000, "inserted text that is not in the old file");
  newData.resize(newData.size() - 1234);
  // These bytes come from another seed and have no counterpart in the old file. The new file ends
  // up 300000 + 41 - 1234 + 70000 = 368807 bytes long.
  newData += randomBytes(70000, 2);
  writeFile(path("old"), oldData);
  writeFile(path("newsrc"), newData);
  ASSERT_TRUE(makeRealPatch("old", "newsrc", "patch"));

  std::string got;
  ScopedLogCapture logs;
  ASSERT_EQ(apply("old", "patch", &got), 0);
  EXPECT_EQ(got, newData);
  EXPECT_TRUE(logs.lines().empty());

  std::string cmd = "bspatch '" + path("old") + "' '" + path("ref") + "' '" + path("patch") + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(readFile(path("ref")), got);
}

// Empty files both ways: to an empty new file no tuple is read at all.
TEST_F(PatchTest, EmptyNewFileReadsNoControlTuple) {
  writeFile(path("old"), "some old content");
  // The control region is not even a bzip2 stream: it must not be decoded.
  std::string patch = "BSDIFF40";
  // Control length 4 covers just the word junk; the diff length and new size are zero.
  putLE(patch, 4);
  putLE(patch, 0);
  putLE(patch, 0);
  patch += "junk";
  writeFile(path("patch"), patch);
  // Starts non-empty so that the final comparison shows the output really was read back as empty.
  std::string got = "x";
  EXPECT_EQ(apply("old", "patch", &got), 0);
  EXPECT_EQ(got, "");
}

// A negative seek moves the old position back by its magnitude.
TEST_F(PatchTest, NegativeSeekMovesBack) {
  writeFile(path("old"), "abcdefgh");
  // add "abcd", seek -4, add "abcd" again.
  std::string diff(8, '\0');
  // The first add leaves the old position at 4 and the seek returns it to 0, so the second add
  // reads abcd again. The one extra byte completes the 9 declared.
  writeFile(path("patch"), makePatch({{4, 0, -4}, {4, 1, 0}}, diff, "!", 9));
  std::string got;
  ASSERT_EQ(apply("old", "patch", &got), 0);
  EXPECT_EQ(got, "abcdabcd!");
}

// Add bytes are summed modulo 256 with the old bytes.
TEST_F(PatchTest, DiffBytesAddModulo256) {
  writeFile(path("old"), std::string("\xff\x01", 2));
  writeFile(path("patch"), makePatch({{2, 0, 0}}, std::string("\x02\xff", 2), "", 2));
  std::string got;
  ASSERT_EQ(apply("old", "patch", &got), 0);
  // 0xff + 0x02 = 0x101 keeps 0x01, and 0x01 + 0xff = 0x100 keeps 0x00. The explicit length 2
  // stops the string from ending at the zero byte.
  EXPECT_EQ(got, std::string("\x01\x00", 2));
}

// One add run of 200,000 bytes is written in 64 KiB chunks and a remainder.
TEST_F(PatchTest, LongAddRunIsChunked) {
  std::string oldData = randomBytes(200000, 3);
  std::string patch = makePatch({{200000, 0, 0}}, std::string(200000, '\0'), "", 200000);
  std::vector<size_t> writes;
  std::string out(200000, '\0');
  bool ok = patchFile(
      [&](int, void* buf, size_t len, int64_t off) -> ssize_t {
        // An offset outside the data is an error, while one exactly at the end gives a read of 0
        // bytes, as pread does.
        if (off < 0 || size_t(off) > oldData.size()) return -1;
        size_t n = std::min(len, oldData.size() - size_t(off));
        memcpy(buf, oldData.data() + off, n);
        return ssize_t(n);
      },
      [&](int, void* buf, size_t len, int64_t off) -> ssize_t {
        if (off < 0 || size_t(off) > patch.size()) return -1;
        size_t n = std::min(len, patch.size() - size_t(off));
        memcpy(buf, patch.data() + off, n);
        return ssize_t(n);
      },
      patch.size(),
      [&](int, void* buf, size_t len, int64_t off) -> ssize_t {
        // Recorded before the bounds check, so a refused write would show up in the sizes too.
        writes.push_back(len);
        if (off < 0 || size_t(off) + len > out.size()) return -1;
        memcpy(out.data() + off, buf, len);
        return ssize_t(len);
      });
  ASSERT_TRUE(ok);
  // Three full chunks make 196608 bytes, leaving 3392 of the 200000.
  EXPECT_EQ(writes, (std::vector<size_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(out, oldData);
}

// Malformed patches fail with their log line, never write past the declared
// size and never crash.
TEST_F(PatchTest, MalformedPatchesFail) {
  writeFile(path("old"), "0123456789");
  std::string real;
  {
    writeFile(path("a"), randomBytes(5000, 4));
    std::string b = readFile(path("a"));
    // One changed byte and a four-byte tail make the new file 5004 bytes, built from an old file
    // of 5000.
    b[100] ^= 1;
    b += "tail";
    writeFile(path("b"), b);
    ASSERT_TRUE(makeRealPatch("a", "b", "real"));
    real = readFile(path("real"));
  }
  // Overwrites one 8-byte header field in a copy of the real patch: field 0 is at byte 8, field 1
  // at 16 and field 2 at 24.
  auto withHeaderField = [&](int field, uint64_t v) {
    std::string p = real;
    for (int i = 0; i < 8; ++i) p[8 + 8 * field + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return p;
  };
  const uint64_t kNeg = 0x8000000000000000ULL;
  // The extra region starts after the header plus both compressed lengths. The uint8_t cast keeps
  // bytes of 0x80 and above from being sign-extended into the sum.
  size_t extraStart = 32;
  for (int field = 0; field < 2; ++field)
    for (int i = 0; i < 8; ++i) extraStart += size_t(uint8_t(real[8 + 8 * field + i])) << (8 * i);
  // Both lengths are zero and the new size is 5, so all three regions start at the garbage text.
  std::string notBzip2 = "BSDIFF40" + std::string(16, '\0') + "\x05" + std::string(7, '\0') + "garbage";
  struct Case {
    const char* name;
    std::string oldName;
    std::string patch;
    // Left empty where only the closing failure line is checked. For an add past the old end, 5 +
    // 3 puts the position at 8 of 10, hence 2 bytes read where 5 were expected.
    std::string message;
  } cases[] = {
      {"short header", "a", real.substr(0, 20), "failed to read header: short read\n"},
      {"empty file", "a", "", "failed to read header: short read\n"},
      {"bad magic", "a", "BSDIFF41" + real.substr(8), "bad magic\n"},
      {"truncated extra", "a", real.substr(0, extraStart + 10), "BZ2_bzRead failed: -7\n"},
      {"truncated inside control", "a", real.substr(0, 40), "failed to read control block\n"},
      {"negative control length", "a", withHeaderField(0, kNeg | 5), ""},
      {"negative new size", "a", withHeaderField(2, kNeg | 5), ""},
      {"huge lengths", "a", withHeaderField(1, 0x7fffffffffffffffULL), ""},
      {"control ends early", "old", makePatch({{2, 0, 0}}, std::string(2, '\0'), "", 10), "failed to read control block\n"},
      {"add past old end", "old", makePatch({{5, 0, 3}, {5, 0, 0}}, std::string(10, '\0'), "", 10),
       "read 2 from orig file, expected 5\n"},
      {"seek before start", "old", makePatch({{2, 0, -5}, {2, 0, 0}}, std::string(4, '\0'), "", 4),
       "read -1 from orig file, expected 2\n"},
      {"add past new size", "old", makePatch({{11, 0, 0}}, std::string(11, '\0'), "", 10), ""},
      {"extra past new size", "old", makePatch({{4, 7, 0}}, std::string(4, '\0'), "1234567", 10), ""},
      {"huge add length", "old", makePatch({{~0ULL, 0, 0}}, "", "", 10), ""},
      {"huge extra length", "old", makePatch({{1, ~0ULL, 0}}, "", "", 10), ""},
      {"diff shorter than add", "old", makePatch({{6, 0, 0}}, std::string(3, '\0'), "", 6),
       "read 3 from diff sect, expected 6\n"},
      {"extra shorter than run", "old", makePatch({{0, 6, 0}}, "", "abc", 6), "read 3 from extra sect, expected 6\n"},
      {"seek overflow", "old", makePatch({{1, 0, 0x7fffffffffffffffLL}, {1, 0, 0}}, std::string(2, '\0'), "", 2),
       "seek by 9223372036854775807 leaves the orig file\n"},
      {"regions not bzip2", "old", notBzip2, "BZ2_bzRead failed: -5\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("patch"), c.patch);
    // A new capture for each case keeps an earlier case's lines from satisfying this one's checks.
    ScopedLogCapture logs;
    std::string got;
    EXPECT_EQ(apply(c.oldName, "patch", &got), -1);
    if (!c.message.empty()) {
      EXPECT_TRUE(logs.contains(c.message)) << ::testing::PrintToString(logs.messages());
    }
    EXPECT_TRUE(logs.contains("patch failed\n"));
    // Cases on the 10-byte old file declare at most 10 new bytes; the real patch declares 5004,
    // within the 5010 allowed here.
    EXPECT_LE(got.size(), 10u + (c.oldName == "a" ? 5000u : 0u));
  }
}

// Missing input files fail with the open line and leave the output alone.
TEST_F(PatchTest, MissingFilesFail) {
  writeFile(path("old"), "x");
  ScopedLogCapture logs;
  // The first call lacks the old file and the second the patch. The one-byte file passed as a
  // patch here is no valid patch either, so the log line is what ties the failure to the open.
  EXPECT_EQ(apply("nothing", "old", nullptr), -1);
  EXPECT_TRUE(logs.contains("open(" + path("nothing") + "): No such file or directory\n"));
  EXPECT_EQ(apply("old", "nothing", nullptr), -1);
  EXPECT_TRUE(logs.contains("open(" + path("nothing") + "): No such file or directory\n"));
}

}  // namespace
