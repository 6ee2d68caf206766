// Stands in for the platform's property-list serialisation: XML and binary
// ("bplist00") encodings, both interoperating with other tools' files.
// It does not do: the old-style text format, keyed archives, UID objects.
// Failure: hostile or malformed input gives a general-domain error value
// (kGeneralErrorPropertyListCorrupt) with a message; decoding never crashes
// and is bounded in input size, nesting depth and object count. An XML
// document is refused when its value would differ from what it holds: a
// DOCTYPE that declares entities, a reference other than the predefined
// entities and character references, a bare "&", a character XML does not
// allow. The XML writer likewise refuses strings with such characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/TNError.h"
#include "platform/plist/PlistValue.h"

enum class PlistFormat : unsigned { XML = 100, Binary = 200 };

struct PlistLimits {
  size_t maxInputBytes = 256u * 1024 * 1024;
  unsigned maxDepth = 512;
  size_t maxObjects = 16u * 1024 * 1024;
  // Bytes of string and data a decoded tree may hold: a binary list can name
  // one object many times, so its decoded size is not bounded by its own.
  size_t maxDecodedBytes = 1024u * 1024 * 1024;
};

// Decodes either encoding (told apart by the "bplist00" magic).
std::optional<PlistValue> PlistDecode(const uint8_t* bytes, size_t length, PlistFormat* formatOut,
                                      TNErrorRef* error, const PlistLimits& limits = {});
inline std::optional<PlistValue> PlistDecode(std::string_view bytes, PlistFormat* formatOut,
                                             TNErrorRef* error) {
  return PlistDecode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), formatOut, error);
}
std::optional<PlistValue> PlistDecodeXML(const uint8_t* bytes, size_t length, TNErrorRef* error,
                                         const PlistLimits& limits = {});
std::optional<PlistValue> PlistDecodeBinary(const uint8_t* bytes, size_t length, TNErrorRef* error,
                                            const PlistLimits& limits = {});

// Encodes; fails for a null value anywhere in the tree, a string that is not
// UTF-8, or (XML) a date outside the years 0000 to 9999.
[[nodiscard]] bool PlistEncode(const PlistValue& value, PlistFormat format, PlistData* out,
                               TNErrorRef* error);
[[nodiscard]] bool PlistEncodeXML(const PlistValue& value, PlistData* out, TNErrorRef* error);
[[nodiscard]] bool PlistEncodeBinary(const PlistValue& value, PlistData* out, TNErrorRef* error);

// Whole-file helpers. Reading errors are POSIX-domain errors naming the call;
// writing is atomic (temporary file in the same directory, fsync, rename).
std::optional<PlistValue> PlistReadFile(const std::string& path, PlistFormat* formatOut,
                                        TNErrorRef* error);
// The same for name in the directory held at dirFD (AT_FDCWD: the usual
// lookup); errors name shownPath.
std::optional<PlistValue> PlistReadFileAt(int dirFD, const std::string& name, const std::string& shownPath,
                                          PlistFormat* formatOut, TNErrorRef* error);
[[nodiscard]] bool PlistWriteFile(const PlistValue& value, const std::string& path,
                                  PlistFormat format, TNErrorRef* error);
