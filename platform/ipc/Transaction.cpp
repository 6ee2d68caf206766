// The transaction count and the deferred SIGTERM.
#include "platform/ipc/Transaction.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {
// Counts open transactions and turns SIGTERM into a delayed exit. The handler only writes one byte
// to a pipe; a detached thread reads it, waits on gMutex and gDrained until the count is zero,
// then ends the process with status 0. The handler must not take the mutex itself, since the
// signal may interrupt a thread that already holds it.
std::mutex gMutex;
std::condition_variable gDrained;
long gCount = 0;
int gSignalPipe[2] = {-1, -1};

void onTerm(int) {
  int saved = errno;
  char b = 'T';
  (void)!write(gSignalPipe[1], &b, 1);
  errno = saved;
}
}  // namespace

void KEPiporaTransaction::beginTransaction() {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gCount;
}

void KEPiporaTransaction::endTransaction() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gCount <= 0) abort();
  if (--gCount == 0) gDrained.notify_all();
}

long KEPiporaTransaction::openTransactionCount() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCount;
}

void KEPiporaTransaction::deferTerminationWhileTransactionsOpen() {
  // Once per process: a forked child has the handler but not the thread, so it
  // sets both up again.
  static std::mutex setupMutex;
  static pid_t setUpIn = 0;
  std::lock_guard<std::mutex> setupLock(setupMutex);
  if (setUpIn == getpid()) return;
  setUpIn = getpid();
  {
    if (gSignalPipe[0] >= 0) {
      close(gSignalPipe[0]);
      close(gSignalPipe[1]);
    }
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      char b;
      for (;;) {
        ssize_t n = read(gSignalPipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      std::unique_lock<std::mutex> lock(gMutex);
      gDrained.wait(lock, [] { return gCount == 0; });
      // gMutex is still held here, so no transaction can begin between the check for zero and the
      // exit. _exit also skips static destructors while other threads may be running.
      _exit(0);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
  }
}
