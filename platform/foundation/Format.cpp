// printf-style formatting with "%@": each conversion is parsed here, its value
// cut to the width its length modifier names, and printed through snprintf.
#include "platform/foundation/Format.h"

#include <cstdio>
#include <cstring>

namespace {

std::string printfOne(const std::string& specifier, auto value) {
  char small[128];
  int n = snprintf(small, sizeof small, specifier.c_str(), value);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(big.data(), big.size(), specifier.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

int64_t asSigned(const TNFormatArg* a) {
  if (!a) return 0;
  if (auto* i = std::get_if<int64_t>(&a->v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&a->v)) return static_cast<int64_t>(*u);
  if (auto* d = std::get_if<double>(&a->v)) return static_cast<int64_t>(*d);
  if (auto* p = std::get_if<TNFormatArg::Pointer>(&a->v))
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p->p));
  return 0;
}

double asDouble(const TNFormatArg* a) {
  if (!a) return 0;
  if (auto* d = std::get_if<double>(&a->v)) return *d;
  if (auto* i = std::get_if<int64_t>(&a->v)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&a->v)) return static_cast<double>(*u);
  return 0;
}

std::string asText(const TNFormatArg* a) {
  if (!a) return "(null)";
  if (auto* c = std::get_if<TNFormatArg::CString>(&a->v)) return c->s ? c->s : "(null)";
  if (auto* o = std::get_if<TNFormatArg::Object>(&a->v)) return o->text;
  if (auto* i = std::get_if<int64_t>(&a->v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&a->v)) return std::to_string(*u);
  // A bare C number given to "%@" prints as the number object would.
  if (auto* d = std::get_if<double>(&a->v)) return PlistValue(*d).description();
  if (auto* p = std::get_if<TNFormatArg::Pointer>(&a->v)) return printfOne("%p", p->p);
  return "(null)";
}

// Bits of an integer conversion for its length modifier: none is int.
int integerBits(std::string_view length) {
  if (length == "hh") return 8;
  if (length == "h") return 16;
  if (length.empty()) return 32;
  return 64;  // l, ll, q, j, z, t, L
}

int64_t cutSigned(int64_t value, int bits) {
  switch (bits) {
    case 8: return static_cast<int8_t>(value);
    case 16: return static_cast<int16_t>(value);
    case 32: return static_cast<int32_t>(value);
    default: return value;
  }
}

uint64_t cutUnsigned(int64_t value, int bits) {
  uint64_t u = static_cast<uint64_t>(value);
  return bits == 64 ? u : u & ((uint64_t{1} << bits) - 1);
}

}  // namespace

std::string TNFormatV(const char* format, const std::vector<TNFormatArg>& args) {
  std::string out;
  if (!format) return out;
  size_t next = 0;
  auto take = [&]() -> const TNFormatArg* { return next < args.size() ? &args[next++] : nullptr; };
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* q = strchr(p, '%');
      size_t n = q ? static_cast<size_t>(q - p) : strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    // flags, width, precision: kept as written (a '*' becomes its argument)
    std::string specifier = "%";
    while (*p && strchr("-+ #0'", *p)) specifier += *p++;
    if (*p == '*') {
      int width = static_cast<int>(asSigned(take()));
      if (width < 0) specifier += '-';  // a negative width means left-justified, as in C
      specifier += std::to_string(width < 0 ? -static_cast<long long>(width) : width);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') specifier += *p++;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int precision = static_cast<int>(asSigned(take()));
        // a negative precision is taken as if it were omitted, as in C
        if (precision >= 0) specifier += "." + std::to_string(precision);
        ++p;
      } else {
        specifier += '.';
        while (*p >= '0' && *p <= '9') specifier += *p++;
      }
    }
    std::string length;
    while (*p && strchr("hlqLzjt", *p)) length += *p++;
    char conv = *p;
    if (!conv) {
      out.append(start);
      break;
    }
    ++p;
    switch (conv) {
      case 'd': case 'i':
        out += printfOne(specifier + "lld",
                         static_cast<long long>(cutSigned(asSigned(take()), integerBits(length))));
        break;
      case 'u': case 'x': case 'X': case 'o':
        out += printfOne(specifier + "ll" + conv, static_cast<unsigned long long>(cutUnsigned(
                                                 asSigned(take()), integerBits(length))));
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        out += printfOne(specifier + conv, asDouble(take()));
        break;
      case 'c':
        out += printfOne(specifier + "c", static_cast<int>(static_cast<unsigned char>(asSigned(take()))));
        break;
      case 's': {
        std::string text = asText(take());
        out += printfOne(specifier + "s", text.c_str());
        break;
      }
      case '@':
        out += asText(take());
        break;
      case 'p': {
        // "0x" and lowercase hex, "0x0" for null, as the platform prints pointers
        const TNFormatArg* a = take();
        std::string text = "0x" + printfOne("%llx", static_cast<unsigned long long>(asSigned(a)));
        out += printfOne(specifier + "s", text.c_str());
        break;
      }
      default:
        // Unknown conversion (and "%n", which is never honoured): print it as written.
        out.append(start, static_cast<size_t>(p - start));
    }
  }
  return out;
}
