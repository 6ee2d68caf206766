// The code-signing status word, kept as a process setting.
#include "platform/codesign/CodeSigningStatus.h"

#include <atomic>
#include <cerrno>

namespace {
// Keeps a status word and a failure switch in two separate atomics, so a query and a setter can
// run on different threads without a lock.
std::atomic<uint32_t> gStatus{kCodeSigningStatusEnforcement};
std::atomic<bool> gFail{false};
}  // namespace

bool CodeSigningStatusOfSelf(uint32_t* status) {
  if (gFail.load()) {
    errno = EINVAL;
    return false;
  }
  // A null pointer skips the store and the query still succeeds.
  if (status) *status = gStatus.load();
  return true;
}

void CodeSigningStatusSet(uint32_t status) { gStatus.store(status); }
void CodeSigningStatusSetFailForTesting(bool fail) { gFail.store(fail); }
