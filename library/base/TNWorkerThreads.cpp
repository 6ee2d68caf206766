// Worker-thread starts that report a refusal instead of throwing.
#include "library/base/TNWorkerThreads.h"

#include <sched.h>

#include <atomic>
#include <new>
#include <system_error>

namespace {
std::atomic<int> gStartsAllowed{-1};

// Takes one start from the testing allowance; false when none is left.
bool startAllowed() {
  int allowed = gStartsAllowed.load();
  while (allowed >= 0) {
    if (allowed == 0) return false;
    if (gStartsAllowed.compare_exchange_weak(allowed, allowed - 1)) return true;
  }
  return true;
}
}  // namespace

unsigned TNAvailableCPUCount() {
  // The affinity mask, not the machine's CPU count: a process confined to a
  // few CPUs gains nothing from more threads than it may run at once.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned count = std::thread::hardware_concurrency();
  return count ? count : 1;
}

bool TNStartWorkerThread(std::thread* thread, std::function<void()> work) {
  if (!startAllowed()) return false;
  try {
    *thread = std::thread(std::move(work));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void TNSetWorkerThreadStartsAllowedForTesting(int allowed) { gStartsAllowed.store(allowed < 0 ? -1 : allowed); }
