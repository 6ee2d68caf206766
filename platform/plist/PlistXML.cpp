// XML property lists: read with pugixml, written by our own writer.
//
// pugixml never expands entities beyond the five predefined ones and character
// references, and a DOCTYPE (with or without an internal subset) is skipped
// unread, so hostile documents cannot grow through entity definitions.
#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/foundation/Format.h"
#include "platform/plist/PlistCodecSupport.h"
#include "platform/plist/PlistSerialization.h"

using namespace plist_detail;

namespace {

// Character data kept whole, whitespace-only runs included (an all-blank
// <string> is a value); no comments, processing instructions or DOCTYPE nodes.
constexpr unsigned kParseOptions =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isXMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXMLSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isTextNode(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

bool isBlankText(const pugi::xml_node& n) {
  return isTextNode(n) && trimmed(n.value()).empty();
}

// Signed 64-bit or, above INT64_MAX, unsigned 64-bit; decimal or 0x-hex.
bool parseInteger(std::string_view s, PlistInteger* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = PlistInteger{0 - magnitude, false};
    return true;
  }
  *out = PlistInteger{magnitude, magnitude > static_cast<uint64_t>(INT64_MAX)};
  return true;
}

bool parseReal(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z", the forms other tools write and accept.
bool parseDate(std::string_view s, PlistDate* out) {
  auto digits = [&](size_t at, size_t n, unsigned* v) {
    if (s.size() < at + n) return false;
    *v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      *v = *v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned year, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, &year)) return false;
  size_t at = 4;
  struct Field { char sep; unsigned* v; };
  const Field fields[] = {{'-', &month}, {'-', &day}, {'T', &hour}, {':', &minute}, {':', &second}};
  for (const Field& f : fields) {
    if (at >= s.size() || s[at] != f.sep) break;
    if (!digits(at + 1, 2, f.v)) return false;
    at += 3;
  }
  if (at + 1 != s.size() || s[at] != 'Z') return false;
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  int64_t days = daysFromCivil(year, month, day);
  double unix = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
  *out = PlistDate{unix - PlistDate::kUnixOffset};
  return true;
}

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
  out->reserve(s.size() / 4 * 3);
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
      acc &= (1u << bits) - 1;
    }
  }
  // A lone trailing sextet cannot carry a byte.
  return bits != 6;
}

class XMLReader {
 public:
  XMLReader(const PlistLimits& limits, TNErrorRef* error) : limits_(limits), error_(error) {}

  bool read(const pugi::xml_node& node, unsigned depth, PlistValue* out);

 private:
  bool fail(const std::string& message) { return failCorrupt(error_, message); }
  bool text(const pugi::xml_node& node, std::string* out);
  bool readDictionary(const pugi::xml_node& node, unsigned depth, PlistValue* out);
  bool readArray(const pugi::xml_node& node, unsigned depth, PlistValue* out);

  const PlistLimits& limits_;
  TNErrorRef* error_;
  size_t objects_ = 0;
};

// The element's character data; an element inside it is an error.
bool XMLReader::text(const pugi::xml_node& node, std::string* out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (!isTextNode(child))
      return fail(TNFormat("Unexpected <%s> inside <%s>", child.name(), node.name()));
    out->append(child.value());
  }
  if (!isValidUTF8(*out)) return fail(TNFormat("<%s> holds text that is not UTF-8", node.name()));
  return true;
}

bool XMLReader::readDictionary(const pugi::xml_node& node, unsigned depth, PlistValue* out) {
  PlistDictionary dict;
  pugi::xml_node child = node.first_child();
  auto nextElement = [&](pugi::xml_node n) {
    while (n && isBlankText(n)) n = n.next_sibling();
    return n;
  };
  for (child = nextElement(child); child; child = nextElement(child.next_sibling())) {
    if (child.type() != pugi::node_element) return fail("Unexpected text inside <dict>");
    if (strcmp(child.name(), "key") != 0)
      return fail(TNFormat("Expected <key> inside <dict>, found <%s>", child.name()));
    std::string key;
    if (!text(child, &key)) return false;
    pugi::xml_node valueNode = nextElement(child.next_sibling());
    if (!valueNode || valueNode.type() != pugi::node_element)
      return fail(TNFormat("Key \"%s\" has no value", key));
    PlistValue value;
    if (!read(valueNode, depth + 1, &value)) return false;
    dict.set(std::move(key), std::move(value));
    child = valueNode;
  }
  *out = PlistValue(std::move(dict));
  return true;
}

bool XMLReader::readArray(const pugi::xml_node& node, unsigned depth, PlistValue* out) {
  PlistArray array;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (isBlankText(child)) continue;
    if (child.type() != pugi::node_element) return fail("Unexpected text inside <array>");
    array.emplace_back();
    if (!read(child, depth + 1, &array.back())) return false;
  }
  *out = PlistValue(std::move(array));
  return true;
}

bool XMLReader::read(const pugi::xml_node& node, unsigned depth, PlistValue* out) {
  if (depth >= limits_.maxDepth) return fail("Property list nests too deeply");
  if (++objects_ > limits_.maxObjects) return fail("Property list has too many objects");
  const char* name = node.name();
  if (!strcmp(name, "dict")) return readDictionary(node, depth, out);
  if (!strcmp(name, "array")) return readArray(node, depth, out);

  std::string body;
  if (!text(node, &body)) return false;
  if (!strcmp(name, "string")) {
    *out = PlistValue(std::move(body));
    return true;
  }
  if (!strcmp(name, "true") || !strcmp(name, "false")) {
    if (!trimmed(body).empty()) return fail(TNFormat("<%s> must be empty", name));
    *out = PlistValue(name[0] == 't');
    return true;
  }
  if (!strcmp(name, "integer")) {
    PlistInteger i;
    if (!parseInteger(trimmed(body), &i)) return fail(TNFormat("Bad <integer> \"%s\"", body));
    *out = PlistValue(i);
    return true;
  }
  if (!strcmp(name, "real")) {
    double d;
    if (!parseReal(trimmed(body), &d)) return fail(TNFormat("Bad <real> \"%s\"", body));
    *out = PlistValue(d);
    return true;
  }
  if (!strcmp(name, "date")) {
    PlistDate date;
    if (!parseDate(trimmed(body), &date)) return fail(TNFormat("Bad <date> \"%s\"", body));
    *out = PlistValue(date);
    return true;
  }
  if (!strcmp(name, "data")) {
    PlistData data;
    if (!decodeBase64(body, &data)) return fail("Bad base64 in <data>");
    *out = PlistValue(std::move(data));
    return true;
  }
  return fail(TNFormat("Unknown element <%s>", name));
}

// ---- writer ----

class XMLWriter {
 public:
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
  bool element(unsigned level, const char* tag, std::string_view content, bool escape);
  void data(const PlistData& d, unsigned level);
  bool date(const PlistDate& d, unsigned level);

  PlistData* out_;
  TNErrorRef* error_;
};

bool XMLWriter::escaped(std::string_view s) {
  if (!isValidUTF8(s)) return failUnencodable(error_, "String is not valid UTF-8");
  // No form of XML text carries NUL; a reference to it would read back cut short.
  if (s.find('\0') != std::string_view::npos)
    return failUnencodable(error_, "String holds a NUL character, which XML cannot carry");
  for (char c : s) {
    switch (c) {
      case '&': put("&amp;"); break;
      case '<': put("&lt;"); break;
      case '>': put("&gt;"); break;
      case '\t':
      case '\n': out_->push_back(static_cast<uint8_t>(c)); break;
      default:
        // A raw CR would be folded into LF by any XML reader; other control
        // characters are written as references so the text stays visible.
        if (static_cast<unsigned char>(c) < 0x20) {
          put(TNFormat("&#%d;", static_cast<int>(c)));
        } else {
          out_->push_back(static_cast<uint8_t>(c));
        }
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
  const size_t lineChars = std::max<size_t>(16, 76 > 8 * level ? 76 - 8 * level : 0);
  const size_t bytesPerLine = lineChars / 4 * 3;
  for (size_t start = 0; start < d.size(); start += bytesPerLine) {
    indent(level);
    size_t end = std::min(d.size(), start + bytesPerLine);
    for (size_t i = start; i < end; i += 3) {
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
  double unix = std::floor(d.unixTime());
  // Four-digit years are all the text form carries.
  if (!std::isfinite(unix) || unix < -62167219200.0 || unix > 253402300799.0)
    return failUnencodable(error_, "Date is outside the years 0000 to 9999");
  int64_t t = static_cast<int64_t>(unix);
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
  if (std::isnan(d)) return "nan";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? end : buf);
}

bool XMLWriter::write(const PlistValue& v, unsigned level) {
  switch (v.type()) {
    case PlistValue::Type::Null:
      return failUnencodable(error_, "Property lists cannot hold a null value");
    case PlistValue::Type::Boolean:
      line(level, v.boolValue() ? "<true/>" : "<false/>");
      return true;
    case PlistValue::Type::Integer: {
      const PlistInteger* i = v.integer();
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
  pugi::xml_node found;
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (isBlankText(n)) continue;
    if (n.type() != pugi::node_element || found) return Sole::Several;
    found = n;
  }
  if (!found) return Sole::None;
  *out = found;
  return Sole::One;
}

}  // namespace

std::optional<PlistValue> PlistDecodeXML(const uint8_t* bytes, size_t length, TNErrorRef* error,
                                         const PlistLimits& limits) {
  if (length > limits.maxInputBytes) {
    failCorrupt(error, TNFormat("Property list of %zu bytes is larger than the limit", length));
    return std::nullopt;
  }
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(bytes, length, kParseOptions, pugi::encoding_auto);
  if (parsed.status == pugi::status_no_document_element) {
    failCorrupt(error, "XML property list is empty");
    return std::nullopt;
  }
  if (!parsed) {
    failCorrupt(error, TNFormat("Malformed XML property list at offset %lld: %s",
                                static_cast<long long>(parsed.offset), parsed.description()));
    return std::nullopt;
  }
  pugi::xml_node root;
  switch (soleElement(doc, &root)) {
    case Sole::None:
      failCorrupt(error, "XML property list is empty");
      return std::nullopt;
    case Sole::Several:
      failCorrupt(error, "XML property list must have exactly one root element");
      return std::nullopt;
    case Sole::One:
      break;
  }
  if (!strcmp(root.name(), "plist")) {
    switch (soleElement(root, &root)) {
      case Sole::None:
        failCorrupt(error, "<plist> holds no value");
        return std::nullopt;
      case Sole::Several:
        failCorrupt(error, "<plist> must hold exactly one value");
        return std::nullopt;
      case Sole::One:
        break;
    }
  }
  XMLReader reader(limits, error);
  PlistValue value;
  if (!reader.read(root, 0, &value)) return std::nullopt;
  return value;
}

bool PlistEncodeXML(const PlistValue& value, PlistData* out, TNErrorRef* error) {
  static constexpr std::string_view kHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  static constexpr std::string_view kTail = "</plist>\n";
  PlistData bytes(kHead.begin(), kHead.end());
  XMLWriter writer(&bytes, error);
  if (!writer.write(value, 0)) return false;
  bytes.insert(bytes.end(), kTail.begin(), kTail.end());
  *out = std::move(bytes);
  return true;
}
