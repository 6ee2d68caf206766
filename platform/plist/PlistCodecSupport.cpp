// Error values, Unicode helpers and calendar arithmetic shared by the codecs.
#include "platform/plist/PlistCodecSupport.h"

#include <cstring>

namespace plist_detail {

// Builds the error values for failed decoding and encoding, converts text between UTF-8 and
// UTF-16, and turns calendar dates into day numbers and back. One strict scalar decoder,
// decodeUTF8, sits under checkXMLText, isValidUTF8 and appendUTF16, so these three refuse the same
// malformed sequences, while isASCII and utf16Length look at raw bytes and validate nothing. No
// state is kept between calls. The converters append to the caller's string, and after a false
// return that string may hold partial output.
bool failCorrupt(TNErrorRef* error, const std::string& message) {
  TNSetError(error, TNError::make(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt,
                                  {{kLocalizedDescriptionKey, message}}));
  return false;
}

bool failUnencodable(TNErrorRef* error, const std::string& message) {
  TNSetError(error, TNError::make(kGeneralErrorDomain, kGeneralErrorPropertyListUnencodable,
                                  {{kLocalizedDescriptionKey, message}}));
  return false;
}

namespace {

// Decodes one scalar at s[i]; returns its byte length, 0 when malformed.
size_t decodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Callers pass i below s.size(), so the subtraction cannot wrap. A sequence cut off by the end
  // of the text counts as malformed.
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // The bit patterns alone would admit overlong forms, surrogates and values past U+10FFFF. The
  // bytes C0 AF, for example, decode to 0x2F, which is below the two-byte minimum of 0x80, and are
  // refused.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

}  // namespace

// Picks the length from the value and does not check it: a surrogate would come out as three bytes
// that isValidUTF8 refuses, so callers must rule those out first.
void appendUTF8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isASCII(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  // Eight bytes at a time: any high bit is a byte above 0x7F.
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    // memcpy reads the word without needing p to be aligned.
    memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; n; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

XMLTextCheck checkXMLText(std::string_view s, uint32_t* bad) {
  for (size_t i = 0; i < s.size();) {
    // Eight plain printable ASCII bytes at a time (no high bit, none below 0x20).
    if (s.size() - i >= 8) {
      uint64_t word;
      memcpy(&word, s.data() + i, 8);
      // With every byte in 0x20 to 0x7F the subtraction borrows nowhere and no high bit is set in
      // either term. A tab (0x09) becomes 0xE9, whose high bit sends the group to the byte-wise
      // path below, where tabs are allowed and other controls are judged.
      if (((word | (word - 0x2020202020202020ULL)) & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = decodeUTF8(s, i, &cp);
    if (n == 0) return XMLTextCheck::NotUTF8;
    if (!isXMLCharacter(cp)) {
      *bad = cp;
      return XMLTextCheck::NotXML;
    }
    i += n;
  }
  return XMLTextCheck::Valid;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = decodeUTF8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool appendUTF16(std::string_view utf8, std::u16string* out) {
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp;
    size_t n = decodeUTF8(utf8, i, &cp);
    if (n == 0) return false;
    i += n;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper ten bits give D83D and its lower ten DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

size_t utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;       // lead byte or ASCII: one scalar
    if ((c & 0xF8) == 0xF0) ++units;       // four-byte form: a surrogate pair
  }
  return units;
}

bool utf16BEToUTF8(const uint8_t* bytes, size_t units, std::string* out) {
  // Written in place: at most three bytes per unit (a pair of units gives four).
  const size_t start = out->size();
  out->resize(start + 3 * units);
  char* p = out->data() + start;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = (static_cast<uint32_t>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
      continue;
    }
    if (u < 0x800) {
      *p++ = static_cast<char>(0xC0 | (u >> 6));
      *p++ = static_cast<char>(0x80 | (u & 0x3F));
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate as the last unit has no partner, and reading one would run past the
      // input.
      if (i + 1 >= units) return false;
      uint32_t lo = (static_cast<uint32_t>(bytes[2 * i + 2]) << 8) | bytes[2 * i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
      *p++ = static_cast<char>(0xF0 | (u >> 18));
      *p++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (u & 0x3F));
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    *p++ = static_cast<char>(0xE0 | (u >> 12));
    *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (u & 0x3F));
  }
  // Cuts off the unused part of the worst-case size. The false returns above skip this, so the
  // caller must discard the string after a failure.
  out->resize(static_cast<size_t>(p - out->data()));
  return true;
}

// Era-based civil-date arithmetic, proleptic Gregorian, day 0 = 1970-01-01.
int64_t daysFromCivil(int64_t y, unsigned month, unsigned day) {
  const int64_t m = month, d = day;
  // Years are counted from March, which puts the leap day at the very end of a year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 falls in era -1
  // as year 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, the era 4 and doe
  // 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections remove the leap days gathered so far. For the last day of an era, 146096, they
  // leave 145999, which divides to year 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March as 0, so 0 to 9 are March to December and 10 and 11 are January
  // and February of the next calendar year.
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (m <= 2);
  *month = m;
  *day = d;
}

}  // namespace plist_detail
