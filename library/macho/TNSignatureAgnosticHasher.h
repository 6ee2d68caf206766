// Per-slice SHA-1 digests of an executable that survive re-signing: the
// code-signature data and the three header fields that signing rewrites are
// left out. Used to recognise the genuine companion-wearable stub executable;
// can also tell whether every slice has a named section in a data segment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// Packed CPU key (CPU type << 32 | CPU subtype) -> 20-byte SHA-1 digest.
using TNSliceHashes = std::map<uint64_t, PlistData>;

class TNSignatureAgnosticHasher {
 public:
  // sectionName: the section to look for in "__DATA" segments, or nothing.
  static std::shared_ptr<TNSignatureAgnosticHasher> initWithExecutable(const URL& url,
                                                                       std::optional<std::string> sectionName);
  TNSignatureAgnosticHasher(URL url, std::optional<std::string> sectionName);
  ~TNSignatureAgnosticHasher();
  TNSignatureAgnosticHasher(const TNSignatureAgnosticHasher&) = delete;
  TNSignatureAgnosticHasher& operator=(const TNSignatureAgnosticHasher&) = delete;

  const URL& url() const { return url_; }
  const std::optional<std::string>& sectionName() const { return sectionName_; }
  // The open executable while hashing; -1 otherwise.
  int fd() const { return fd_; }
  void setFd(int fd) { fd_ = fd; }
  const TNSliceHashes& hashes() const { return hashes_; }
  // Every hashed slice had the section (also when no slice was hashed).
  bool hasNamedSection() const { return hasNamedSection_; }
  uint32_t countOfSlicesWithNamedSection() const { return countOfSlicesWithNamedSection_; }
  void setCountOfSlicesWithNamedSection(uint32_t count) { countOfSlicesWithNamedSection_ = count; }

  // Digests every slice; the slices of a fat file on parallel threads, with
  // the answer of a walk that digests them in turn. On failure hashes() holds
  // the slices digested before the failing one (nothing when the file's
  // slices could not be walked).
  [[nodiscard]] bool performHashWithError(TNErrorRef* error);
  // Digests the slice at offset (size bytes) whose header and load commands
  // are machHeaderAndCommands; *dictionaryKey receives the slice's packed CPU
  // key as soon as its header is recognised, even when a later step fails.
  [[nodiscard]] std::optional<PlistData> _hashSliceAtOffset(uint64_t offset, uint64_t size,
                                                            std::span<const uint8_t> machHeaderAndCommands,
                                                            uint64_t* dictionaryKey, TNErrorRef* error);

  static uint64_t packedNumberForCPUType(int32_t cputype, int32_t subtype);
  static void unpackPackedCpuTypeAndSubType(uint64_t packed, int32_t* cputype, int32_t* subtype);

 private:
  URL url_;
  std::optional<std::string> sectionName_;
  int fd_ = -1;
  TNSliceHashes hashes_;
  bool hasNamedSection_ = false;
  uint32_t countOfSlicesWithNamedSection_ = 0;
};
