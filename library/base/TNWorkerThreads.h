// Worker threads for work that splits into pieces: how many are worth
// starting, and a start that answers false where the system refuses a
// thread, so that the caller does the piece on its own thread instead of
// failing the work.
#pragma once

#include <functional>
#include <thread>

// The CPUs this process may run on; at least 1.
unsigned TNAvailableCPUCount();

// Starts *thread running work. False, with *thread left alone, when no thread
// could be started.
[[nodiscard]] bool TNStartWorkerThread(std::thread* thread, std::function<void()> work);

// Testing: the next `allowed` starts go through and every later one is
// refused; a negative count refuses none again.
void TNSetWorkerThreadStartsAllowedForTesting(int allowed);
