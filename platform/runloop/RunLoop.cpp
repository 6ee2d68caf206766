// The main run loop as a wait on a condition that only RunLoopStop sets.
#include "platform/runloop/RunLoop.h"

#include <condition_variable>
#include <mutex>

namespace {
std::mutex gMutex;
std::condition_variable gStopped;
bool gStop = false;
}  // namespace

void RunLoopRun() {
  std::unique_lock<std::mutex> lock(gMutex);
  gStopped.wait(lock, [] { return gStop; });
  gStop = false;
}

void RunLoopStop() {
  std::lock_guard<std::mutex> lock(gMutex);
  gStop = true;
  gStopped.notify_all();
}
