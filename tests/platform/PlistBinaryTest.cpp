// The binary ("bplist00") codec: encodings other writers use that plistlib
// does not, the writer's layout, a table of hostile files, and objects the
// file names more than once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plist/PlistSerialization.h"
#include "tests/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

void appendBE(Bytes* out, uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A file whose objects are the given byte strings, in order, with a correct
// offset table and trailer; `trailer` may then be edited by the caller.
struct Bplist {
  std::vector<Bytes> objects;
  unsigned offsetSize = 1;
  unsigned refSize = 1;
  uint64_t top = 0;

  Bytes build() const {
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const Bytes& o : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    uint64_t table = out.size();
    for (uint64_t off : offsets) appendBE(&out, off, offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(static_cast<uint8_t>(refSize));
    appendBE(&out, objects.size(), 8);
    appendBE(&out, top, 8);
    appendBE(&out, table, 8);
    return out;
  }
};

// Trailer fields, counted from the end of the file.
enum TrailerField : size_t { kOffsetSize = 26, kRefSize = 25, kCount = 24, kTop = 16, kTable = 8 };

Bytes withTrailer(Bytes file, TrailerField field, uint64_t value) {
  size_t at = file.size() - field;
  if (field == kOffsetSize || field == kRefSize) {
    file[at] = static_cast<uint8_t>(value);
  } else {
    for (int i = 7; i >= 0; --i, value >>= 8) file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value);
  }
  return file;
}

std::optional<PlistValue> decode(const Bytes& b, TNErrorRef* error, const PlistLimits& limits = {}) {
  return PlistDecodeBinary(b.data(), b.size(), error, limits);
}

Bytes ascii(const std::string& s) {
  Bytes b = {static_cast<uint8_t>(0x50 | s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// A chain of `n` one-element arrays, each holding the next, ending in an integer.
Bplist arrayChain(size_t n) {
  Bplist p;
  p.refSize = 2;
  p.offsetSize = 4;
  for (size_t i = 0; i < n; ++i) p.objects.push_back({0xA1, static_cast<uint8_t>((i + 1) >> 8), static_cast<uint8_t>(i + 1)});
  p.objects.push_back({0x10, 7});
  return p;
}

}  // namespace

// Forms that other writers produce: 4-byte reals, wide references and offsets,
// sign-extended 16-byte integers, lengths in a following integer.
TEST(PlistBinary, ReadsEncodingsOtherWritersUse) {
  struct Case {
    const char* name;
    Bplist file;
    PlistValue expected;
  };
  Bytes longString = {0x5F, 0x10, 20};
  longString.insert(longString.end(), 20, 'a');
  const Case cases[] = {
      {"4-byte real", {{{0x22, 0x3F, 0xC0, 0x00, 0x00}}}, 1.5},
      {"8-byte negative int", {{{0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}}}, -2},
      {"16-byte negative int",
       {{{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}}},
       -3},
      {"16-byte small int", {{{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}}, 5},
      {"length in a following int", {{longString}}, std::string(20, 'a')},
      {"2-byte refs, 8-byte offsets",
       {{{0xA2, 0x00, 0x01, 0x00, 0x02}, {0x09}, {0x08}}, 8, 2, 0},
       PlistArray{true, false}},
      {"top object not first", {{{0x10, 1}, {0xA1, 0x00}}, 1, 1, 1}, PlistArray{1}},
      {"UTF-16 with a surrogate pair", {{{0x62, 0xD8, 0x3D, 0xDE, 0x00}}}, "\U0001F600"},
      {"shared key and value", {{{0xD1, 1, 1}, ascii("k")}}, PlistDictionary{{"k", "k"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNErrorRef error;
    auto v = decode(c.file.build(), &error);
    ASSERT_TRUE(v) << error->description();
    EXPECT_TRUE(v->isIdenticalTo(c.expected)) << v->description();
  }
}

// Every malformed file is refused with a corrupt-list error, never a crash.
TEST(PlistBinary, RefusesHostileFiles) {
  const Bytes valid = Bplist{{{0xA2, 1, 2}, ascii("ab"), {0x10, 5}}}.build();
  Bytes hugeArray = {0xAF, 0x13};
  appendBE(&hugeArray, 0x4000000000000000ULL, 8);
  Bytes hugeData = {0x4F, 0x13};
  appendBE(&hugeData, UINT64_MAX, 8);
  Bplist narrowRefs;
  for (int i = 0; i < 300; ++i) narrowRefs.objects.push_back({0x09});
  narrowRefs.offsetSize = 2;
  struct Case {
    const char* name;
    Bytes file;
    const char* message;  // part of the error's message: the check that fired
  };
  const Case cases[] = {
      {"empty", {}, "Not a binary property list"},
      {"magic only", {'b', 'p', 'l', 'i', 's', 't', '0', '0'}, "is too short"},
      {"wrong version", [&] { Bytes b = valid; b[7] = '1'; return b; }(), "Not a binary property list"},
      {"truncated trailer", Bytes(valid.begin(), valid.end() - 1), "has a bad offset width"},
      {"offset width 0", withTrailer(valid, kOffsetSize, 0), "has a bad offset width"},
      {"offset width 9", withTrailer(valid, kOffsetSize, 9), "has a bad offset width"},
      {"reference width 0", withTrailer(valid, kRefSize, 0), "has a bad reference width"},
      {"reference width 9", withTrailer(valid, kRefSize, 9), "has a bad reference width"},
      {"no objects", withTrailer(valid, kCount, 0), "has no objects"},
      {"object count overflows", withTrailer(valid, kCount, UINT64_MAX), "has too many objects"},
      {"object count past the table", withTrailer(valid, kCount, 4), "offset table runs into the trailer"},
      {"top object out of range", withTrailer(valid, kTop, 3), "top object is out of range"},
      {"table beyond the file", withTrailer(valid, kTable, 1u << 20), "offset table is out of range"},
      {"table inside the magic", withTrailer(valid, kTable, 3), "offset table is out of range"},
      {"table overlaps trailer", withTrailer(valid, kTable, valid.size() - 33), "offset table runs into the trailer"},
      {"table offset overflows", withTrailer(valid, kTable, UINT64_MAX - 2), "offset table is out of range"},
      {"object offset into the table", [&] {
         Bytes b = Bplist{{{0x09}}}.build();
         b[b.size() - 33] = static_cast<uint8_t>(b.size() - 33);
         return b;
       }(), "Object 0 has an offset out of range"},
      {"object offset inside the magic", [&] {
         Bytes b = Bplist{{{0x09}}}.build();
         b[b.size() - 33] = 2;
         return b;
       }(), "Object 0 has an offset out of range"},
      {"reference out of range", Bplist{{{0xA1, 7}}}.build(), "Object reference 7 is out of range"},
      {"array count overflow", Bplist{{hugeArray}}.build(), "Array runs past the objects"},
      {"data length overflow", Bplist{{hugeData}}.build(), "Data runs past the objects"},
      {"string past the objects", Bplist{{{0x5E, 'a'}}}.build(), "String runs past the objects"},
      {"dictionary past the objects", Bplist{{{0xD4, 0, 0}}}.build(), "Dictionary runs past the objects"},
      {"length not an integer", Bplist{{{0x5F, 0x50, 'a'}}}.build(), "Object's length is not an integer"},
      {"length integer truncated", Bplist{{{0x5F, 0x13, 0}}}.build(), "Object's length runs past the objects"},
      {"references too narrow", narrowRefs.build(), "references are too narrow for its objects"},
      {"array holds itself", Bplist{{{0xA1, 0}}}.build(), "contains an object that contains itself"},
      {"two arrays hold each other", Bplist{{{0xA1, 1}, {0xA1, 0}}}.build(), "contains an object that contains itself"},
      {"dictionary value is the dictionary", Bplist{{{0xD1, 1, 0}, ascii("k")}}.build(), "contains an object that contains itself"},
      {"nesting too deep", arrayChain(600).build(), "Property list nests too deeply"},
      {"integer key", Bplist{{{0xD1, 1, 1}, {0x10, 1}}}.build(), "Dictionary key is"},
      {"array key", Bplist{{{0xD1, 1, 1}, {0xA0}}}.build(), "Dictionary key is"},
      {"lone high surrogate", Bplist{{{0x61, 0xD8, 0x00}}}.build(), "String holds malformed UTF-16"},
      {"lone low surrogate", Bplist{{{0x61, 0xDC, 0x00}}}.build(), "String holds malformed UTF-16"},
      {"high surrogate then letter", Bplist{{{0x62, 0xD8, 0x00, 0x00, 0x41}}}.build(), "String holds malformed UTF-16"},
      {"odd UTF-16 byte count", Bplist{{{0x61, 0x00}}}.build(), "String runs past the objects"},
      {"ASCII string with a high byte", Bplist{{{0x51, 0xE9}}}.build(), "ASCII string holds a byte above 0x7F"},
      {"null", Bplist{{{0x00}}}.build(), "holds a null object"},
      {"fill byte", Bplist{{{0x0F}}}.build(), "holds a fill byte as an object"},
      {"set", Bplist{{{0xC1, 1}, {0x09}}}.build(), "holds a set, which is not supported"},
      {"UID", Bplist{{{0x80, 1}}}.build(), "holds a UID object, which is not supported"},
      {"unknown marker", Bplist{{{0x70}}}.build(), "Object 0 has an unknown marker 0x70"},
      {"integer of 32 bytes", Bplist{{{0x15, 0, 0, 0, 0}}}.build(), "Integer of an unknown width"},
      {"16-byte integer beyond 64 bits", Bplist{{{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}}.build(), "Integer does not fit in 64 bits"},
      {"truncated integer", Bplist{{{0x13, 0, 0}}}.build(), "Integer runs past the objects"},
      {"real of 2 bytes", Bplist{{{0x21, 0, 0}}}.build(), "Real of an unknown width"},
      {"truncated date", Bplist{{{0x33, 0, 0, 0}}}.build(), "Date runs past the objects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNErrorRef error;
    EXPECT_FALSE(decode(c.file, &error));
    EXPECT_THAT(error, HasDomainAndCode(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt));
    ASSERT_TRUE(error && error->localizedDescription());
    EXPECT_THAT(*error->localizedDescription(), ::testing::HasSubstr(c.message));
  }
}

// One object named many times cannot make a small file decode to a huge tree:
// the expanded object count and byte count are limited.
TEST(PlistBinary, LimitsExpansionOfSharedObjects) {
  // Object i is an array of two references to object i+1; the last is data.
  Bplist p;
  for (uint8_t i = 0; i < 30; ++i) p.objects.push_back({0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
  p.objects.push_back({0x41, 0xAA});
  Bytes file = p.build();
  PlistLimits limits;
  limits.maxObjects = 10000;
  TNErrorRef error;
  EXPECT_FALSE(decode(file, &error, limits));
  EXPECT_THAT(error, HasDomainAndCode(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt));

  Bplist shared;
  shared.offsetSize = 2;
  Bytes blob = {0x4F, 0x11, 0x10, 0x00};  // 4096 bytes of data
  blob.insert(blob.end(), 4096, 0x55);
  shared.objects.push_back({0xAF, 0x10, 100});
  for (int i = 0; i < 100; ++i) shared.objects[0].push_back(1);
  shared.objects.push_back(blob);
  limits = {};
  limits.maxDecodedBytes = 100 * 1024;
  error = nullptr;
  EXPECT_FALSE(decode(shared.build(), &error, limits));
  EXPECT_THAT(error, HasDescription("Binary property list decodes to more data than the limit"));
  limits.maxDecodedBytes = 500 * 1024;
  EXPECT_TRUE(decode(shared.build(), &error, limits)) << error->description();
}

// Whatever prefix of a valid file, and whatever single byte is damaged, the
// reader answers with a value or an error (the sanitizers watch for the rest).
TEST(PlistBinary, SurvivesEveryTruncationAndByteFlip) {
  PlistDictionary d{{"name", "h\u00e9llo"}, {"n", 70000}, {"list", PlistArray{1.5, true, PlistData{1, 2}}},
                    {"when", PlistDate{12}}, {"big", PlistInteger{UINT64_MAX, true}}};
  PlistData file;
  ASSERT_TRUE(PlistEncodeBinary(d, &file, nullptr));
  for (size_t len = 0; len < file.size(); ++len) {
    TNErrorRef error;
    EXPECT_FALSE(PlistDecodeBinary(file.data(), len, &error)) << len;
    EXPECT_TRUE(error);
  }
  for (size_t i = 0; i < file.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      PlistData damaged = file;
      damaged[i] ^= flip;
      TNErrorRef error;
      auto v = PlistDecodeBinary(damaged.data(), damaged.size(), &error);
      EXPECT_TRUE(v.has_value() != (error != nullptr)) << i;
    }
  }
}

// The writer stores equal strings (keys especially) once and widens
// references and offsets only as far as the object count and size need.
TEST(PlistBinary, WriterSharesStringsAndSizesItsTables) {
  PlistArray records;
  for (int i = 0; i < 200; ++i) records.push_back(PlistDictionary{{"ZCBundleIdentifier", i}, {"Kind", "User"}});
  PlistData file;
  ASSERT_TRUE(PlistEncodeBinary(records, &file, nullptr));
  std::string text(file.begin(), file.end());
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("ZCBundleIdentifier"), 1u);
  EXPECT_EQ(count("User"), 1u);
  // 1 array + 200 dicts + 2 keys + 1 "User" + 200 integers = 404 objects: 2-byte refs.
  EXPECT_EQ(file[file.size() - kRefSize], 2);
  TNErrorRef error;
  auto back = PlistDecodeBinary(file.data(), file.size(), &error);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isIdenticalTo(records));

  ASSERT_TRUE(PlistEncodeBinary(PlistValue(true), &file, nullptr));
  EXPECT_EQ(file.size(), 8u + 1 + 1 + 32);
}

// A value the format cannot carry fails with an unencodable error and leaves
// the output alone.
TEST(PlistBinary, WriterRefusesNullAndMalformedStrings) {
  const PlistValue cases[] = {
      PlistValue(),
      PlistArray{1, PlistValue()},
      PlistDictionary{{"k", PlistValue()}},
      PlistValue(std::string("\xC3\x28")),
      PlistDictionary{{std::string("\xFF"), 1}},
  };
  for (const PlistValue& v : cases) {
    PlistData out = {1, 2, 3};
    TNErrorRef error;
    EXPECT_FALSE(PlistEncodeBinary(v, &out, &error));
    EXPECT_THAT(error, HasDomainAndCode(kGeneralErrorDomain, kGeneralErrorPropertyListUnencodable));
    EXPECT_EQ(out, (PlistData{1, 2, 3}));
  }
}

// An object the file names in several places is decoded once, yet every
// place is charged against the limits: reached again deeper down, it still
// counts its own depth.
TEST(PlistBinary, SharedObjectsCountTheirDepthWhereverTheyAreNamed) {
  // Object 0 is [X, W]; X is a chain of 300 one-element arrays ending in an
  // integer; W is a chain of `outer` arrays whose last one holds X again.
  auto build = [](unsigned outer) {
    Bplist p;
    p.refSize = 2;
    p.offsetSize = 4;
    const unsigned x = 1, w = x + 301;
    auto ref = [](unsigned i) { return Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}; };
    Bytes top = {0xA2};
    for (unsigned r : {x, w}) for (uint8_t b : ref(r)) top.push_back(b);
    p.objects.push_back(top);
    for (unsigned i = 0; i < 300; ++i) {
      Bytes a = {0xA1};
      for (uint8_t b : ref(x + i + 1)) a.push_back(b);
      p.objects.push_back(a);
    }
    p.objects.push_back({0x10, 7});
    for (unsigned j = 0; j < outer; ++j) {
      Bytes a = {0xA1};
      for (uint8_t b : ref(j + 1 < outer ? w + j + 1 : x)) a.push_back(b);
      p.objects.push_back(a);
    }
    return p.build();
  };
  TNErrorRef error;
  // X's integer lies at depth 200 + 1 + 300 = 501 under W: within 512.
  auto shallow = decode(build(200), &error);
  ASSERT_TRUE(shallow) << error->description();
  const PlistValue* inner = &(*shallow->array())[1];
  for (int i = 0; i < 200; ++i) inner = &(*inner->array())[0];
  EXPECT_EQ(inner->description(), (*shallow->array())[0].description());
  // And at 250 + 1 + 300 = 551: too deep, although X itself was fine the first time.
  EXPECT_FALSE(decode(build(250), &error));
  EXPECT_THAT(error, HasDescription("Property list nests too deeply"));
}

// A key that comes again keeps its first place and takes the later value,
// whether it is the same key object or an equal string, in small dictionaries
// and in large (hashed) ones; a long run of one repeated pair makes one entry.
TEST(PlistBinary, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  // Keys a, b, a (the same object), a (another object with the same text).
  Bplist small{{{0xD4, 1, 2, 1, 3, 4, 5, 6, 7}, ascii("a"), ascii("b"), ascii("a"),
                {0x10, 1}, {0x10, 2}, {0x10, 3}, {0x10, 4}}};
  TNErrorRef error;
  auto v = decode(small.build(), &error);
  ASSERT_TRUE(v) << error->description();
  EXPECT_TRUE(v->isIdenticalTo(PlistDictionary{{"a", 4}, {"b", 2}})) << v->description();

  // 40 keys, then k5 again: 41 pairs.
  Bplist large;
  large.refSize = 2;
  large.offsetSize = 2;
  Bytes dict = {0xDF, 0x10, 41};
  auto ref = [&](unsigned i) {
    dict.push_back(static_cast<uint8_t>(i >> 8));
    dict.push_back(static_cast<uint8_t>(i));
  };
  for (unsigned i = 0; i < 40; ++i) ref(1 + i);
  ref(1 + 5);
  for (unsigned i = 0; i < 41; ++i) ref(41 + i);
  large.objects.push_back(dict);
  for (unsigned i = 0; i < 40; ++i) large.objects.push_back(ascii("k" + std::to_string(i)));
  for (unsigned i = 0; i < 41; ++i) large.objects.push_back({0x10, static_cast<uint8_t>(i)});
  v = decode(large.build(), &error);
  ASSERT_TRUE(v) << error->description();
  PlistDictionary expected;
  for (int i = 0; i < 40; ++i) expected.set("k" + std::to_string(i), i == 5 ? 40 : i);
  EXPECT_TRUE(v->isIdenticalTo(expected)) << v->description();
  EXPECT_EQ(v->dictionary()->find("k39")->int64Value(), 39);

  Bplist run;
  run.offsetSize = 4;
  Bytes runDict = {0xDF, 0x12, 0x00, 0x10, 0x00, 0x00};  // 1,048,576 pairs
  runDict.insert(runDict.end(), 1u << 20, 1);
  runDict.insert(runDict.end(), 1u << 20, 2);
  run.objects = {runDict, ascii("k"), {0x09}};
  v = decode(run.build(), &error);
  ASSERT_TRUE(v) << error->description();
  EXPECT_TRUE(v->isIdenticalTo(PlistDictionary{{"k", true}}));
}

// Parts of a decoded tree live on after the tree, can be changed without the
// tree or each other seeing it, and can be copied from several threads at once.
TEST(PlistBinary, DecodedPartsLiveOnAndStaySeparate) {
  // Two values name one string object, two keys name one dictionary object.
  Bplist p{{{0xD3, 1, 2, 3, 4, 4, 5}, ascii("x"), ascii("y"), ascii("z"), ascii("shared"),
            {0xD1, 6, 4}, ascii("in")}};
  TNErrorRef error;
  std::optional<PlistValue> tree = decode(p.build(), &error);
  ASSERT_TRUE(tree) << error->description();
  const PlistDictionary& root = *std::as_const(*tree).dictionary();
  PlistValue x = *root.find("x");
  PlistValue z = *root.find("z");
  PlistDictionary copy = root;
  tree.reset();
  *x.string() += " and changed";
  copy.find("y")->string()->clear();
  EXPECT_EQ(*x.string(), "shared and changed");
  EXPECT_EQ(*copy.string("x"), "shared");
  EXPECT_EQ(*copy.string("y"), "");
  EXPECT_TRUE(z.isIdenticalTo(PlistDictionary{{"in", "shared"}}));

  tree = decode(p.build(), &error);
  ASSERT_TRUE(tree);
  const PlistValue& shared = *tree;
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        PlistValue mine = shared;
        mine.dictionary()->set("t", static_cast<int>(t));
        *mine.dictionary()->find("z")->dictionary()->find("in")->string() = std::to_string(t);
        PlistData bytes;
        if (PlistEncodeBinary(mine, &bytes, nullptr)) results[t] = mine.description();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < results.size(); ++t) EXPECT_THAT(results[t], ::testing::HasSubstr("in = " + std::to_string(t)));
  EXPECT_EQ(*shared.dictionary()->dictionary("z")->string("in"), "shared");
}
