// The emulated device's CPU, the best-slice rule and byte-order conversion.
#include "platform/arch/Arch.h"

#include <endian.h>

#include "platform/deviceprops/Sentiq.h"

// Picks the slice of a fat executable that suits a given CPU and converts headers between byte
// orders. The host's CPU comes from device properties; the selection takes a CPU type and subtype,
// ranks each entry and keeps the best. Entries must be in host order before ranking. Header swaps
// reverse bytes unconditionally, so the caller has to check the magic first.
std::optional<ArchHostInfo> ArchGetHostArchInfo() {
  PlistValue type = SentiqCopyAnswer(kArchCPUTypePropertyKey);
  if (!type.isInteger()) return std::nullopt;
  PlistValue subtype = SentiqCopyAnswer(kArchCPUSubtypePropertyKey);
  ArchHostInfo info;
  info.cputype = static_cast<int32_t>(type.int64Value());
  info.cpusubtype = subtype.isInteger() ? static_cast<int32_t>(subtype.int64Value()) : 0;
  return info;
}

namespace {
// Rank of an entry on the host: 0 when it cannot run, higher is better.
// Own CPU type ranks in the upper half so that it always beats the family.
uint64_t rankOnHost(int32_t hostType, int32_t hostSubtype, const MachOFatArch& arch) {
  // Capability bits are dropped on both sides, so subtype 0x80000002 compares and ranks as 2.
  uint32_t hostSub = static_cast<uint32_t>(hostSubtype) & ~kMachOCPUArchMask;
  uint32_t archSub = static_cast<uint32_t>(arch.cpusubtype) & ~kMachOCPUArchMask;
  if (arch.cputype == hostType) {
    if (archSub > hostSub) return 0;
    // A masked subtype is at most 0xFFFFFF, so family ranks never exceed 0x1000000 and stay far
    // below 2^33. The added 1 keeps subtype 0 apart from an entry that cannot run.
    return (uint64_t{1} << 33) + archSub + 1;
  }
  bool host64 = (hostType & kMachOCPUArch64Bit) != 0;
  // For host type 0x0100000C the family is 12, so an entry of type 12 and subtype 9 ranks 10.
  if (host64 && arch.cputype == (hostType & ~static_cast<int32_t>(kMachOCPUArchMask))) return uint64_t{archSub} + 1;
  return 0;
}
}  // namespace

const MachOFatArch* ArchFindBestFatArch(int32_t cputype, int32_t cpusubtype, const MachOFatArch* archs,
                                        uint32_t count) {
  if (!archs) return nullptr;
  const MachOFatArch* best = nullptr;
  uint64_t bestRank = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t rank = rankOnHost(cputype, cpusubtype, archs[i]);
    // The strict comparison skips rank 0 and keeps the earlier entry on a tie.
    if (rank > bestRank) {
      best = &archs[i];
      bestRank = rank;
    }
  }
  return best;
}

uint32_t ArchSwap32(uint32_t value) { return __builtin_bswap32(value); }

namespace {
int32_t swapSigned(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
int32_t beSigned(int32_t v) { return static_cast<int32_t>(be32toh(static_cast<uint32_t>(v))); }
}  // namespace

void ArchSwapFatHeader(MachOFatHeader* header) {
  header->magic = ArchSwap32(header->magic);
  header->nfat_arch = ArchSwap32(header->nfat_arch);
}

namespace {
// Both header layouts share their first seven fields.
template <typename Header>
void swapCommonHeaderFields(Header* h) {
  h->magic = ArchSwap32(h->magic);
  h->cputype = swapSigned(h->cputype);
  h->cpusubtype = swapSigned(h->cpusubtype);
  h->filetype = ArchSwap32(h->filetype);
  h->ncmds = ArchSwap32(h->ncmds);
  h->sizeofcmds = ArchSwap32(h->sizeofcmds);
  h->flags = ArchSwap32(h->flags);
}
}  // namespace

void ArchSwapMachHeader(MachOHeader* h) { swapCommonHeaderFields(h); }

void ArchSwapMachHeader64(MachOHeader64* h) {
  swapCommonHeaderFields(h);
  h->reserved = ArchSwap32(h->reserved);
}

// Run this once per array: on a little-endian host a second pass would undo the first.
void ArchFatArchsToHost(MachOFatArch* archs, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    archs[i].cputype = beSigned(archs[i].cputype);
    archs[i].cpusubtype = beSigned(archs[i].cpusubtype);
    archs[i].offset = be32toh(archs[i].offset);
    archs[i].size = be32toh(archs[i].size);
    archs[i].align = be32toh(archs[i].align);
  }
}
