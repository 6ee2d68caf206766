// Pieces both property-list codecs share: their error values and the Unicode
// checks and conversions between the value type's UTF-8 and the encodings' forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/TNError.h"

namespace plist_detail {

// A general-domain "corrupt" error with the given message; always returns false
// so a decoder can write `return fail(error, "...")`.
bool failCorrupt(TNErrorRef* error, const std::string& message);
bool failUnencodable(TNErrorRef* error, const std::string& message);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool isValidUTF8(std::string_view s);
// True when every byte is below 0x80.
bool isASCII(std::string_view s);

// Characters XML allows: tab, line feed, carriage return, U+0020 to U+D7FF,
// U+E000 to U+FFFD and U+10000 to U+10FFFF.
inline bool isXMLCharacter(uint32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}
enum class XMLTextCheck { Valid, NotUTF8, NotXML };
// Whether the bytes are UTF-8 of characters XML allows; *bad is the first
// character it does not allow (for NotXML).
XMLTextCheck checkXMLText(std::string_view s, uint32_t* bad);
void appendUTF8(uint32_t codePoint, std::string* out);

// Appends the UTF-16 code units of a valid UTF-8 string; false on malformed input.
bool appendUTF16(std::string_view utf8, std::u16string* out);
// Number of UTF-16 code units of a valid UTF-8 string.
size_t utf16Length(std::string_view utf8);

// Converts big-endian UTF-16 to UTF-8; false on an unpaired surrogate.
bool utf16BEToUTF8(const uint8_t* bytes, size_t units, std::string* out);

// Calendar conversions for dates (seconds since 2001-01-01 00:00:00 UTC).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
void civilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

}  // namespace plist_detail
