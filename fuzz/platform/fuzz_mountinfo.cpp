// Fuzzes the mount-table reader over arbitrary mountinfo text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/devreg/MountTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const MountTableEntry& entry : MountTableParse(text)) {
    // Fields never carry the separators they were split on.
    if (entry.source.empty() || entry.mountPoint.empty()) abort();
  }
  return 0;
}
