// The process's developer-disk-image tracker, as the registry requests see it.
#include "daemon/registry/TNDeveloperDiskImageTracking.h"

#include <mutex>

namespace {

// One mutex guards the process-wide pointer for both reading and replacing. The getter hands out
// its own shared_ptr, so a caller's tracker stays alive even when another is installed meanwhile.
std::mutex gTrackerMutex;
std::shared_ptr<TNDeveloperDiskImageTracking> gTracker;

}  // namespace

std::shared_ptr<TNDeveloperDiskImageTracking> TNDeveloperDiskImageTracking::sharedTracker() {
  std::lock_guard<std::mutex> lock(gTrackerMutex);
  return gTracker;
}

void TNDeveloperDiskImageTracking::setSharedTracker(std::shared_ptr<TNDeveloperDiskImageTracking> tracker) {
  std::lock_guard<std::mutex> lock(gTrackerMutex);
  gTracker = std::move(tracker);
}
