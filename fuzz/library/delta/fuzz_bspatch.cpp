// Fuzzes the binary patcher with each input as a patch over a fixed old file,
// all in memory through the patcher's callbacks: once with the regions
// decoded on threads of their own and once on the caller's thread alone,
// which must give the same answer and the same new file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library/base/TNWorkerThreads.h"
#include "library/delta/bspatch.h"
#include "platform/log/Syslane.h"

namespace {
// Matches the old file the seed patches were made against (tools/make-bspatch-fuzz-seeds.py).
std::string gOld;
constexpr size_t kMaxNew = 1 << 20;

bool patch(const uint8_t* data, size_t size, std::string* out) {
  auto reader = [](const uint8_t* bytes, size_t total) {
    return [bytes, total](int, void* buffer, size_t length, int64_t offset) -> ssize_t {
      if (offset < 0) return -1;
      if (static_cast<uint64_t>(offset) >= total) return 0;
      size_t n = std::min(length, total - static_cast<size_t>(offset));
      memcpy(buffer, bytes + offset, n);
      return static_cast<ssize_t>(n);
    };
  };
  return patchFile(reader(reinterpret_cast<const uint8_t*>(gOld.data()), gOld.size()), reader(data, size), size,
                   [out](int, void* buffer, size_t length, int64_t offset) -> ssize_t {
                     if (offset < 0 || static_cast<uint64_t>(offset) + length > kMaxNew) return -1;
                     if (out->size() < offset + length) out->resize(offset + length);
                     memcpy(out->data() + offset, buffer, length);
                     return static_cast<ssize_t>(length);
                   });
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gLogHandle = SyslaneHandle::open("fuzz", 0);
  for (int i = 0; i < 4096; ++i) gOld.push_back(static_cast<char>((i * 7 + i / 13) & 0xff));
  TNSetPatchParallelMinimumForTesting(0);  // every patch through the decoder threads
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string parallel, serial;
  bool parallelOK = patch(data, size, &parallel);
  TNSetWorkerThreadStartsAllowedForTesting(0);
  bool serialOK = patch(data, size, &serial);
  TNSetWorkerThreadStartsAllowedForTesting(-1);
  if (parallelOK != serialOK || parallel != serial) abort();
  return 0;
}
