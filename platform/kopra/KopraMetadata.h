// The companion metadata an archive keeps beside a file (a double-file
// header: a table of entries, one of which holds the file information and,
// after it, the extended attributes). The copier reads only the attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using KopraAttribute = std::pair<std::string, std::string>;  // name, value

// The attributes in stored order; none when the metadata holds none;
// nothing when the bytes are malformed (a length or offset leaves the
// buffer, a name is not NUL-terminated or holds a NUL, too many attributes).
std::optional<std::vector<KopraAttribute>> KopraParseMetadataAttributes(const uint8_t* bytes, size_t length);

// The name an attribute stored as `name` gets on Linux: names without a
// namespace go to "user.", names already in "user." stay; nothing for any
// other namespace, for the data-protection label, and for names Linux cannot hold.
std::optional<std::string> KopraLinuxAttributeName(const std::string& name);
