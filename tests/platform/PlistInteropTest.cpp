// Interoperability of both property-list codecs with python3's plistlib, both
// ways: we read the files it writes, and it reads the files we write.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/plist/PlistSerialization.h"
#include "tests/platform/PlistTestSupport.h"

namespace {

// Builds one dictionary of named property-list trees and drives it three ways: decoding files the
// python script wrote, writing files the script then checks, and encoding and decoding in memory.
// Its keys serve as file stems and as the names passed to the script. The two script tests share a
// fixture that finds python3 and owns a temporary folder; without python3 they skip, while the
// in-memory round trip still runs.
const std::string kScript = std::string(TN_SOURCE_DIR) + "/tools/plist-fixtures.py";

// Wraps from the inside out, the previous value going second in each new pair: depth 2 gives (1,
// (0, ("bottom"))). The path down holds depth + 1 arrays, so 41 for the 40 used below.
PlistArray nestedArray(int depth) {
  PlistValue value = PlistArray{"bottom"};
  for (int i = 0; i < depth; ++i) value = PlistArray{i, value};
  return *value.array();
}

// The flag makes the top bit count as magnitude: with it the bits of UINT64_MAX mean
// 18446744073709551615, without it -1.
PlistInteger bigUnsigned(uint64_t v) { return PlistInteger{v, true}; }

// Mirrors fixtures() in tools/plist-fixtures.py.
PlistDictionary expectedFixtures() {
  PlistDictionary manyKeys;
  for (int i = 0; i < 40; ++i) {
    char key[16];
    snprintf(key, sizeof key, "key%03d", i);
    manyKeys.set(key, i);
  }
  PlistData longData;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 256; ++i) longData.push_back(static_cast<uint8_t>(i));
  std::string longUnicode;
  // 70 characters take 140 bytes in UTF-8 but 70 units in the UTF-16 that binary lists use for
  // non-ASCII text, so a length taken from the wrong encoding shows up.
  for (int i = 0; i < 70; ++i) longUnicode += "\u00e9";
  const double nan = std::nan("");
  const double inf = INFINITY;
  PlistDictionary c{{"c", PlistArray{1, PlistArray{2, PlistArray{3, PlistDictionary{}}}}}};
  PlistDictionary b{{"b", c}};
  PlistArray list{PlistArray{}, PlistArray{PlistArray{}}, PlistDictionary{{"k", PlistArray{}}}};
  PlistDictionary nested{{"a", b}, {"list", list}};

  // Order matters, because isIdenticalTo() also compares key order with what the script wrote. The
  // integers sit on both sides of the binary form's width changes: 255 and 256, 65535 and 65536,
  // 4294967295 and 4294967296. Dates count seconds from 2001-01-01, so -978307200 is the start of
  // 1970.
  PlistDictionary allTypes{
      {"string", "plain"},
      {"empty string", ""},
      {"markup", "a < b & c > d \"quoted\" 'single'"},
      {"whitespace", "  padded\ttext\n second line  "},
      {"unicode", "h\u00e9llo \u65e5\u672c\u8a9e \u0440\u0443\u0441"},
      {"non-BMP", "smile \U0001F600 clef \U0001D11E"},
      {"cl\u00e9 unicode", true},
      {"true", true},
      {"false", false},
      {"integers", PlistArray{0, 1, -1, 14, 15, 16, 255, 256, 65535, 65536, -129, 2147483648LL,
                              4294967295LL, 4294967296LL, 4611686018427387904LL, INT64_MAX,
                              INT64_MIN}},
      {"unsigned range", PlistArray{bigUnsigned(9223372036854775808ULL), bigUnsigned(UINT64_MAX),
                                    bigUnsigned(9223372036854775808ULL + 12345)}},
      {"reals", PlistArray{0.0, 1.5, -2.25, 3.141592653589793, 1e300, -1e-300, 5e-324, inf, -inf,
                           nan}},
      {"dates", PlistArray{PlistDate{0}, PlistDate{-978307200}, PlistDate{730943998},
                           PlistDate{-3125790848.0}}},
      {"data", PlistData{0, 1, 2, 0xff, ' ', 'b', 'i', 'n', 'a', 'r', 'y'}},
      {"empty data", PlistData{}},
      {"long data", longData},
      {"empty array", PlistArray{}},
      {"empty dict", PlistDictionary{}},
      {"nested", nested},
      {"deep", nestedArray(40)},
      {"repeated", PlistArray{"same", "same", "same", 7, 7, 7, 2.5, 2.5}},
      {"many keys", manyKeys},
      {"long string", std::string(300, 'x')},
      {"long unicode", longUnicode},
  };
  // Each value is a whole document, which covers roots that are not dictionaries. The keys of
  // "ordered" are not alphabetical, so a codec that sorted them would fail.
  return PlistDictionary{
      {"all-types", allTypes},
      {"top-array", PlistArray{1, "two", 3.0, true, PlistData{'5'}, PlistDictionary{}}},
      {"top-string", "only a string"},
      {"top-integer", -42},
      {"ordered", PlistDictionary{{"zeta", 1}, {"alpha", 2}, {"mid", 3}}},
  };
}

class PlistInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = FindProgramOnPath("python3");
    // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does; dir_
    // is then empty and nothing is removed.
    if (python_.empty()) GTEST_SKIP() << "python3 is not on PATH";
    dir_ = MakeTempDir();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string python_;
  std::string dir_;
};

// Every value type plistlib writes, in both encodings, decodes to the same tree
// (types, key order and all).
TEST_F(PlistInterop, ReadsFilesPlistlibWrote) {
  ASSERT_EQ(RunCommand({python_, kScript, "write", dir_}).status, 0);
  for (const auto& [name, expected] : expectedFixtures()) {
    for (const char* ext : {"xml", "bplist"}) {
      SCOPED_TRACE(name + "." + ext);
      TNErrorRef error;
      PlistFormat format;
      auto value = PlistReadFile(dir_ + "/" + name + "." + ext, &format, &error);
      ASSERT_TRUE(value) << (error ? error->description() : "");
      EXPECT_EQ(format, std::string(ext) == "xml" ? PlistFormat::XML : PlistFormat::Binary);
      // Plain == would let 1 stand in for true or 1.0, and would miss a changed key order.
      EXPECT_TRUE(value->isIdenticalTo(expected))
          << "got " << value->description() << "\nwanted " << expected.description();
    }
  }
}

// plistlib reads what we write, in both encodings, as the same values.
TEST_F(PlistInterop, PlistlibReadsFilesWeWrote) {
  for (const auto& [name, expected] : expectedFixtures()) {
    for (PlistFormat format : {PlistFormat::XML, PlistFormat::Binary}) {
      std::string path = dir_ + "/" + name + (format == PlistFormat::XML ? ".xml" : ".bplist");
      SCOPED_TRACE(path);
      TNErrorRef error;
      ASSERT_TRUE(PlistWriteFile(expected, path, format, &error)) << error->description();
      // The script does the comparing; its exit status is the verdict, and its output explains a
      // failure.
      CommandResult check = RunCommand({python_, kScript, "check", path, name});
      EXPECT_EQ(check.status, 0) << check.output;
    }
  }
}

}  // namespace

// Our own codecs round-trip the same trees without plistlib in the way.
TEST(PlistRoundTrip, BothEncodingsKeepEveryValue) {
  for (const auto& [name, expected] : expectedFixtures()) {
    for (PlistFormat format : {PlistFormat::XML, PlistFormat::Binary}) {
      SCOPED_TRACE(name + (format == PlistFormat::XML ? " xml" : " binary"));
      PlistData bytes;
      TNErrorRef error;
      ASSERT_TRUE(PlistEncode(expected, format, &bytes, &error));
      PlistFormat detected;
      // The decoder is not told the format: it has to recognise it from the bytes and report it.
      auto back = PlistDecode(bytes.data(), bytes.size(), &detected, &error);
      ASSERT_TRUE(back) << error->description();
      EXPECT_EQ(detected, format);
      EXPECT_TRUE(back->isIdenticalTo(expected));
    }
  }
}
