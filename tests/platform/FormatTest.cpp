// The "%@" formatter: every conversion the system's messages use, and odd input.
#include "platform/foundation/Format.h"

#include <gtest/gtest.h>

#include <climits>

namespace {
struct Described {
  std::string description() const { return "<Described 7>"; }
};
}  // namespace

// Each row: what the format gives, compared with what C's printf gives for
// the same conversion where C has one.
TEST(Format, Conversions) {
  struct Case {
    std::string got, expected;
  } cases[] = {
      {TNFormat("%d: %@", 12, std::string("x")), "12: x"},
      {TNFormat("%ld %lld %u %s %%", -5L, 7LL, 3u, "c"), "-5 7 3 c %"},
      {TNFormat("%lu %zu %zd %llu", 5UL, size_t{6}, ssize_t{-7}, ULLONG_MAX), "5 6 -7 18446744073709551615"},
      {TNFormat("%x %X %o %08x", 255, 255, 8, 0xbeef), "ff FF 10 0000beef"},
      {TNFormat("%5.2f|%-3d|%03x", 3.14159, 7, 10), " 3.14|7  |00a"},
      {TNFormat("%.2f %f", 2.0 / 3, 1.5), "0.67 1.500000"},
      {TNFormat("%c%c", 'Y', 'N'), "YN"},
      {TNFormat("[%5s][%-5s][%.2s]", "ab", "ab", "abcdef"), "[   ab][ab   ][ab]"},
      {TNFormat("[%*d][%-*d][%.*s]", 4, 1, 3, 2, 1, "xyz"), "[   1][2  ][x]"},
      {TNFormat("[%*d]", -4, 1), "[1   ]"},          // a negative '*' width left-justifies
      {TNFormat("[%.*f]", -1, 1.5), "[1.500000]"},   // a negative '*' precision is omitted
      {TNFormat("0%o", 040755), "040755"},
      {TNFormat("%p %p", static_cast<const void*>(nullptr), reinterpret_cast<const void*>(0x1f)), "0x0 0x1f"},
      {TNFormat("100%% done"), "100% done"},
      {TNFormat("no conversions"), "no conversions"},
      {TNFormat(""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Length modifiers cut the value to their width, as C does when the caller
// passes a wider value: the messages print the same bytes.
TEST(Format, LengthModifiersCutToTheirWidth) {
  struct Case {
    std::string got, expected;
  } cases[] = {
      {TNFormat("0x%08x", int32_t(-402620415)), "0xe8008001"},  // a negative 32-bit number in hex
      {TNFormat("0x%08x", int64_t(0x1e8008001)), "0xe8008001"},
      {TNFormat("%hhu", 300), "44"},
      {TNFormat("%hhu", uint8_t(200)), "200"},
      {TNFormat("0x%02hhx%02hhx%02hhx%02hhx", 0x50, 0x4B, 3, 4), "0x504b0304"},
      {TNFormat("%02hhx", char(-1)), "ff"},
      {TNFormat("%hd", 70000), "4464"},
      {TNFormat("%u", -1), "4294967295"},
      {TNFormat("%lu", -1L), "18446744073709551615"},
      {TNFormat("%d", int64_t(1) << 32), "0"},
      {TNFormat("%lld", INT64_MIN), "-9223372036854775808"},
      {TNFormat("%qd %jd %td", 1LL, intmax_t{2}, ptrdiff_t{3}), "1 2 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// "%@" prints an object's description; nil in every form prints "(null)".
TEST(Format, Objects) {
  TNErrorRef error = TNError::make("D", 3, PlistDictionary{{kLocalizedDescriptionKey, "m"}});
  struct Case {
    std::string got, expected;
  } cases[] = {
      {TNFormat("%@", PlistValue(5)), "5"},
      {TNFormat("%@", PlistValue(true)), "1"},
      {TNFormat("%@", PlistValue("a b")), "a b"},
      {TNFormat("%@", PlistValue(PlistArray{"a", "b c"})), "(\n    a,\n    \"b c\"\n)"},
      {TNFormat("%@", PlistDictionary{{"k", 1}}), "{\n    k = 1;\n}"},
      {TNFormat("%@", PlistValue()), "(null)"},
      {TNFormat("%@", nullptr), "(null)"},
      {TNFormat("%@", TNErrorRef()), "(null)"},
      {TNFormat("%@", error), error->description()},
      {TNFormat("%@", URL::fileURL("/a b/c", true)), "file:///a%20b/c/"},
      {TNFormat("%@", URL()), "(null)"},
      {TNFormat("%@", Described{}), "<Described 7>"},
      {TNFormat("%@", std::make_shared<Described>()), "<Described 7>"},
      {TNFormat("%@", std::shared_ptr<Described>()), "(null)"},
      {TNFormat("%@", std::optional<std::string>("s")), "s"},
      {TNFormat("%@", std::optional<std::string>()), "(null)"},
      {TNFormat("%@ %@", 5, 2.5), "5 2.5"},          // bare numbers print as number objects
      {TNFormat("%s", std::string("str")), "str"},    // a string object through "%s"
      {TNFormat("%@", "c string"), "c string"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Missing, null or mismatched arguments and broken formats never crash.
TEST(Format, UnusualInput) {
  struct Case {
    std::string got, expected;
  } cases[] = {
      {TNFormat("%@ %@"), "(null) (null)"},
      {TNFormat("%d %s %f %c|", 1), "1 (null) 0.000000 \0|"},
      {TNFormat("%s", static_cast<const char*>(nullptr)), "(null)"},
      {TNFormat("%d", "text"), "0"},
      {TNFormat("%s", 42), "42"},
      {TNFormat("trailing %"), "trailing %"},
      {TNFormat("trailing %5"), "trailing %5"},
      {TNFormat("%n%k", 1), "%n%k"},  // never honoured: printed as written
      {TNFormat("%1$d", 4), "%1$d"},  // positional arguments are not understood
      {TNFormat("%d", 1, 2, 3), "1"},  // extra arguments are ignored
      {TNFormatV(nullptr, {}), ""},
  };
  // The row with "%c" of a missing argument prints a NUL byte, as C would.
  cases[1].expected = std::string("1 (null) 0.000000 \0|", 20);
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Long output is not cut at any buffer size.
TEST(Format, LongOutput) {
  std::string big(5000, 'x');
  EXPECT_EQ(TNFormat("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(TNFormat("<%@>", big), "<" + big + ">");
  EXPECT_EQ(TNFormat("%300d", 1).size(), 300u);
}
