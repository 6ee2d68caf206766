// The JSON form of property-list values (see ClientJSON.h).
#include "tools/client/ClientJSON.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The shortest text that reads back as the same double; JSON has no NaN or infinity.
std::string jsonReal(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// {"$date": "YYYY-MM-DDTHH:MM:SSZ"}: UTC, whole seconds (rounded down), the
// years 0000 to 9999 as the XML form has them; null for any other date.
std::string jsonDate(const PlistDate& date) {
  std::string text = ClientUTCDateText(date.unixTime());
  return text.empty() ? "{\"$date\":null}" : "{\"$date\":\"" + text + "\"}";
}

// {"$data": "BASE64"}: standard alphabet, "=" padding, no line breaks.
std::string jsonData(const PlistData& data) {
  std::string out = "{\"$data\":\"";
  const size_t kChunk = 3 * 65536;  // a multiple of 3, so chunks join without padding between
  std::vector<unsigned char> encoded(4 * (kChunk / 3) + 1);
  for (size_t at = 0; at < data.size(); at += kChunk) {
    size_t n = std::min(kChunk, data.size() - at);
    int written = EVP_EncodeBlock(encoded.data(), data.data() + at, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(written));
  }
  return out + "\"}";
}

}  // namespace

std::string ClientUTCDateText(double unixTime) {
  double whole = std::floor(unixTime);
  struct tm tm {};
  time_t t = static_cast<time_t>(std::isfinite(whole) ? whole : 0);
  if (!std::isfinite(whole) || whole < -62167219200.0 || whole > 253402300799.0 || !gmtime_r(&t, &tm)) return "";
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void ClientAppendJSON(const PlistValue& value, std::string* out) {
  switch (value.type()) {
    case PlistValue::Type::Null: *out += "null"; break;
    case PlistValue::Type::Boolean: *out += value.boolValue() ? "true" : "false"; break;
    case PlistValue::Type::Integer: {
      const PlistInteger* i = value.integer();
      *out += i->isAboveInt64Max() ? std::to_string(i->unsignedValue()) : std::to_string(i->signedValue());
      break;
    }
    case PlistValue::Type::Real: *out += jsonReal(value.doubleValue()); break;
    case PlistValue::Type::String: *out += jsonString(*value.string()); break;
    case PlistValue::Type::Data: *out += jsonData(*value.data()); break;
    case PlistValue::Type::Date: *out += jsonDate(*value.date()); break;
    case PlistValue::Type::Array: {
      *out += '[';
      bool first = true;
      for (const PlistValue& v : *value.array()) {
        if (!first) *out += ',';
        first = false;
        ClientAppendJSON(v, out);
      }
      *out += ']';
      break;
    }
    case PlistValue::Type::Dictionary: {
      *out += '{';
      bool first = true;
      for (const auto& [key, v] : *value.dictionary()) {
        if (!first) *out += ',';
        first = false;
        *out += jsonString(!key.empty() && key[0] == '$' ? "$" + key : key);
        *out += ':';
        ClientAppendJSON(v, out);
      }
      *out += '}';
      break;
    }
  }
}
