// Fuzzes the delta manifest reader: header validation against a fixed
// installed app, then every command line up to the end marker.
#include <cstdint>
#include <string>
#include <vector>

#include "library/delta/delta_update.h"
#include "platform/log/Syslane.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gLogHandle = SyslaneHandle::open("fuzz", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Matches the header of the seeds (tools/make-delta-manifest-fuzz-seeds.py).
  static const std::vector<std::string> devices = {"iPhone1,1", "iPad2,2"};
  static const char* hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  TNDeltaManifest stream;
  stream.bytes = reinterpret_cast<const char*>(data);
  stream.length = size;
  if (!validate_stream(&stream, "1.0", "1", hash, &devices)) return 0;
  TNDeltaManifestCommand command;
  while (read_next_manifest_command(&stream, &command) && command.command != 'x') {
  }
  return 0;
}
