// Fuzzes file-URL parsing (URLs arrive from clients over the service layer):
// never a crash, and a parsed URL reads back from its own description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  URL url = URL::fromString(std::string_view(reinterpret_cast<const char*>(data), size));
  if (url.empty()) return 0;
  URL back = URL::fromString(url.description());
  if (back != url || back.hasDirectoryPath() != url.hasDirectoryPath()) __builtin_trap();
  (void)url.URLByDeletingLastPathComponent().URLByAppendingPathComponent(url.lastPathComponent());
  (void)url.URLByDeletingPathExtension().pathExtension();
  return 0;
}
