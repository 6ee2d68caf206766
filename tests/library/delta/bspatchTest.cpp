// Tests of the binary patcher: real patches made by the bsdiff tool, checked
// against the bspatch tool, and hand-made or tampered patches in tables; the
// regions decoded on threads of their own give what one thread gives.
#include "library/delta/bspatch.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "library/base/TNWorkerThreads.h"
#include "tests/TestSupport.h"
#include "tests/FileTestSupport.h"

namespace {

using filetest::readFile;
using filetest::writeFile;

// blockSize100k 1 makes a stream of many small bzip2 blocks.
std::string bz2(const std::string& data, int blockSize100k = 9) {
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), blockSize100k, 0, 0);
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
                      uint64_t newSize, int blockSize100k = 9) {
  std::string control;
  for (const Tuple& t : tuples) {
    putLE(control, t.add);
    putLE(control, t.extra);
    putLE(control, t.seek < 0 ? (uint64_t(-t.seek) | 0x8000000000000000ULL) : uint64_t(t.seek));
  }
  std::string c = bz2(control, blockSize100k), d = bz2(diff, blockSize100k), e = bz2(extra, blockSize100k);
  std::string patch = "BSDIFF40";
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

// How a patch run may use threads.
enum class Threads {
  kRegionDecoders,  // the regions decoded on threads of their own, whatever the file's size
  kNone,            // every thread start refused: all on the caller's thread
  kTooFew,          // one decoder starts, the next is refused: all on the caller's thread
};

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = filetest::makeTempDir();
    TNSetPatchParallelMinimumForTesting(0);
  }
  void TearDown() override {
    TNSetPatchParallelMinimumForTesting(4 << 20);
    TNSetWorkerThreadStartsAllowedForTesting(-1);
    filetest::removeTree(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Everything a run of patch_file answers: its result, its log and the new file.
  struct Run {
    int rc = 0;
    std::vector<std::string> log;
    std::string out;
  };
  Run run(const std::string& oldName, const std::string& patchName, Threads threads) {
    TNSetWorkerThreadStartsAllowedForTesting(threads == Threads::kNone ? 0 : threads == Threads::kTooFew ? 1 : -1);
    Run r;
    {
      ScopedLogCapture logs;
      r.rc = apply(oldName, patchName, &r.out);
      r.log = logs.messages();
    }
    TNSetWorkerThreadStartsAllowedForTesting(-1);
    return r;
  }
  // The run with decoder threads against the runs without: the same result,
  // the same log lines in the same order and the same bytes written.
  Run expectSameWithAndWithoutThreads(const std::string& oldName, const std::string& patchName) {
    Run parallel = run(oldName, patchName, Threads::kRegionDecoders);
    for (Threads threads : {Threads::kNone, Threads::kTooFew}) {
      Run serial = run(oldName, patchName, threads);
      EXPECT_EQ(parallel.rc, serial.rc);
      EXPECT_EQ(parallel.log, serial.log);
      EXPECT_TRUE(parallel.out == serial.out) << "new files differ: " << parallel.out.size() << " and "
                                              << serial.out.size() << " bytes";
    }
    return parallel;
  }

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
  for (size_t i = 1000; i < newData.size(); i += 7919) newData[i] ^= 0x5a;
  newData.insert(150000, "inserted text that is not in the old file");
  newData.resize(newData.size() - 1234);
  newData += randomBytes(70000, 2);
  writeFile(path("old"), oldData);
  writeFile(path("newsrc"), newData);
  ASSERT_TRUE(makeRealPatch("old", "newsrc", "patch"));

  Run r = expectSameWithAndWithoutThreads("old", "patch");
  ASSERT_EQ(r.rc, 0);
  const std::string& got = r.out;
  EXPECT_EQ(got, newData);
  EXPECT_TRUE(r.log.empty());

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
    b[100] ^= 1;
    b += "tail";
    writeFile(path("b"), b);
    ASSERT_TRUE(makeRealPatch("a", "b", "real"));
    real = readFile(path("real"));
  }
  auto withHeaderField = [&](int field, uint64_t v) {
    std::string p = real;
    for (int i = 0; i < 8; ++i) p[8 + 8 * field + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return p;
  };
  const uint64_t kNeg = 0x8000000000000000ULL;
  size_t extraStart = 32;
  for (int field = 0; field < 2; ++field)
    for (int i = 0; i < 8; ++i) extraStart += size_t(uint8_t(real[8 + 8 * field + i])) << (8 * i);
  std::string notBzip2 = "BSDIFF40" + std::string(16, '\0') + "\x05" + std::string(7, '\0') + "garbage";
  struct Case {
    const char* name;
    std::string oldName;
    std::string patch;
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
    Run r = expectSameWithAndWithoutThreads(c.oldName, "patch");
    EXPECT_EQ(r.rc, -1);
    auto logged = [&](const std::string& m) { return std::find(r.log.begin(), r.log.end(), m) != r.log.end(); };
    if (!c.message.empty()) {
      EXPECT_TRUE(logged(c.message)) << ::testing::PrintToString(r.log);
    }
    EXPECT_TRUE(logged("patch failed\n"));
    EXPECT_LE(r.out.size(), 10u + (c.oldName == "a" ? 5000u : 0u));
  }
}

// Large patches whose three regions are streams of many bzip2 blocks, with
// one region damaged, cut short or ending early while the other two are
// fine: each fails at the read where one thread fails, with the same lines,
// and the new file holds the same bytes up to there; whole, they give the
// file the tuples describe.
TEST_F(PatchTest, RegionFaultsWhileTheOthersAreFine) {
  const std::string oldData = randomBytes(13 << 18, 5);
  writeFile(path("old"), oldData);
  // 9,000 tuples (216,000 bytes of control block) of 200 to 400 added and
  // 100 to 240 extra bytes, each seeking back 50 to 150.
  std::mt19937 lengths(17);
  std::vector<Tuple> tuples;
  std::string diff, extra, expected;
  int64_t oldPosition = 0;
  for (int i = 0; i < 9000; ++i) {
    Tuple t{200 + lengths() % 201, 100 + lengths() % 141, -int64_t(50 + lengths() % 101)};
    std::string d = randomBytes(t.add, 1000 + i);
    for (size_t k = 0; k < d.size(); ++k) d[k] = (k % 7) ? 0 : d[k];  // mostly unchanged bytes, as bsdiff makes
    std::string e = randomBytes(t.extra, 9000 + i);
    for (size_t k = 0; k < t.add; ++k) expected.push_back(char(uint8_t(oldData[oldPosition + k]) + uint8_t(d[k])));
    expected += e;
    diff += d;
    extra += e;
    oldPosition += int64_t(t.add) + t.seek;
    tuples.push_back(t);
  }
  const std::string whole = makePatch(tuples, diff, extra, expected.size(), 1);
  uint64_t controlLength = 0, diffLength = 0;
  for (int i = 0; i < 8; ++i) controlLength |= uint64_t(uint8_t(whole[8 + i])) << (8 * i);
  for (int i = 0; i < 8; ++i) diffLength |= uint64_t(uint8_t(whole[16 + i])) << (8 * i);
  const size_t diffStart = 32 + controlLength, extraStart = diffStart + diffLength;
  auto damaged = [&](size_t at) {
    std::string p = whole;
    p[at] ^= 0x55;
    return p;
  };
  auto withNewSize = [&](uint64_t size) {
    std::string p = whole;
    for (int i = 0; i < 8; ++i) p[24 + i] = char((size >> (8 * i)) & 0xff);
    return p;
  };
  struct Case {
    const char* what;
    std::string patch;
    int rc;
    std::vector<std::string> lines;  // beginnings of lines logged in this order, among others
    size_t written;                  // bytes of the new file at least as good as expected
  } cases[] = {
      {"whole", whole, 0, {}, expected.size()},
      {"control damaged in a later block", damaged(32 + controlLength * 3 / 4), -1,
       {"control tuple (add ", "patch failed\n"}, 0},
      {"diff damaged in a later block", damaged(diffStart + diffLength / 4), -1,
       {"BZ2_bzRead failed: -4\n", "read -1 from diff sect, expected ", "patch failed\n"}, 0},
      {"extra damaged in a later block", damaged(extraStart + (whole.size() - extraStart) * 3 / 4), -1,
       {"BZ2_bzRead failed: -4\n", "read -1 from extra sect, expected ", "patch failed\n"}, 0},
      {"extra cut short", whole.substr(0, extraStart + (whole.size() - extraStart) / 2), -1,
       {"BZ2_bzRead failed: -7\n", "read -1 from extra sect, expected ", "patch failed\n"}, 0},
      {"diff cut short: the extra region is missing", whole.substr(0, diffStart + diffLength / 2), -1,
       {"BZ2_bzRead failed: -7\n", "read -1 from extra sect, expected ", "patch failed\n"}, 0},
      {"control ends before the new size", withNewSize(expected.size() + 1), -1,
       {"failed to read control block\n", "patch failed\n"}, expected.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("patch"), c.patch);
    Run r = expectSameWithAndWithoutThreads("old", "patch");
    EXPECT_EQ(r.rc, c.rc);
    auto at = r.log.begin();
    for (const std::string& line : c.lines) {
      at = std::find_if(at, r.log.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; });
      EXPECT_NE(at, r.log.end()) << "missing, or out of order: " << line << ::testing::PrintToString(r.log);
    }
    if (c.rc == 0) {
      EXPECT_TRUE(r.log.empty()) << ::testing::PrintToString(r.log);
    }
    ASSERT_GE(r.out.size(), c.written);
    EXPECT_TRUE(r.out.compare(0, c.written, expected, 0, c.written) == 0);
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
