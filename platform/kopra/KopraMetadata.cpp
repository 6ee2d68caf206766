// Reading the extended attributes out of a file's companion metadata. Every
// field is outside input: each offset and length is checked against the
// buffer before it is used.
#include "platform/kopra/KopraMetadata.h"

#include <linux/limits.h>

#include <cstring>

#include "platform/dataprotection/DataProtection.h"

namespace {

constexpr uint32_t kHeaderMagic = 0x00051607;
constexpr uint32_t kHeaderVersion = 0x00020000;
constexpr size_t kHeaderLength = 26;      // magic, version, 16 filler bytes, entry count
constexpr size_t kEntryLength = 12;       // id, offset, length
constexpr uint32_t kFileInfoEntryID = 9;  // file information, then the attributes
constexpr size_t kFileInfoLength = 32;
constexpr size_t kAttributeHeaderOffset = kFileInfoLength + 2;  // two bytes of padding
constexpr uint32_t kAttributeMagic = 0x41545452;                 // "ATTR"
constexpr size_t kAttributeHeaderLength = 36;
constexpr size_t kAttributeEntryFixedLength = 11;  // offset, length, flags, name length
constexpr uint32_t kMaxAttributes = 4096;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Whether [offset, offset + length) lies inside a buffer of total bytes.
bool inside(uint64_t offset, uint64_t length, size_t total) { return offset <= total && length <= total - offset; }

}  // namespace

std::optional<std::vector<KopraAttribute>> KopraParseMetadataAttributes(const uint8_t* bytes, size_t length) {
  if (!bytes || length < kHeaderLength) return std::nullopt;
  if (be32(bytes) != kHeaderMagic || be32(bytes + 4) != kHeaderVersion) return std::nullopt;
  const uint16_t entryCount = be16(bytes + 24);
  if (!inside(kHeaderLength, uint64_t(entryCount) * kEntryLength, length)) return std::nullopt;

  std::vector<KopraAttribute> attributes;
  for (uint16_t i = 0; i < entryCount; ++i) {
    const uint8_t* entry = bytes + kHeaderLength + size_t(i) * kEntryLength;
    const uint32_t id = be32(entry), offset = be32(entry + 4), entryLength = be32(entry + 8);
    if (!inside(offset, entryLength, length)) return std::nullopt;
    if (id != kFileInfoEntryID) continue;  // resource data and the rest have no Linux counterpart
    if (entryLength < kAttributeHeaderOffset + kAttributeHeaderLength) continue;  // file information only
    const uint8_t* header = bytes + offset + kAttributeHeaderOffset;
    if (be32(header) != kAttributeMagic) continue;
    const uint16_t count = be16(header + 34);
    if (count > kMaxAttributes) return std::nullopt;
    // Attribute entries follow the header, each padded to four bytes.
    uint64_t position = uint64_t(offset) + kAttributeHeaderOffset + kAttributeHeaderLength;
    for (uint16_t a = 0; a < count; ++a) {
      if (!inside(position, kAttributeEntryFixedLength, length)) return std::nullopt;
      const uint8_t* e = bytes + position;
      const uint32_t valueOffset = be32(e), valueLength = be32(e + 4);
      const uint8_t nameLength = e[10];
      if (nameLength < 2 || !inside(position + kAttributeEntryFixedLength, nameLength, length)) return std::nullopt;
      const char* name = reinterpret_cast<const char*>(e + kAttributeEntryFixedLength);
      // The stored length counts the terminating NUL, and the name holds no other.
      if (name[nameLength - 1] != '\0' || memchr(name, '\0', nameLength - 1)) return std::nullopt;
      if (!inside(valueOffset, valueLength, length)) return std::nullopt;
      attributes.emplace_back(std::string(name, nameLength - 1),
                              std::string(reinterpret_cast<const char*>(bytes) + valueOffset, valueLength));
      position += (kAttributeEntryFixedLength + nameLength + 3) & ~uint64_t(3);
    }
  }
  return attributes;
}

std::optional<std::string> KopraLinuxAttributeName(const std::string& name) {
  static const char* const kOtherNamespaces[] = {"trusted.", "security.", "system."};
  for (const char* other : kOtherNamespaces) {
    if (name.compare(0, strlen(other), other) == 0) return std::nullopt;
  }
  std::string linuxName = name.compare(0, 5, "user.") == 0 ? name : "user." + name;
  if (linuxName.size() <= 5 || linuxName.size() > XATTR_NAME_MAX) return std::nullopt;
  // The data-protection label is the platform's own bookkeeping, never content.
  if (linuxName == kDataProtectionAttribute) return std::nullopt;
  return linuxName;
}
