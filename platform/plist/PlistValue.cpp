// The property-list value type: lookups, equality and the "%@" description.
#include "platform/plist/PlistValue.h"

#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kIndexThreshold = 16;
}

PlistDate PlistDate::now() {
  using namespace std::chrono;
  double unix = duration<double>(system_clock::now().time_since_epoch()).count();
  return PlistDate{unix - kUnixOffset};
}

PlistDictionary::PlistDictionary(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

const PlistValue* PlistDictionary::find(std::string_view key) const {
  return const_cast<PlistDictionary*>(this)->find(key);
}

PlistValue* PlistDictionary::find(std::string_view key) {
  if (!index_.empty()) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void PlistDictionary::set(std::string key, PlistValue value) {
  if (PlistValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty())
    index_.emplace(entries_.back().first, entries_.size() - 1);
  else if (entries_.size() > kIndexThreshold)
    reindex();
}

bool PlistDictionary::remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      if (!index_.empty()) reindex();
      return true;
    }
  }
  return false;
}

void PlistDictionary::clear() {
  entries_.clear();
  index_.clear();
}

void PlistDictionary::reindex() {
  index_.clear();
  if (entries_.size() <= kIndexThreshold) return;
  index_.reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

const std::string* PlistDictionary::string(std::string_view key) const {
  const PlistValue* v = find(key);
  return v ? v->string() : nullptr;
}
const PlistDictionary* PlistDictionary::dictionary(std::string_view key) const {
  const PlistValue* v = find(key);
  return v ? v->dictionary() : nullptr;
}
const PlistArray* PlistDictionary::array(std::string_view key) const {
  const PlistValue* v = find(key);
  return v ? v->array() : nullptr;
}
const PlistData* PlistDictionary::data(std::string_view key) const {
  const PlistValue* v = find(key);
  return v ? v->data() : nullptr;
}

std::vector<std::string> PlistDictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

bool PlistDictionary::operator==(const PlistDictionary& other) const {
  if (size() != other.size()) return false;
  for (const auto& e : entries_) {
    const PlistValue* o = other.find(e.first);
    if (!o || !(*o == e.second)) return false;
  }
  return true;
}

const char* PlistValue::typeName(Type type) {
  switch (type) {
    case Type::Null: return "null";
    case Type::Boolean: return "boolean";
    case Type::Integer: return "integer";
    case Type::Real: return "real";
    case Type::String: return "string";
    case Type::Data: return "data";
    case Type::Date: return "date";
    case Type::Array: return "array";
    case Type::Dictionary: return "dictionary";
  }
  return "unknown";
}

bool PlistValue::boolValue(bool fallback) const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  if (auto* i = std::get_if<PlistInteger>(&v_)) return i->bits != 0;
  if (auto* d = std::get_if<double>(&v_)) return *d != 0;
  return fallback;
}

int64_t PlistValue::int64Value(int64_t fallback) const {
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (auto* i = std::get_if<PlistInteger>(&v_)) return i->signedValue();
  if (auto* d = std::get_if<double>(&v_)) {
    if (std::isnan(*d)) return 0;
    if (*d >= 9.2233720368547758e18) return INT64_MAX;
    if (*d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  return fallback;
}

uint64_t PlistValue::uint64Value(uint64_t fallback) const {
  if (auto* i = std::get_if<PlistInteger>(&v_)) return i->unsignedValue();
  if (auto* d = std::get_if<double>(&v_)) {
    if (std::isnan(*d) || *d <= 0) return 0;
    if (*d >= 1.8446744073709552e19) return UINT64_MAX;
    return static_cast<uint64_t>(*d);
  }
  if (isBoolean()) return boolValue() ? 1 : 0;
  return fallback;
}

double PlistValue::doubleValue(double fallback) const {
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (auto* i = std::get_if<PlistInteger>(&v_))
    return i->isBigUnsigned ? static_cast<double>(i->bits) : static_cast<double>(i->signedValue());
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return fallback;
}

namespace {

// A number as sign and magnitude or as a double, for exact comparison.
struct NumberView {
  bool isReal = false;
  double real = 0;
  bool negative = false;
  uint64_t magnitude = 0;
};

NumberView numberView(const PlistValue& v) {
  NumberView n;
  if (v.isReal()) {
    n.isReal = true;
    n.real = v.doubleValue();
  } else if (v.isBoolean()) {
    n.magnitude = v.boolValue() ? 1 : 0;
  } else if (const PlistInteger* i = v.integer()) {
    if (!i->isAboveInt64Max() && i->signedValue() < 0) {
      n.negative = true;
      n.magnitude = 0 - i->bits;
    } else {
      n.magnitude = i->bits;
    }
  }
  return n;
}

bool realEqualsInteger(double d, const NumberView& i) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if ((d < 0) != i.negative) return d == 0 && i.magnitude == 0;
  double m = std::fabs(d);
  if (m >= 18446744073709551616.0) return false;  // 2^64
  return static_cast<uint64_t>(m) == i.magnitude;
}

bool numbersEqual(const PlistValue& a, const PlistValue& b) {
  NumberView x = numberView(a), y = numberView(b);
  if (x.isReal && y.isReal) return x.real == y.real || (std::isnan(x.real) && std::isnan(y.real));
  if (x.isReal) return realEqualsInteger(x.real, y);
  if (y.isReal) return realEqualsInteger(y.real, x);
  return x.negative == y.negative && x.magnitude == y.magnitude;
}

}  // namespace

bool PlistValue::operator==(const PlistValue& other) const {
  // Numbers compare by value across integer, real and boolean, as platform numbers do.
  if (isNumber() && other.isNumber()) return numbersEqual(*this, other);
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::Array: {
      const PlistArray& a = *array();
      const PlistArray& b = *other.array();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
      return true;
    }
    case Type::Date: {
      double x = date()->seconds, y = other.date()->seconds;
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    default:
      return v_ == other.v_;
  }
}

bool PlistValue::isIdenticalTo(const PlistValue& other) const {
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::Integer:
    case Type::Real:
    case Type::Date:
      return *this == other;
    case Type::Array: {
      const PlistArray& a = *array();
      const PlistArray& b = *other.array();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].isIdenticalTo(b[i])) return false;
      return true;
    }
    case Type::Dictionary: {
      const auto& a = dictionary()->entries();
      const auto& b = other.dictionary()->entries();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first || !a[i].second.isIdenticalTo(b[i].second)) return false;
      return true;
    }
    default:
      return v_ == other.v_;
  }
}

namespace {

// Old-style description: strings that are plain identifiers print bare,
// others quoted with escapes.
bool isBareWord(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c == ':' || c == '-'))
      return false;
  }
  return true;
}

std::string quoted(const std::string& s) {
  if (isBareWord(s)) return s;
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string realText(double d) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest form that reads back to the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char tmp[64];
    snprintf(tmp, sizeof tmp, "%.*g", prec, d);
    if (strtod(tmp, nullptr) == d) return tmp;
  }
  return buf;
}

std::string dateText(const PlistDate& date) {
  double unix = date.unixTime();
  time_t t = static_cast<time_t>(std::floor(unix));
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

void describe(const PlistValue& v, int indent, bool nested, std::string& out) {
  const std::string pad(static_cast<size_t>(indent) * 4, ' ');
  const std::string innerPad(static_cast<size_t>(indent + 1) * 4, ' ');
  switch (v.type()) {
    case PlistValue::Type::Null: out += "(null)"; break;
    case PlistValue::Type::Boolean: out += v.boolValue() ? "1" : "0"; break;
    case PlistValue::Type::Integer: {
      const PlistInteger* i = v.integer();
      out += i->isBigUnsigned ? std::to_string(i->unsignedValue()) : std::to_string(i->signedValue());
      break;
    }
    case PlistValue::Type::Real: out += realText(v.doubleValue()); break;
    case PlistValue::Type::String: out += nested ? quoted(*v.string()) : *v.string(); break;
    case PlistValue::Type::Data: {
      static const char* hex = "0123456789abcdef";
      out += "{length = " + std::to_string(v.data()->size()) + ", bytes = 0x";
      const PlistData& d = *v.data();
      size_t shown = d.size() <= 24 ? d.size() : 8;
      for (size_t i = 0; i < shown; ++i) {
        if (i && i % 4 == 0) out += ' ';
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
      }
      if (shown < d.size()) {
        out += " ... ";
        for (size_t i = d.size() - 8; i < d.size(); ++i) {
          if (i != d.size() - 8 && i % 4 == 0) out += ' ';
          out += hex[d[i] >> 4];
          out += hex[d[i] & 15];
        }
      }
      out += "}";
      break;
    }
    case PlistValue::Type::Date: out += dateText(*v.date()); break;
    case PlistValue::Type::Array: {
      const PlistArray& a = *v.array();
      if (a.empty()) {
        out += "(\n" + pad + ")";
        break;
      }
      out += "(\n";
      for (size_t i = 0; i < a.size(); ++i) {
        out += innerPad;
        describe(a[i], indent + 1, true, out);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out += pad + ")";
      break;
    }
    case PlistValue::Type::Dictionary: {
      const PlistDictionary& d = *v.dictionary();
      out += "{\n";
      for (const auto& [key, value] : d) {
        out += innerPad + quoted(key) + " = ";
        describe(value, indent + 1, true, out);
        out += ";\n";
      }
      out += pad + "}";
      break;
    }
  }
}

}  // namespace

std::string PlistValue::description() const {
  std::string out;
  describe(*this, 0, false, out);
  return out;
}
