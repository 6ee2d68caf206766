// XML property lists: read with pugixml, written by our own writer.
//
// Only the five predefined entities and character references to characters
// XML allows are resolved; a document whose DOCTYPE declares entities, or
// whose text holds any other reference or a bare "&", is refused, so that no
// value differs from what the document holds and nothing is ever expanded or
// fetched. A DOCTYPE that declares no entities is skipped unread.
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/foundation/Format.h"
#include "platform/plist/PlistArena.h"
#include "platform/plist/PlistCodecSupport.h"
#include "platform/plist/PlistSerialization.h"

using namespace plist_detail;
using plist_detail::TreeBuilder;

namespace {

// Character data kept raw (references are resolved here, not by the parser)
// and the DOCTYPE kept to be checked. The exact form keeps every
// whitespace-only run (an all-blank <string> is a value); the fast form drops
// the runs between elements, and keeps comments and processing instructions
// so that a text element that could have lost a run beside them is seen and
// read again in the exact form.
constexpr unsigned kExactOptions =
    pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_doctype;
// parse_ws_pcdata_single keeps a blank run only when it is its parent's sole child, so a <string>
// of two spaces still reads as two spaces here, while indentation between elements costs no nodes.
constexpr unsigned kFastOptions = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata_single |
                                  pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi;

// The four characters XML itself counts as white space; isspace() would also take vertical tab and
// form feed, and follows the locale.
bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the same storage as the argument, and is empty when the text is all
// blank.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isXMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXMLSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isTextNode(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// A CDATA section that holds only blanks counts as blank too, so containers skip it like
// indentation.
bool isBlankText(const pugi::xml_node& n) {
  return isTextNode(n) && trimmed(n.value()).empty();
}

// What a container skips between its elements: blank text, and the comments
// and processing instructions the fast form keeps.
bool isSkipped(const pugi::xml_node& n) {
  pugi::xml_node_type t = n.type();
  return t == pugi::node_comment || t == pugi::node_pi || isBlankText(n);
}

// Signed 64-bit or, above INT64_MAX, unsigned 64-bit; decimal or 0x-hex.
bool parseInteger(std::string_view s, PlistInteger* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test asks for at least one character after the prefix. A lone "0x" therefore stays
  // decimal, where the parse stops at the "x" and the end check below refuses it.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  // For an unsigned target from_chars takes no sign, so "--5" and "+-5" fail here. Overflow past
  // 64 bits comes back in ec, and trailing characters show as end falling short.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) {
    // One more than INT64_MAX is the magnitude of INT64_MIN. For "-9223372036854775808" the
    // subtraction below wraps to the bit pattern 2^63, which signedValue() reads as INT64_MIN.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = PlistInteger{0 - magnitude, false};
    return true;
  }
  *out = PlistInteger{magnitude, magnitude > static_cast<uint64_t>(INT64_MAX)};
  return true;
}

bool parseReal(std::string_view s, double* out) {
  // from_chars refuses a leading "+" but accepts "-", so the plus is dropped by hand and "+-1" has
  // to be turned away explicitly.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  // from_chars ignores the locale, so the decimal separator is a point everywhere. It also reads
  // "nan" and "inf", which realText() can write; a number out of double's range, such as "1e999",
  // is an error.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z", the forms other tools write and accept.
bool parseDate(std::string_view s, PlistDate* out) {
  // Reads exactly n decimal digits at a position, failing when the text is too short. No signs or
  // blanks get through, as they would with a general number parser.
  auto digits = [&](size_t at, size_t n, unsigned* v) {
    if (s.size() < at + n) return false;
    *v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      *v = *v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  // Fields the text leaves out keep these starting values, so "2001Z" means 2001-01-01 00:00:00.
  unsigned year, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, &year)) return false;
  size_t at = 4;
  struct Field { char sep; unsigned* v; };
  const Field fields[] = {{'-', &month}, {'-', &day}, {'T', &hour}, {':', &minute}, {':', &second}};
  // Each field is a separator and two digits, hence the step of 3, and the first separator that
  // does not match ends the list. In "2001-02Z" the month moves at from 4 to 7, the "Z" there
  // stops the loop, and the check below finds it last. A later field can thus never appear without
  // the earlier ones.
  for (const Field& f : fields) {
    if (at >= s.size() || s[at] != f.sep) break;
    if (!digits(at + 1, 2, f.v)) return false;
    at += 3;
  }
  if (at + 1 != s.size() || s[at] != 'Z') return false;
  // February is listed with 29 days and narrowed by the leap-year test below. The month must be
  // range-checked before it indexes the table, so the order of these conditions matters.
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  int64_t days = daysFromCivil(year, month, day);
  // For 2001-01-01T00:00:00Z this gives 11323 days, or 978307200 seconds, and taking off the
  // offset leaves 0.
  double unix = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
  *out = PlistDate{unix - PlistDate::kUnixOffset};
  return true;
}

// Returns 0 to 63, or -1 for a character outside the alphabet. The caller deals with "=" and white
// space before asking.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whitespace anywhere; padding optional but nothing after it.
bool decodeBase64(std::string_view s, PlistData* out) {
  // Only an estimate: white space makes it too large and missing padding slightly too small, in
  // which case the vector grows.
  out->reserve(s.size() / 4 * 3);
  // acc holds the bits read but not yet written out, and bits says how many. For "TWE=", T and W
  // (19 and 22) make 1238 in 12 bits; the top 8 give 77, "M", and 6 stays in 4 bits. E (4) makes
  // 388 in 10 bits, which gives 97, "a".
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (unsigned char c : s) {
    if (isXMLSpace(static_cast<char>(c))) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(acc >> bits));
      // Clears the bits just written, so acc never holds more than 12 bits and the shift above
      // cannot overflow.
      acc &= (1u << bits) - 1;
    }
  }
  // A lone trailing sextet cannot carry a byte.
  return bits != 6;
}

// Resolves the references of raw character data: the five predefined entities
// and character references to characters XML allows. Anything else is an
// error, so that the value never differs from what the document holds.
bool appendResolved(std::string_view raw, const char* element, std::string* out, std::string* problem) {
  // Bytes from 0x80 up count as name bytes, so a reference with a non-ASCII name is reported whole
  // as an unknown entity and not as a bare "&".
  auto isNameByte = [](unsigned char c) {
    return isalnum(c) || c == '_' || c == ':' || c == '.' || c == '-' || c >= 0x80;
  };
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    // Copies the plain run up to the next "&" in one go; with no "&" left it takes the rest and
    // the loop ends.
    out->append(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) break;
    size_t at = amp + 1;
    if (at < raw.size() && raw[at] == '#') {
      // Only a lowercase "x" marks hexadecimal, as in XML. "&#X41;" is taken as decimal, has no
      // digits and is refused as malformed.
      const bool hex = at + 1 < raw.size() && raw[at + 1] == 'x';
      size_t digits = at + (hex ? 2 : 1);
      size_t end = digits;
      uint64_t value = 0;
      while (end < raw.size() && (hex ? isxdigit(static_cast<unsigned char>(raw[end]))
                                      : isdigit(static_cast<unsigned char>(raw[end])))) {
        unsigned char c = static_cast<unsigned char>(raw[end]);
        unsigned d = isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10);
        // The cap keeps a long run of digits from wrapping round to the number of a valid
        // character: 0x110000 is one past U+10FFFF, and stays at the cap whatever follows. In
        // "&#x41;" the steps are 4, then 4 * 16 + 1 = 65, "A".
        value = std::min<uint64_t>(value * (hex ? 16 : 10) + d, 0x110000);  // past the largest character
        ++end;
      }
      // Three failures meet here: no digits, text that ends early, and a missing ";". The quoted
      // part runs through the offending character, cut to the end of the text when there is none.
      if (end == digits || end >= raw.size() || raw[end] != ';') {
        *problem = TNFormat("Malformed character reference \"%s\" in <%s>",
                            std::string(raw.substr(amp, std::min<size_t>(end + 1, raw.size()) - amp)), element);
        return false;
      }
      if (!isXMLCharacter(static_cast<uint32_t>(value))) {
        *problem = TNFormat("Character reference \"%s\" in <%s> names a character XML does not allow",
                            std::string(raw.substr(amp, end + 1 - amp)), element);
        return false;
      }
      appendUTF8(static_cast<uint32_t>(value), out);
      i = end + 1;
      continue;
    }
    size_t end = at;
    while (end < raw.size() && isNameByte(static_cast<unsigned char>(raw[end]))) ++end;
    // A name without its ";" lands here as well, so "&lt" at the end of the text is refused like
    // the "&" in "a & b".
    if (end == at || end >= raw.size() || raw[end] != ';') {
      *problem = TNFormat("Bare \"&\" in <%s> (it must be written \"&amp;\")", element);
      return false;
    }
    std::string_view name = raw.substr(at, end - at);
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    bool known = false;
    // The comparison is case-sensitive, as XML names are: "&LT;" is unknown.
    for (const auto& [entity, c] : kPredefined) {
      if (name == entity) {
        out->push_back(c);
        known = true;
        break;
      }
    }
    if (!known) {
      *problem = TNFormat("Unknown entity reference \"&%s;\" in <%s>", std::string(name), element);
      return false;
    }
    i = end + 1;
  }
  return true;
}

class XMLReader {
 public:
  // A reader serves one document in one parse form, since the object count and needsExact_ are
  // never reset. limits is kept by reference and must outlive the reader.
  XMLReader(const PlistLimits& limits, TNErrorRef* error, size_t sizeHint, bool exact)
      : limits_(limits), error_(error), builder_(sizeHint), exact_(exact) {}

  bool read(const pugi::xml_node& node, unsigned depth, PlistValue* out);
  // After a failed read of a fast-form document: it must be read in the exact form.
  bool needsExactForm() const { return needsExact_; }
  // To be called once, after read() has succeeded on the root.
  PlistValue finish(PlistValue root) { return builder_.finish(std::move(root)); }

 private:
  bool fail(const std::string& message) { return failCorrupt(error_, message); }
  // The element's character data, references resolved; an element inside it
  // is an error. The view lasts until the next call.
  bool text(const pugi::xml_node& node, std::string_view* out);
  bool readDictionary(const pugi::xml_node& node, unsigned depth, PlistValue* out);
  bool readArray(const pugi::xml_node& node, unsigned depth, PlistValue* out);

  const PlistLimits& limits_;
  TNErrorRef* error_;
  TreeBuilder builder_;
  const bool exact_;
  bool needsExact_ = false;
  // Counts value elements against limits_.maxObjects. Dictionary keys are not counted, because
  // readDictionary() takes them through text() and not read().
  size_t objects_ = 0;
  // Backs the view text() hands out whenever references were resolved or runs were joined. Being
  // reused by later calls, it is what limits the life of that view.
  std::string scratch_;
  // The values of the open arrays and the pairs of the open dictionaries, innermost last.
  std::vector<PlistValue> stack_;
};

// No child gives empty text, and a single run is returned straight from the parsed document.
// Anything mixed is put off to the exact form, where the runs are joined in scratch_. Whichever
// way the text was gathered, it passes the character check at the end.
bool XMLReader::text(const pugi::xml_node& node, std::string_view* out) {
  pugi::xml_node child = node.first_child();
  std::string problem;
  if (!child) {
    *out = {};
  } else if (!child.next_sibling() &&
             (child.type() == pugi::node_pcdata || (exact_ && child.type() == pugi::node_cdata))) {
    // One run of text, the usual case: used where it stands unless it holds references.
    std::string_view raw(child.value());
    // References are resolved in ordinary text only; inside CDATA an "&" stands for itself.
    if (child.type() == pugi::node_pcdata && raw.find('&') != std::string_view::npos) {
      scratch_.clear();
      if (!appendResolved(raw, node.name(), &scratch_, &problem)) return fail(problem);
      raw = scratch_;
    }
    *out = raw;
  } else if (!exact_) {
    // Text beside CDATA, a comment or an instruction may have lost a blank run.
    needsExact_ = true;
    // No error is set here: this failure only asks for a second reading, and that reading reports
    // whatever is really wrong.
    return false;
  } else {
    scratch_.clear();
    // The exact form leaves comments and instructions out of the tree, so "a<!-- x -->b" arrives
    // as two text nodes and is joined to "ab". A child that is not text is therefore refused.
    for (; child; child = child.next_sibling()) {
      if (!isTextNode(child))
        return fail(TNFormat("Unexpected <%s> inside <%s>", child.name(), node.name()));
      if (child.type() == pugi::node_cdata)
        scratch_.append(child.value());
      else if (!appendResolved(child.value(), node.name(), &scratch_, &problem))
        return fail(problem);
    }
    *out = scratch_;
  }
  // The check comes after resolving, so it covers raw text, CDATA and the characters that
  // references produced alike.
  uint32_t bad = 0;
  switch (checkXMLText(*out, &bad)) {
    case XMLTextCheck::Valid:
      return true;
    case XMLTextCheck::NotUTF8:
      return fail(TNFormat("<%s> holds text that is not UTF-8", node.name()));
    case XMLTextCheck::NotXML:
      return fail(TNFormat("<%s> holds U+%04X, a character XML does not allow", node.name(), bad));
  }
  return false;
}

// Gathers keys and values in turn on stack_ above base, then builds the dictionary once the number
// of pairs is known. Nested containers cut the stack back to their own base before returning, so
// this dictionary's pairs stay together. A failure leaves the stack as it is, because the whole
// reading is then given up.
bool XMLReader::readDictionary(const pugi::xml_node& node, unsigned depth, PlistValue* out) {
  const size_t base = stack_.size();
  pugi::xml_node child = node.first_child();
  auto nextElement = [&](pugi::xml_node n) {
    while (n && isSkipped(n)) n = n.next_sibling();
    return n;
  };
  for (child = nextElement(child); child; child = nextElement(child.next_sibling())) {
    if (child.type() != pugi::node_element) return fail("Unexpected text inside <dict>");
    if (strcmp(child.name(), "key") != 0)
      return fail(TNFormat("Expected <key> inside <dict>, found <%s>", child.name()));
    std::string_view key;
    if (!text(child, &key)) return false;
    pugi::xml_node valueNode = nextElement(child.next_sibling());
    if (!valueNode || valueNode.type() != pugi::node_element)
      return fail(TNFormat("Key \"%s\" has no value", std::string(key)));
    // The key must become a value before the element after it is read: its view may point into
    // scratch_, which reading that element can overwrite.
    PlistValue keyValue = builder_.string(key), value;
    // The result goes to a local and not to a place in stack_, since nested containers push onto
    // stack_ and may move its storage.
    if (!read(valueNode, depth + 1, &value)) return false;
    stack_.push_back(std::move(keyValue));
    stack_.push_back(std::move(value));
    // Moves the loop past the value, so that the next round starts looking for a key behind it.
    child = valueNode;
  }
  // Counts repeated keys as well, so it is an upper bound on the size of the dictionary.
  const size_t pairs = (stack_.size() - base) / 2;
  TreeBuilder::DictionaryDraft draft;
  builder_.beginDictionary(&draft, pairs);
  for (size_t i = base; i < stack_.size(); i += 2) {
    // The cast picks the const string() accessor; the other one would make the value's own copy of
    // the node just to read it. The hash is taken before the key is moved away on the next line.
    uint32_t hash = keyHash(*static_cast<const PlistValue&>(stack_[i]).string());
    builder_.add(&draft, std::move(stack_[i]), std::move(stack_[i + 1]), hash);
  }
  stack_.resize(base);
  *out = builder_.finishDictionary(&draft);
  return true;
}

bool XMLReader::readArray(const pugi::xml_node& node, unsigned depth, PlistValue* out) {
  const size_t base = stack_.size();
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (isSkipped(child)) continue;
    if (child.type() != pugi::node_element) return fail("Unexpected text inside <array>");
    PlistValue value;
    if (!read(child, depth + 1, &value)) return false;
    stack_.push_back(std::move(value));
  }
  // The array is made only after its elements are read, so it can be reserved at its exact size.
  // Arena storage is not given back by deallocate(), so growing the array step by step would leave
  // every outgrown block behind in the tree.
  PlistArray* array = builder_.newArray(out);
  array->reserve(stack_.size() - base);
  for (size_t i = base; i < stack_.size(); ++i) array->push_back(std::move(stack_[i]));
  // Drops the moved-from entries and leaves those of the enclosing containers, which lie below
  // base.
  stack_.resize(base);
  return true;
}

// The value elements, told apart by name.
enum class Element { Dictionary, Array, String, True, False, Integer, Real, Date, Data, Unknown };

// Matching is exact and case-sensitive, so <Dict> is Unknown.
Element elementNamed(const char* name) {
  struct Known {
    const char* name;
    Element element;
  };
  static constexpr Known kKnown[] = {
      {"dict", Element::Dictionary}, {"array", Element::Array}, {"string", Element::String},
      {"true", Element::True},       {"false", Element::False}, {"integer", Element::Integer},
      {"real", Element::Real},       {"date", Element::Date},   {"data", Element::Data}};
  for (const Known& k : kKnown)
    if (k.name[0] == name[0] && !strcmp(k.name, name)) return k.element;
  return Element::Unknown;
}

bool XMLReader::read(const pugi::xml_node& node, unsigned depth, PlistValue* out) {
  // Checked before going deeper, which bounds the recursion through readDictionary() and
  // readArray(). The root has depth 0, so a limit of 3 admits depths 0, 1 and 2.
  if (depth >= limits_.maxDepth) return fail("Property list nests too deeply");
  if (++objects_ > limits_.maxObjects) return fail("Property list has too many objects");
  const char* name = node.name();
  const Element element = elementNamed(name);
  // Containers have to branch off before text() is called, because text() does not accept child
  // elements.
  if (element == Element::Dictionary) return readDictionary(node, depth, out);
  if (element == Element::Array) return readArray(node, depth, out);

  std::string_view body;
  if (!text(node, &body)) return false;
  switch (element) {
    case Element::String:
      *out = builder_.string(body);
      return true;
    case Element::True:
    case Element::False:
      // Blanks and comments inside <true> or <false> are accepted, other text is not.
      if (!trimmed(body).empty()) return fail(TNFormat("<%s> must be empty", name));
      *out = PlistValue(element == Element::True);
      return true;
    case Element::Integer: {
      PlistInteger i;
      if (!parseInteger(trimmed(body), &i)) return fail(TNFormat("Bad <integer> \"%s\"", std::string(body)));
      *out = PlistValue(i);
      return true;
    }
    case Element::Real: {
      double d;
      if (!parseReal(trimmed(body), &d)) return fail(TNFormat("Bad <real> \"%s\"", std::string(body)));
      *out = PlistValue(d);
      return true;
    }
    case Element::Date: {
      PlistDate date;
      if (!parseDate(trimmed(body), &date)) return fail(TNFormat("Bad <date> \"%s\"", std::string(body)));
      *out = PlistValue(date);
      return true;
    }
    case Element::Data:
      // The body is passed untrimmed because the decoder skips white space itself. Bytes decoded
      // before an error stay in *out, which the failing callers discard.
      if (!decodeBase64(body, builder_.newData(out))) return fail("Bad base64 in <data>");
      return true;
    default:
      // Reached only by unknown elements without child elements; one that has them is already
      // refused by text().
      return fail(TNFormat("Unknown element <%s>", name));
  }
}

// ---- writer ----

class XMLWriter {
 public:
  // Output is appended to *out as it is made, so a failed write leaves a partial document there.
  // PlistEncodeXML() passes a buffer of its own for that reason.
  XMLWriter(PlistData* out, TNErrorRef* error) : out_(out), error_(error) {}
  bool write(const PlistValue& v, unsigned level);

 private:
  void put(std::string_view s) { out_->insert(out_->end(), s.begin(), s.end()); }
  void indent(unsigned level) { out_->insert(out_->end(), level, '\t'); }
  bool escaped(std::string_view s);
  void line(unsigned level, std::string_view s) {
    indent(level);
    put(s);
    out_->push_back('\n');
  }
  // Pass escape as false only for content that cannot hold markup characters, such as the numbers
  // and dates written here.
  bool element(unsigned level, const char* tag, std::string_view content, bool escape);
  void data(const PlistData& d, unsigned level);
  bool date(const PlistDate& d, unsigned level);

  PlistData* out_;
  TNErrorRef* error_;
};

// The whole string is checked before any of it is written, so a refused string adds nothing
// itself, though its opening tag is already out.
bool XMLWriter::escaped(std::string_view s) {
  uint32_t bad = 0;
  switch (checkXMLText(s, &bad)) {
    case XMLTextCheck::Valid:
      break;
    case XMLTextCheck::NotUTF8:
      return failUnencodable(error_, "String is not valid UTF-8");
    case XMLTextCheck::NotXML:
      // Not even as a reference: XML has no form for these, and readers refuse them.
      if (bad == 0) return failUnencodable(error_, "String holds a NUL character, which XML cannot carry");
      return failUnencodable(error_, TNFormat("String holds U+%04X, which XML cannot carry", bad));
  }
  // Going byte by byte is enough for UTF-8: every byte of a multi-byte character is 0x80 or above
  // and cannot match these cases.
  for (char c : s) {
    switch (c) {
      case '&': put("&amp;"); break;
      case '<': put("&lt;"); break;
      // XML does not allow "]]>" in ordinary text, and escaping each ">" rules it out.
      case '>': put("&gt;"); break;
      // A raw CR would be folded into LF by any XML reader.
      case '\r': put("&#13;"); break;
      default: out_->push_back(static_cast<uint8_t>(c));
    }
  }
  return true;
}

bool XMLWriter::element(unsigned level, const char* tag, std::string_view content, bool escape) {
  indent(level);
  put("<");
  put(tag);
  put(">");
  if (escape) {
    if (!escaped(content)) return false;
  } else {
    put(content);
  }
  put("</");
  put(tag);
  put(">\n");
  return true;
}

// Base64 lines as wide as the indentation leaves room for, at the tag's own
// indentation, as other tools lay them out.
void XMLWriter::data(const PlistData& d, unsigned level) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  line(level, "<data>");
  // Level 0 gives 76 characters, level 2 gives 60, and from level 8 on the minimum of 16 holds.
  // The comparison comes first because the unsigned subtraction would wrap at level 10, where 8 *
  // level is 80.
  const size_t lineChars = std::max<size_t>(16, 76 > 8 * level ? 76 - 8 * level : 0);
  // Always a multiple of 3, so padding can appear only on the last line. 76 characters carry 57
  // bytes.
  const size_t bytesPerLine = lineChars / 4 * 3;
  for (size_t start = 0; start < d.size(); start += bytesPerLine) {
    indent(level);
    size_t end = std::min(d.size(), start + bytesPerLine);
    for (size_t i = start; i < end; i += 3) {
      // Packs up to three bytes into 24 bits, with zeros for missing ones, and cuts them into four
      // sextets. The bytes 0x4D 0x61 make 0x4D6100, whose sextets 19, 22 and 4 are "TWE"; the
      // absent third byte becomes "=".
      uint32_t n = static_cast<uint32_t>(d[i]) << 16;
      if (i + 1 < end) n |= static_cast<uint32_t>(d[i + 1]) << 8;
      if (i + 2 < end) n |= d[i + 2];
      out_->push_back(static_cast<uint8_t>(kAlphabet[(n >> 18) & 63]));
      out_->push_back(static_cast<uint8_t>(kAlphabet[(n >> 12) & 63]));
      out_->push_back(i + 1 < end ? static_cast<uint8_t>(kAlphabet[(n >> 6) & 63]) : '=');
      out_->push_back(i + 2 < end ? static_cast<uint8_t>(kAlphabet[n & 63]) : '=');
    }
    out_->push_back('\n');
  }
  line(level, "</data>");
}

bool XMLWriter::date(const PlistDate& d, unsigned level) {
  // The text form has whole seconds, so a fraction is dropped towards the past. The finiteness
  // test that follows is needed because NaN would pass both range comparisons.
  double unix = std::floor(d.unixTime());
  // Four-digit years are all the text form carries.
  if (!std::isfinite(unix) || unix < -62167219200.0 || unix > 253402300799.0)
    return failUnencodable(error_, "Date is outside the years 0000 to 9999");
  int64_t t = static_cast<int64_t>(unix);
  // Rounds the day down for times before 1970, where plain division would round towards zero. For
  // t = -1 this gives day -1, and the next line gives 86399 seconds, that is 23:59:59.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, &year, &month, &day);
  std::string text = TNFormat("%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                              month, day, static_cast<long long>(secs / 3600),
                              static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return element(level, "date", text, false);
}

std::string realText(double d) {
  // Gives every NaN one spelling; to_chars may add a sign or a payload.
  if (std::isnan(d)) return "nan";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 0.1 stays "0.1" and a round trip loses nothing.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? end : buf);
}

bool XMLWriter::write(const PlistValue& v, unsigned level) {
  switch (v.type()) {
    case PlistValue::Type::Null:
      // A null anywhere in the tree fails the whole encoding; it is not skipped.
      return failUnencodable(error_, "Property lists cannot hold a null value");
    case PlistValue::Type::Boolean:
      line(level, v.boolValue() ? "<true/>" : "<false/>");
      return true;
    case PlistValue::Type::Integer: {
      const PlistInteger* i = v.integer();
      // The flag decides how the same bits print: 2^63 is "9223372036854775808" with it and
      // "-9223372036854775808" without.
      return element(level, "integer",
                     i->isBigUnsigned ? std::to_string(i->unsignedValue())
                                      : std::to_string(i->signedValue()),
                     false);
    }
    case PlistValue::Type::Real:
      return element(level, "real", realText(v.doubleValue()), false);
    case PlistValue::Type::String:
      return element(level, "string", *v.string(), true);
    case PlistValue::Type::Data:
      data(*v.data(), level);
      return true;
    case PlistValue::Type::Date:
      return date(*v.date(), level);
    case PlistValue::Type::Array: {
      const PlistArray& a = *v.array();
      if (a.empty()) {
        line(level, "<array/>");
        return true;
      }
      line(level, "<array>");
      for (const PlistValue& item : a)
        if (!write(item, level + 1)) return false;
      line(level, "</array>");
      return true;
    }
    case PlistValue::Type::Dictionary: {
      const PlistDictionary& d = *v.dictionary();
      if (d.empty()) {
        line(level, "<dict/>");
        return true;
      }
      line(level, "<dict>");
      // Pairs come out in insertion order, which isIdenticalTo() relies on after a round trip.
      for (const auto& [key, value] : d) {
        if (!element(level + 1, "key", key, true)) return false;
        if (!write(value, level + 1)) return false;
      }
      line(level, "</dict>");
      return true;
    }
  }
  return failUnencodable(error_, "Unknown value type");
}

// Whether `parent` holds exactly one element and, blank text aside, nothing else.
enum class Sole { None, One, Several };
Sole soleElement(const pugi::xml_node& parent, pugi::xml_node* out) {
  // The result is kept apart from *out until the loop is over, because decodeXMLAs() passes the
  // same node as parent and out. *out is set only for Sole::One.
  pugi::xml_node found;
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (isSkipped(n) || n.type() == pugi::node_doctype) continue;
    // Text that is not blank also counts as Several, so <plist> with stray words beside its value
    // is refused.
    if (n.type() != pugi::node_element || found) return Sole::Several;
    found = n;
  }
  if (!found) return Sole::None;
  *out = found;
  return Sole::One;
}

}  // namespace

namespace {

// Why a document without an element is refused: nothing but blanks and
// markup, or bytes that are no XML at all.
std::string emptyDocumentReason(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  static const uint8_t kBOMs[][3] = {{0xEF, 0xBB, 0xBF}, {0xFF, 0xFE, 0}, {0xFE, 0xFF, 0}};
  for (const auto& bom : kBOMs) {
    // A zero third byte in the table marks a two-byte mark. The loop after this one also skips
    // zero bytes, so that UTF-16 text, whose "<" may be stored as 00 3C, is still recognised as
    // markup.
    size_t n = bom[2] ? 3 : 2;
    if (length >= n && memcmp(bytes, bom, n) == 0) {
      i = n;
      break;
    }
  }
  while (i < length && (bytes[i] == 0 || isXMLSpace(static_cast<char>(bytes[i])))) ++i;
  // The length test must come first, since bytes[i] lies past the end when the input is empty or
  // all blank.
  if (i == length || bytes[i] == '<') return "XML property list is empty";
  return "Data is neither an XML nor a binary property list";
}

}  // namespace

namespace {

// One reading of the document in one parse form; false with *error set, or
// with *retry set when the fast form cannot give the exact value.
bool decodeXMLAs(const uint8_t* bytes, size_t length, const PlistLimits& limits, bool exact,
                 TNErrorRef* error, PlistValue* out, bool* retry) {
  // The views that text() returns may point into this document, so it has to outlive the reader
  // below.
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(bytes, length, exact ? kExactOptions : kFastOptions, pugi::encoding_auto);
  // Tested ahead of the general failure, which this status would also trigger with a less helpful
  // message.
  if (parsed.status == pugi::status_no_document_element) return failCorrupt(error, emptyDocumentReason(bytes, length));
  if (!parsed) {
    return failCorrupt(error, TNFormat("Malformed XML property list at offset %lld: %s",
                                       static_cast<long long>(parsed.offset), parsed.description()));
  }
  // Both parse forms keep the DOCTYPE node for this search. It is a plain text search, so even a
  // mention of "<!ENTITY" in a comment within the DOCTYPE gets the document refused.
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    // Entities are never expanded; a document that relies on them has no faithful value.
    if (n.type() == pugi::node_doctype && strstr(n.value(), "<!ENTITY"))
      return failCorrupt(error, "XML property list's DOCTYPE declares entities, which are not supported");
  }
  pugi::xml_node root;
  switch (soleElement(doc, &root)) {
    case Sole::None: return failCorrupt(error, "XML property list is empty");
    case Sole::Several: return failCorrupt(error, "XML property list must have exactly one root element");
    case Sole::One: break;
  }
  // The wrapper is optional: a document whose root is directly a value element, such as <dict>, is
  // read as well.
  if (!strcmp(root.name(), "plist")) {
    switch (soleElement(root, &root)) {
      case Sole::None: return failCorrupt(error, "<plist> holds no value");
      case Sole::Several: return failCorrupt(error, "<plist> must hold exactly one value");
      case Sole::One: break;
    }
  }
  XMLReader reader(limits, error, length, exact);
  PlistValue value;
  if (!reader.read(root, 0, &value)) {
    *retry = reader.needsExactForm();
    return false;
  }
  *out = reader.finish(std::move(value));
  return true;
}

}  // namespace

// Reads in the fast form first and a second time only when that reading asks for it. The exact
// form never asks again, so there are at most two parses, and each starts with fresh object
// counts.
std::optional<PlistValue> PlistDecodeXML(const uint8_t* bytes, size_t length, TNErrorRef* error,
                                         const PlistLimits& limits) {
  if (length > limits.maxInputBytes) {
    failCorrupt(error, TNFormat("Property list of %zu bytes is larger than the limit", length));
    return std::nullopt;
  }
  PlistValue value;
  bool retry = false;
  if (decodeXMLAs(bytes, length, limits, false, error, &value, &retry)) return value;
  if (retry && decodeXMLAs(bytes, length, limits, true, error, &value, &retry)) return value;
  return std::nullopt;
}

bool PlistEncodeXML(const PlistValue& value, PlistData* out, TNErrorRef* error) {
  static constexpr std::string_view kHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  static constexpr std::string_view kTail = "</plist>\n";
  // The document is built in a local buffer and moved to *out at the very end, so a failure leaves
  // the caller's data untouched.
  PlistData bytes(kHead.begin(), kHead.end());
  XMLWriter writer(&bytes, error);
  if (!writer.write(value, 0)) return false;
  bytes.insert(bytes.end(), kTail.begin(), kTail.end());
  *out = std::move(bytes);
  return true;
}
