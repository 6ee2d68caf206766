// printf-style formatting with "%@", one conversion at a time through snprintf.
#include "platform/foundation/Format.h"

#include <cstdio>
#include <cstring>

namespace {

std::string printfOne(const std::string& spec, auto value) {
  char small[128];
  int n = snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

int64_t asSigned(const TNFormatArg* a) {
  if (!a) return 0;
  if (auto* i = std::get_if<int64_t>(&a->v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&a->v)) return static_cast<int64_t>(*u);
  if (auto* d = std::get_if<double>(&a->v)) return static_cast<int64_t>(*d);
  return 0;
}

uint64_t asUnsigned(const TNFormatArg* a) { return static_cast<uint64_t>(asSigned(a)); }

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
  if (auto* d = std::get_if<double>(&a->v)) return printfOne("%g", *d);
  if (auto* p = std::get_if<TNFormatArg::Pointer>(&a->v)) return printfOne("%p", p->p);
  return "(null)";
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
    std::string spec = "%";
    while (*p && strchr("-+ #0'", *p)) spec += *p++;
    if (*p == '*') {
      spec += std::to_string(static_cast<int>(asSigned(take())));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec += *p++;
    }
    if (*p == '.') {
      spec += *p++;
      if (*p == '*') {
        spec += std::to_string(static_cast<int>(asSigned(take())));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec += *p++;
      }
    }
    while (*p && strchr("hlqLzjt", *p)) ++p;  // length modifiers: values are already 64-bit
    char conv = *p;
    if (!conv) {
      out.append(start);
      break;
    }
    ++p;
    switch (conv) {
      case 'd': case 'i':
        out += printfOne(spec + "lld", static_cast<long long>(asSigned(take())));
        break;
      case 'u': case 'x': case 'X': case 'o':
        out += printfOne(spec + "ll" + conv, static_cast<unsigned long long>(asUnsigned(take())));
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        out += printfOne(spec + conv, asDouble(take()));
        break;
      case 'c':
        out += printfOne(spec + "c", static_cast<int>(asSigned(take())));
        break;
      case 's': {
        std::string text = asText(take());
        out += printfOne(spec + "s", text.c_str());
        break;
      }
      case '@':
        out += asText(take());
        break;
      case 'p': {
        const TNFormatArg* a = take();
        const void* ptr = nullptr;
        if (a) {
          if (auto* pp = std::get_if<TNFormatArg::Pointer>(&a->v)) ptr = pp->p;
          else ptr = reinterpret_cast<const void*>(static_cast<uintptr_t>(asUnsigned(a)));
        }
        out += printfOne(spec + "p", ptr);
        break;
      }
      default:
        // Unknown conversion: print it as written.
        out.append(start, static_cast<size_t>(p - start));
    }
  }
  return out;
}
