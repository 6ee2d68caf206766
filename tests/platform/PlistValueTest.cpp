// The property-list value type: equality across number kinds, strict
// identity, dictionary order, and the "%@" description.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/plist/PlistValue.h"

// Numbers compare by exact value across kinds; no rounding through double.
TEST(PlistValue, NumbersCompareByExactValue) {
  struct Case {
    PlistValue a, b;
    bool equal;
  };
  const PlistInteger maxUnsigned{UINT64_MAX, true};
  const Case cases[] = {
      {1, 1.0, true},
      {true, 1, true},
      {false, 0.0, true},
      {-1, -1.0, true},
      {-1, maxUnsigned, false},             // same bits, different values
      {PlistInteger{5, true}, 5, true},     // the flag means nothing below 2^63
      {maxUnsigned, 18446744073709551615.0, false},  // the double is 2^64
      {PlistInteger{9223372036854775808ULL, true}, 9223372036854775808.0, true},
      {(1LL << 53) + 1, static_cast<double>(1LL << 53), false},
      {INT64_MIN, -9223372036854775808.0, true},
      {0, -0.0, true},
      {1, 1.5, false},
      {std::nan(""), std::nan(""), true},
      {std::nan(""), 0, false},
      {INFINITY, INFINITY, true},
      {PlistDate{std::nan("")}, PlistDate{std::nan("")}, true},
      {PlistDate{1}, 1, false},
      {"1", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.description() + " vs " + c.b.description());
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// == ignores dictionary order and number kinds; isIdenticalTo does not.
TEST(PlistValue, IdentityIsStricterThanEquality) {
  PlistValue ab = PlistDictionary{{"a", 1}, {"b", PlistArray{true}}};
  PlistValue ba = PlistDictionary{{"b", PlistArray{true}}, {"a", 1}};
  PlistValue numbers = PlistDictionary{{"a", true}, {"b", PlistArray{1}}};
  EXPECT_EQ(ab, ba);
  EXPECT_FALSE(ab.isIdenticalTo(ba));
  EXPECT_EQ(ab, numbers);
  EXPECT_FALSE(ab.isIdenticalTo(numbers));
  EXPECT_TRUE(ab.isIdenticalTo(PlistDictionary{{"a", 1}, {"b", PlistArray{true}}}));
  EXPECT_NE(ab, PlistValue(PlistDictionary{{"a", 1}}));
  EXPECT_NE(PlistValue(PlistArray{1, 2}), PlistValue(PlistArray{2, 1}));
}

// Large dictionaries (hashed) and small ones (searched) behave alike through
// replacement and removal.
TEST(PlistValue, DictionaryKeepsOrderThroughReplaceAndRemove) {
  PlistDictionary d;
  for (int i = 0; i < 40; ++i) d.set("k" + std::to_string(i), i);
  d.set("k3", "three");
  EXPECT_EQ(d.keys()[3], "k3");
  EXPECT_EQ(*d.string("k3"), "three");
  EXPECT_TRUE(d.remove("k0"));
  EXPECT_FALSE(d.remove("k0"));
  EXPECT_EQ(d.keys().front(), "k1");
  EXPECT_EQ(d.find("k39")->int64Value(), 39);
  for (int i = 1; i < 30; ++i) d.remove("k" + std::to_string(i));
  EXPECT_EQ(d.size(), 10u);
  EXPECT_EQ(d.find("k35")->int64Value(), 35);
  EXPECT_EQ(d.find("k5"), nullptr);
}

// A null C string becomes nil rather than undefined behaviour.
TEST(PlistValue, NullCStringIsNil) {
  const char* none = nullptr;
  EXPECT_TRUE(PlistValue(none).isNull());
}

// The description is the old-style nested form "%@" prints.
TEST(PlistValue, DescriptionUsesTheNestedForm) {
  PlistValue v = PlistDictionary{{"name", "two words"},
                                 {"id", "com.example"},
                                 {"n", -3},
                                 {"big", PlistInteger{UINT64_MAX, true}},
                                 {"r", 0.1},
                                 {"ok", true},
                                 {"d", PlistData{1, 2, 0xab}},
                                 {"list", PlistArray{"x", PlistArray{}}},
                                 {"when", PlistDate{0}}};
  EXPECT_EQ(v.description(),
            "{\n"
            "    name = \"two words\";\n"
            "    id = com.example;\n"
            "    n = -3;\n"
            "    big = 18446744073709551615;\n"
            "    r = 0.1;\n"
            "    ok = 1;\n"
            "    d = {length = 3, bytes = 0x0102ab};\n"
            "    list = (\n"
            "        x,\n"
            "        (\n"
            "        )\n"
            "    );\n"
            "    when = 2001-01-01 00:00:00 +0000;\n"
            "}");
  EXPECT_EQ(PlistValue("bare text").description(), "bare text");
}
