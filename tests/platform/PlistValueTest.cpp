// The property-list value type: equality across number kinds, strict
// identity, dictionary order, the "%@" description, and copies that share
// their contents until changed.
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

// A date that no calendar year can name (a peer's value, say) is shown by its
// seconds instead of being converted out of range.
TEST(PlistValueTest, DescriptionOfUnnameableDates) {
  EXPECT_EQ(PlistValue(PlistDate{4.85437e+59}).description(), "4.85437e+59 seconds from 1970-01-01 00:00:00 +0000");
  EXPECT_EQ(PlistValue(PlistDate{-1e300}).description(), "-1e+300 seconds from 1970-01-01 00:00:00 +0000");
  EXPECT_EQ(PlistValue(PlistDate{std::nan("")}).description(), "nan seconds from 1970-01-01 00:00:00 +0000");
  EXPECT_EQ(PlistValue(PlistDate{1e17}).description(),
            "1.000000009783072e+17 seconds from 1970-01-01 00:00:00 +0000");
}

// Copies share their contents until one is changed; whichever accessor hands
// out something to change, the other copies keep what they had, also when the
// pointer was taken before the copy was made.
TEST(PlistValue, CopiesStayIndependentThroughEveryChange) {
  PlistValue original = PlistDictionary{{"name", "before"}, {"list", PlistArray{1, 2}}, {"sub", PlistDictionary{{"k", 1}}}};
  PlistValue copy = original;
  copy.dictionary()->set("added", true);
  *copy.dictionary()->find("name")->string() = "after";
  copy.dictionary()->find("list")->array()->push_back(3);
  copy.dictionary()->find("sub")->dictionary()->remove("k");
  EXPECT_TRUE(original.isIdenticalTo(PlistDictionary{{"name", "before"}, {"list", PlistArray{1, 2}}, {"sub", PlistDictionary{{"k", 1}}}}))
      << original.description();
  EXPECT_TRUE(copy.isIdenticalTo(PlistDictionary{{"name", "after"}, {"list", PlistArray{1, 2, 3}}, {"sub", PlistDictionary{}}, {"added", true}}))
      << copy.description();

  // A pointer handed out first, a copy made after, then a change through the pointer.
  PlistValue list = PlistArray{"a"};
  PlistArray* items = list.array();
  PlistValue snapshot = list;
  items->push_back("b");
  EXPECT_EQ(snapshot.array()->size(), 1u);
  EXPECT_EQ(list.array()->size(), 2u);
  // An array given a copy of itself holds the old contents, not itself.
  items->push_back(list);
  ASSERT_EQ(list.array()->size(), 3u);
  EXPECT_TRUE((*list.array())[2].isIdenticalTo(PlistArray{"a", "b"}));

  // Assigning a value from inside itself keeps the part.
  PlistValue nested = PlistArray{PlistArray{"inner"}};
  nested = (*nested.array())[0];
  EXPECT_TRUE(nested.isIdenticalTo(PlistArray{"inner"}));
  PlistValue moved = PlistDictionary{{"k", PlistArray{7}}};
  moved = std::move(*moved.dictionary()->find("k"));
  EXPECT_TRUE(moved.isIdenticalTo(PlistArray{7}));
}

// Large dictionaries (hashed) copied, changed and emptied keep every key
// findable in both the copy and the original.
TEST(PlistValue, LargeDictionaryCopiesKeepTheirIndex) {
  PlistDictionary d;
  for (int i = 0; i < 100; ++i) d.set("key" + std::to_string(i), i);
  PlistDictionary copy = d;
  for (int i = 0; i < 100; i += 2) copy.remove("key" + std::to_string(i));
  copy.set("key1", "one");
  copy.set("extra", 1);
  for (int i = 0; i < 100; ++i) {
    std::string key = "key" + std::to_string(i);
    ASSERT_NE(d.find(key), nullptr) << key;
    EXPECT_EQ(d.find(key)->int64Value(), i);
    EXPECT_EQ(copy.find(key) != nullptr, i % 2 == 1) << key;
  }
  EXPECT_EQ(*copy.string("key1"), "one");
  EXPECT_EQ(copy.keys().back(), "extra");
  copy.clear();
  EXPECT_EQ(copy.find("key1"), nullptr);
  copy.set("again", 1);
  EXPECT_EQ(copy.size(), 1u);
}
