// The XML codec: what the reader accepts (other tools' forms, empty elements),
// what it refuses (entities, unknown references, characters XML does not
// allow), and the writer's exact layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/plist/PlistSerialization.h"
#include "tests/TestSupport.h"

namespace {

// Feeds XML text to the decoder and compares the resulting trees, then encodes trees and compares
// the text. Most tests are tables whose rows are decoded one by one under a trace that names the
// row, and end either in an identical value or in an error with a given domain, code and message
// fragment. Small helpers convert between strings and the codec's byte buffers and supply the
// usual document frame, so that a row can hold just the part under test. The test for data that is
// no property list goes through PlistDecode() instead, because the choice between XML and binary
// is what it checks.
std::optional<PlistValue> decodeXML(const std::string& text, TNErrorRef* error,
                                    const PlistLimits& limits = {}) {
  // The size is passed along with the pointer, so text with zero bytes in it, such as the UTF-16
  // document below, reaches the decoder whole.
  return PlistDecodeXML(reinterpret_cast<const uint8_t*>(text.data()), text.size(), error, limits);
}

// The line breaks around the body are deliberate input too: the reader has to ignore white space
// between <plist> and its value. Rows about the root or the DOCTYPE spell out their whole document
// instead.
std::string wrap(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

std::string encodeXML(const PlistValue& v) {
  PlistData out;
  TNErrorRef error;
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be used
  // in a function that returns a string. After a failure the caller still gets whatever is in out.
  EXPECT_TRUE(PlistEncodeXML(v, &out, &error));
  return std::string(out.begin(), out.end());
}

}  // namespace

// Element forms the reader accepts, each with the value it gives.
TEST(PlistXML, ReadsEveryElementForm) {
  struct Case {
    const char* body;
    PlistValue expected;
  };
  // White space is content inside <string> but ignored between the tags of a container and around
  // an <integer>. A raw CR LF pair becomes one LF, as XML requires. Base64 may lack its padding:
  // "AAE" carries 18 bits, of which the first 16 give the bytes 0 and 1. Integers from 2^63 up
  // need the unsigned flag to match. Date parts left out take their lowest value, so "2001Z" is
  // second 0 and "2001-01-02Z" is 86400.
  const Case cases[] = {
      {"<string/>", ""},
      {"<string></string>", ""},
      {"<string>  </string>", "  "},
      {"<string> a\n b </string>", " a\n b "},
      {"<string>a\r\nb</string>", "a\nb"},
      {"<string>&lt;&amp;&gt;&quot;&apos;&#233;&#x1F600;</string>", "<&>\"'\u00e9\U0001F600"},
      {"<string>x<![CDATA[<raw & text>]]>y</string>", "x<raw & text>y"},
      {"<string>x<!-- note -->y</string>", "xy"},
      {"<string> <!-- note --> </string>", "  "},
      {"<string>\t<![CDATA[x]]> </string>", "\tx "},
      {"<string><?pi data?> y </string>", " y "},
      {"<dict><!-- c --><key>k</key> <?pi?> <string> </string><!-- d --></dict>", PlistDictionary{{"k", " "}}},
      {"<array><!-- c --><true/><?pi?></array>", PlistArray{true}},
      {"<dict/>", PlistDictionary{}},
      {"<dict>\n</dict>", PlistDictionary{}},
      {"<array/>", PlistArray{}},
      {"<array>  </array>", PlistArray{}},
      {"<data/>", PlistData{}},
      {"<data>\n\tAAEC\n\t/w==\n</data>", PlistData{0, 1, 2, 0xff}},
      {"<data>AAE</data>", PlistData{0, 1}},
      {"<true/>", true},
      {"<false/>", false},
      {"<integer>0</integer>", 0},
      {"<integer>-0</integer>", 0},
      {"<integer> 42 </integer>", 42},
      {"<integer>+7</integer>", 7},
      {"<integer>0x1F</integer>", 31},
      {"<integer>-9223372036854775808</integer>", INT64_MIN},
      {"<integer>9223372036854775807</integer>", INT64_MAX},
      {"<integer>9223372036854775808</integer>", PlistInteger{9223372036854775808ULL, true}},
      {"<integer>18446744073709551615</integer>", PlistInteger{UINT64_MAX, true}},
      {"<real>1.5</real>", 1.5},
      {"<real>-2</real>", -2.0},
      {"<real>1e3</real>", 1000.0},
      {"<real>inf</real>", INFINITY},
      {"<real>-inf</real>", -INFINITY},
      {"<real>+infinity</real>", INFINITY},
      {"<real>nan</real>", std::nan("")},
      {"<date>2001-01-01T00:00:00Z</date>", PlistDate{0}},
      {"<date>1970-01-01T00:00:00Z</date>", PlistDate{-978307200}},
      {"<date>2024-02-29T23:59:58Z</date>", PlistDate{730943998}},
      {"<date>2001-01-02Z</date>", PlistDate{86400}},
      {"<date>2001Z</date>", PlistDate{0}},
      {"<dict><key>b</key><integer>1</integer><key>a</key><array><true/></array></dict>",
       PlistDictionary{{"b", 1}, {"a", PlistArray{true}}}},
      {"<dict><key></key><string>empty key</string></dict>", PlistDictionary{{"", "empty key"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TNErrorRef error;
    auto v = decodeXML(wrap(c.body), &error);
    // A fatal check, because v is dereferenced next. The streamed message is evaluated only on
    // failure, so error may stay null when decoding succeeds.
    ASSERT_TRUE(v) << error->description();
    EXPECT_TRUE(v->isIdenticalTo(c.expected)) << v->description();
  }
}

// Nothing is ever expanded or fetched, and a document whose text would not
// decode to what it holds is refused: declared entities, references the
// reader does not know, a bare "&", and characters XML does not allow, raw or
// as references. Each refusal says which.
TEST(PlistXML, RefusesEntitiesAndReferencesItCannotResolve) {
  // Each level multiplies by ten: a is 10 letters, b is 100 and c is 1000, so a reader that
  // expanded &c; would grow the text far beyond the input. The expected refusal is about the
  // declarations, before the reference matters.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n"
      " <!ENTITY a \"aaaaaaaaaa\">\n <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
      " <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n]>\n"
      "<plist version=\"1.0\"><string>&c;</string></plist>";
  // Resolving &file; would put the contents of a local file into the string.
  const std::string external =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ENTITY file SYSTEM \"file:///etc/passwd\"> ]>\n"
      "<plist version=\"1.0\"><string>&file;</string></plist>";
  // The entity is declared but not used, so this row shows that the declaration alone is enough
  // for a refusal.
  const std::string parameter =
      "<!DOCTYPE plist [ <!ENTITY % p \"x\"> ]><plist><true/></plist>";
  struct Case {
    std::string document;
    const char* message;
  };
  // A name without its semicolon, as in "&amp b", counts as a bare "&", while a numeric one
  // without it, as in "&#65", is malformed. The 20-digit number is larger than 64 bits can hold
  // and must be reported as out of range, not wrap round to some valid character. In the last row
  // &#49; resolves to "1", so the error has to name &bad;. The letters after \x01 and \x1F are not
  // hex digits; a letter from a to f there would become part of the escape.
  const Case cases[] = {
      {laughs, "DOCTYPE declares entities"},
      {external, "DOCTYPE declares entities"},
      {parameter, "DOCTYPE declares entities"},
      {wrap("<string>&xxe;</string>"), "Unknown entity reference \"&xxe;\" in <string>"},
      {wrap("<dict><key>&nbsp;</key><true/></dict>"), "Unknown entity reference \"&nbsp;\" in <key>"},
      {wrap("<string>a & b</string>"), "Bare \"&\" in <string>"},
      {wrap("<string>a &amp b</string>"), "Bare \"&\" in <string>"},
      {wrap("<string>tail &</string>"), "Bare \"&\" in <string>"},
      {wrap("<string>&;</string>"), "Bare \"&\" in <string>"},
      {wrap("<string>&#0;</string>"), "\"&#0;\" in <string> names a character XML does not allow"},
      {wrap("<string>&#1;</string>"), "\"&#1;\" in <string> names a character XML does not allow"},
      {wrap("<string>&#x1F;</string>"), "\"&#x1F;\" in <string> names a character XML does not allow"},
      {wrap("<string>&#xD800;</string>"), "names a character XML does not allow"},
      {wrap("<string>&#xFFFE;</string>"), "names a character XML does not allow"},
      {wrap("<string>&#x110000;</string>"), "names a character XML does not allow"},
      {wrap("<string>&#99999999999999999999;</string>"), "names a character XML does not allow"},
      {wrap("<string>&#;</string>"), "Malformed character reference \"&#;\" in <string>"},
      {wrap("<string>&#x;</string>"), "Malformed character reference"},
      {wrap("<string>&#12a;</string>"), "Malformed character reference"},
      {wrap("<string>&#65</string>"), "Malformed character reference"},
      {wrap("<string>a\x01z</string>"), "<string> holds U+0001, a character XML does not allow"},
      {wrap("<dict><key>k\x1Fk</key><true/></dict>"), "<key> holds U+001F"},
      {wrap("<string>\xEF\xBF\xBF</string>"), "<string> holds U+FFFF"},
      {wrap("<integer>&#49;&bad;</integer>"), "Unknown entity reference \"&bad;\" in <integer>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    TNErrorRef error;
    EXPECT_FALSE(decodeXML(c.document, &error));
    EXPECT_THAT(error, HasDomainAndCode(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt));
    // Stops the test before the next line dereferences the description. The message is matched as
    // a substring, so rows can give just the telling part.
    ASSERT_TRUE(error && error->localizedDescription());
    EXPECT_THAT(*error->localizedDescription(), ::testing::HasSubstr(c.message));
  }

  // A DOCTYPE that declares no entities is skipped unread; CDATA is taken as it stands.
  struct Accepted {
    std::string document;
    PlistValue expected;
  };
  // Rows that look close to the refused ones but must pass. The numeric references sit at the
  // edges of what XML allows: tab, LF, CR and space at the low end, U+D7FF and U+E000 on either
  // side of the surrogates, and U+10FFFF as the last code point. A CR written as &#13; stays a CR,
  // unlike a raw one.
  const Accepted accepted[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.com/PropertyList-1.0.dtd\">\n"
       "<plist version=\"1.0\"><true/></plist>",
       true},
      {"<!DOCTYPE plist [ <!ELEMENT plist ANY> ]><plist><string>x</string></plist>", "x"},
      {wrap("<string><![CDATA[&xxe; & &#0;]]></string>"), "&xxe; & &#0;"},
      {wrap("<string>&#9;&#10;&#13;&#x20;&#xD7FF;&#xE000;&#x10FFFF;</string>"),
       "\t\n\r \uD7FF\uE000\U0010FFFF"},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.document);
    TNErrorRef error;
    auto v = decodeXML(c.document, &error);
    ASSERT_TRUE(v) << error->description();
    EXPECT_TRUE(v->isIdenticalTo(c.expected)) << v->description();
  }
}

// What is neither kind of property list says so; a binary list of another
// version names it, rather than being read as XML.
TEST(PlistXML, NamesTheRealReasonForDataThatIsNoPropertyList) {
  struct Case {
    // A std::string rather than a C string, because some rows hold zero bytes and need an explicit
    // length.
    std::string bytes;
    const char* message;
  };
  // Without the length 12 the first row would end at its zero byte and be just the eight bytes of
  // the header. The "\x7f" literal is split from "ELF" because E is a hex digit and would be taken
  // into the escape. An unprintable version byte is shown escaped, as in "1\x80". A byte-order
  // mark followed by blanks still counts as empty.
  const Case cases[] = {
      {std::string("bplist01\x00\x01\x02\xff", 12), "version \"01\" (only \"00\" is read)"},
      {std::string("bplist1\x80", 8), "version \"1\\x80\""},
      {std::string("\x7f" "ELF\x02\x01\x01\x00", 8), "neither an XML nor a binary property list"},
      {"just some text", "neither an XML nor a binary property list"},
      {"", "XML property list is empty"},
      {" \n\t", "XML property list is empty"},
      {"<!-- nothing but a comment -->", "XML property list is empty"},
      {"\xEF\xBB\xBF  ", "XML property list is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TNErrorRef error;
    // The format pointer may be null when the caller does not want to know what was detected.
    EXPECT_FALSE(PlistDecode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), nullptr, &error));
    EXPECT_THAT(error, HasDomainAndCode(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt));
    ASSERT_TRUE(error && error->localizedDescription());
    EXPECT_THAT(*error->localizedDescription(), ::testing::HasSubstr(c.message));
  }
}

// A document without the <plist> wrapper, and one in UTF-16 with a byte-order
// mark, are read too.
TEST(PlistXML, ReadsBareRootAndUTF16) {
  TNErrorRef error;
  auto v = decodeXML("<dict><key>k</key><string>v</string></dict>", &error);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->isIdenticalTo(PlistDictionary{{"k", "v"}}));

  // FF FE is the little-endian byte-order mark, so in the loop each low byte comes first and its
  // zero high byte second.
  std::string utf16 = "\xFF\xFE";
  // Widening byte by byte works because these characters are all below U+0100, where the byte
  // equals the code point: E9 becomes E9 00, which is U+00E9. The decoded string is UTF-8 again.
  for (char c : std::string("<plist><string>\xE9</string></plist>")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  v = decodeXML(utf16, &error);
  ASSERT_TRUE(v) << error->description();
  EXPECT_TRUE(v->isIdenticalTo("\u00e9"));
}

// Malformed documents are refused with a corrupt-list error that says why.
TEST(PlistXML, RefusesMalformedDocuments) {
  struct Case {
    std::string document;
    const char* message;
  };
  // As many closing tags as opening ones, so the document is well formed and depth is the sole
  // reason to refuse it. The row relies on the default depth limit being below 600.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<array>";
  for (int i = 0; i < 600; ++i) deep += "</array>";
  // Many rows are one step past a value that is accepted: 18446744073709551616 is 2^64, and
  // -9223372036854775809 is one below INT64_MIN. February 29 fails in 2001 but passes in 2024, a
  // leap year. Five base64 characters leave one over, whose 6 bits cannot fill a byte, and
  // characters after the padding are refused too. C3 28 is a lead byte without its continuation,
  // and ED A0 80 spells the surrogate U+D800, which UTF-8 does not allow.
  const Case cases[] = {
      {"", "XML property list is empty"},
      {"   \n", "XML property list is empty"},
      {"<plist><dict>", "Malformed XML property list"},
      {"<plist><string>a</strin></plist>", "Malformed XML property list"},
      {"<a/><b/>", "exactly one root element"},
      {"<plist version=\"1.0\"></plist>", "<plist> holds no value"},
      {wrap("<true/><false/>"), "<plist> must hold exactly one value"},
      {wrap("text"), "<plist> must hold exactly one value"},
      {wrap("<dict><key>k</key></dict>"), "Key \"k\" has no value"},
      {wrap("<dict><string>v</string></dict>"), "Expected <key> inside <dict>, found <string>"},
      {wrap("<dict>stray<key>k</key><true/></dict>"), "Unexpected text inside <dict>"},
      {wrap("<array>stray</array>"), "Unexpected text inside <array>"},
      {wrap("<key>k</key>"), "Unknown element <key>"},
      {wrap("<set/>"), "Unknown element <set>"},
      {wrap("<string>a<b/></string>"), "Unexpected <b> inside <string>"},
      {wrap("<dict><key>a<b/></key><true/></dict>"), "Unexpected <b> inside <key>"},
      {wrap("<true>yes</true>"), "<true> must be empty"},
      {wrap("<integer></integer>"), "Bad <integer>"},
      {wrap("<integer>12a</integer>"), "Bad <integer>"},
      {wrap("<integer>1.5</integer>"), "Bad <integer>"},
      {wrap("<integer>--1</integer>"), "Bad <integer>"},
      {wrap("<integer>18446744073709551616</integer>"), "Bad <integer>"},
      {wrap("<integer>-9223372036854775809</integer>"), "Bad <integer>"},
      {wrap("<real></real>"), "Bad <real>"},
      {wrap("<real>one</real>"), "Bad <real>"},
      {wrap("<real>+-1</real>"), "Bad <real>"},
      {wrap("<real>1e999</real>"), "Bad <real>"},
      {wrap("<date>2001-01-01T00:00:00</date>"), "Bad <date>"},
      {wrap("<date>2001-13-01T00:00:00Z</date>"), "Bad <date>"},
      {wrap("<date>2001-01-01T24:00:00Z</date>"), "Bad <date>"},
      {wrap("<date>2001-02-29T00:00:00Z</date>"), "Bad <date>"},
      {wrap("<date>2001-04-31T00:00:00Z</date>"), "Bad <date>"},
      {wrap("<date>9999-12-31T23:59:60Z</date>"), "Bad <date>"},
      {wrap("<date>01-01-01T00:00:00Z</date>"), "Bad <date>"},
      {wrap("<date>2001-01-01T00:00:00Zjunk</date>"), "Bad <date>"},
      {wrap("<data>AA!A</data>"), "Bad base64 in <data>"},
      {wrap("<data>AAAAA</data>"), "Bad base64 in <data>"},
      {wrap("<data>AA==AA</data>"), "Bad base64 in <data>"},
      {wrap("<string>\xC3\x28</string>"), "<string> holds text that is not UTF-8"},
      {wrap("<string>\xED\xA0\x80</string>"), "<string> holds text that is not UTF-8"},
      {wrap(deep), "Property list nests too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    TNErrorRef error;
    EXPECT_FALSE(decodeXML(c.document, &error));
    EXPECT_THAT(error, HasDomainAndCode(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt));
    ASSERT_TRUE(error && error->localizedDescription());
    EXPECT_THAT(*error->localizedDescription(), ::testing::HasSubstr(c.message));
  }
}

// Input size, depth and object count follow the limits given.
TEST(PlistXML, HonoursLimits) {
  PlistLimits limits;
  // The value inside counts as a level: two arrays around <true/> make 3 and pass, three arrays
  // make 4 and fail.
  limits.maxDepth = 3;
  TNErrorRef error;
  EXPECT_TRUE(decodeXML(wrap("<array><array><true/></array></array>"), &error, limits));
  EXPECT_FALSE(decodeXML(wrap("<array><array><array><true/></array></array></array>"), &error, limits));
  EXPECT_THAT(error, HasDescription("Property list nests too deeply"));

  // Back to the defaults, so that each part tests a single limit and the previous one cannot cause
  // the refusal.
  limits = {};
  // The array itself is counted, so two elements make 3 objects and pass, and three elements make
  // 4 and fail.
  limits.maxObjects = 3;
  EXPECT_TRUE(decodeXML(wrap("<array><true/><true/></array>"), &error, limits));
  EXPECT_FALSE(decodeXML(wrap("<array><true/><true/><true/></array>"), &error, limits));
  EXPECT_THAT(error, HasDescription("Property list has too many objects"));

  limits = {};
  // The XML declaration alone is longer than 10 bytes, so a document that would otherwise decode
  // is refused for its size.
  limits.maxInputBytes = 10;
  EXPECT_FALSE(decodeXML(wrap("<true/>"), &error, limits));
  EXPECT_THAT(error, HasDomainAndCode(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt));
}

// The writer's layout: tab indentation, escaped text, empty containers as
// empty elements, base64 lines at the tag's indentation, no DOCTYPE.
TEST(PlistXML, WritesTheUsualLayout) {
  // Parentheses give sixty elements; braces would give a single byte with the value 60. Sixty
  // bytes encode to 80 base64 characters without padding, which the writer breaks after 68 (51
  // bytes), leaving 12 for the second line.
  PlistData bytes(60);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // Values whose written form is easy to get wrong. 2.0 is written as "2", and the <real> tag is
  // what keeps it from reading back as an integer. The date's .75 is dropped, not rounded up, so
  // the text ends in 23:59:58Z. Keys need the same escaping as strings, hence "k<".
  PlistDictionary d{{"name", "a < b & c > d"},
                    {"count", -3},
                    {"big", PlistInteger{UINT64_MAX, true}},
                    {"ratio", 0.1},
                    {"whole", 2.0},
                    {"ok", true},
                    {"when", PlistDate{730943998.75}},
                    {"blob", bytes},
                    {"none", PlistArray{}},
                    {"empty", PlistDictionary{}},
                    {"list", PlistArray{"x", PlistDictionary{{"k<", false}}}}};
  // Compared as one string, so key order, each tab and the final line break are part of the
  // expected result.
  EXPECT_EQ(encodeXML(d),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>name</key>\n"
            "\t<string>a &lt; b &amp; c &gt; d</string>\n"
            "\t<key>count</key>\n"
            "\t<integer>-3</integer>\n"
            "\t<key>big</key>\n"
            "\t<integer>18446744073709551615</integer>\n"
            "\t<key>ratio</key>\n"
            "\t<real>0.1</real>\n"
            "\t<key>whole</key>\n"
            "\t<real>2</real>\n"
            "\t<key>ok</key>\n"
            "\t<true/>\n"
            "\t<key>when</key>\n"
            "\t<date>2024-02-29T23:59:58Z</date>\n"
            "\t<key>blob</key>\n"
            "\t<data>\n"
            "\tAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEy\n"
            "\tMzQ1Njc4OTo7\n"
            "\t</data>\n"
            "\t<key>none</key>\n"
            "\t<array/>\n"
            "\t<key>empty</key>\n"
            "\t<dict/>\n"
            "\t<key>list</key>\n"
            "\t<array>\n"
            "\t\t<string>x</string>\n"
            "\t\t<dict>\n"
            "\t\t\t<key>k&lt;</key>\n"
            "\t\t\t<false/>\n"
            "\t\t</dict>\n"
            "\t</array>\n"
            "</dict>\n"
            "</plist>\n");
}

// Tab, line feed and carriage return survive a round trip (a raw CR would
// become LF); values XML cannot carry, control characters among them, are
// refused without touching the output.
TEST(PlistXML, WriterEscapesControlsAndRefusesTheUnencodable) {
  const std::string tricky = "cr\r lf\n tab\t & <tag> end";
  std::string xml = encodeXML(PlistValue(tricky));
  // CR is the one written as a reference; LF and tab stay raw, since the reader's line-end
  // handling leaves them alone in element text.
  EXPECT_THAT(xml, ::testing::HasSubstr("cr&#13; lf\n tab\t &amp; &lt;tag&gt; end"));
  TNErrorRef error;
  auto back = decodeXML(xml, &error);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isIdenticalTo(tricky));

  // Each row fails for its own reason, in keys as well as values: null at the root and inside an
  // array, bytes that are not UTF-8, control characters, U+FFFE, and dates that no calendar year
  // can name. The length 3 keeps the zero byte inside "a\0b", and C0 80 is an overlong spelling of
  // zero that UTF-8 forbids.
  const PlistValue bad[] = {PlistValue(), PlistArray{PlistValue()}, PlistValue(std::string("\xFF")),
                            PlistValue(std::string("a\0b", 3)), PlistValue("bell \x07"),
                            PlistValue("unit separator \x1F"), PlistDictionary{{"key \x01", 1}},
                            PlistValue("\xEF\xBF\xBE"),
                            PlistDictionary{{std::string("\xC0\x80"), 1}}, PlistDate{1e300},
                            PlistDate{std::nan("")}};
  for (const PlistValue& v : bad) {
    // The 7 is a marker: if it is still the sole byte afterwards, the failed call wrote nothing.
    // The null inside an array matters most here, because a writer that appended as it went would
    // already have put out the opening tags.
    PlistData out = {7};
    EXPECT_FALSE(PlistEncodeXML(v, &out, &error));
    EXPECT_THAT(error, HasDomainAndCode(kGeneralErrorDomain, kGeneralErrorPropertyListUnencodable));
    EXPECT_EQ(out, PlistData{7});
  }
  PlistData out;
  // The loop checks just the domain and code; this repeats one row to pin the message, which names
  // the character by its code point.
  EXPECT_FALSE(PlistEncodeXML(PlistValue("bell \x07"), &out, &error));
  EXPECT_THAT(error, HasDescription("String holds U+0007, which XML cannot carry"));
}
