// The run-as workers: handing an item to an idle worker of its identity or to
// a new one, and the worker's loop.
#include "helper/TNHRunAsWorkers.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "platform/log/Syslane.h"

// One item handed to a worker, and the caller's wait for it.
struct TNHRunAsWorkers::Handoff {
  std::shared_ptr<TNHThreadFunctionParams> params;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  Outcome outcome = Outcome::Ran;

  void finish(Outcome how) {
    std::lock_guard<std::mutex> lock(mutex);
    outcome = how;
    done = true;
    finished.notify_all();
  }
};

struct TNHRunAsWorkers::Worker {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::mutex mutex;
  std::condition_variable handed;
  std::shared_ptr<Handoff> next;  // set by the caller, taken by the worker

  void hand(std::shared_ptr<Handoff> handoff) {
    std::lock_guard<std::mutex> lock(mutex);
    next = std::move(handoff);
    handed.notify_all();
  }
  std::shared_ptr<Handoff> take() {
    std::unique_lock<std::mutex> lock(mutex);
    handed.wait(lock, [&] { return next != nullptr; });
    return std::move(next);
  }
};

namespace {

// Whether the calling thread has root's ids, as a thread must that starts a
// worker able to take any identity: only such a caller may be handed a worker
// that took its identity earlier.
bool callerHasRootIds() {
  uid_t ruid = 1, euid = 1, suid = 1;
  return syscall(SYS_getresuid, &ruid, &euid, &suid) == 0 && ruid == 0 && euid == 0 && suid == 0;
}

}  // namespace

TNHRunAsWorkers& TNHRunAsWorkers::shared() {
  // Never destroyed: idle workers still wait on it while the process exits.
  static auto* workers = new TNHRunAsWorkers();
  return *workers;
}

std::shared_ptr<TNHRunAsWorkers::Handoff> TNHRunAsWorkers::start(
    const std::shared_ptr<TNHThreadFunctionParams>& params, int* threadError) {
  auto handoff = std::make_shared<Handoff>();
  handoff->params = params;
  std::shared_ptr<Worker> worker;
  if (callerHasRootIds()) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = idle_.find({params->uid(), params->gid()});
    if (it != idle_.end() && !it->second.empty()) {
      worker = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  if (!worker) {
    worker = std::make_shared<Worker>();
    worker->uid = params->uid();
    worker->gid = params->gid();
    // The thread holds its own reference: it outlives this call while kept.
    auto* threadReference = new std::shared_ptr<Worker>(worker);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, thread_function, threadReference);
    if (rc != 0) {
      delete threadReference;
      if (threadError) *threadError = rc;
      return nullptr;
    }
    pthread_detach(thread);
  }
  worker->hand(handoff);
  return handoff;
}

TNHRunAsWorkers::Outcome TNHRunAsWorkers::wait(const std::shared_ptr<Handoff>& handoff) {
  std::unique_lock<std::mutex> lock(handoff->mutex);
  handoff->finished.wait(lock, [&] { return handoff->done; });
  return handoff->outcome;
}

TNHRunAsWorkers::Outcome TNHRunAsWorkers::run(const std::shared_ptr<TNHThreadFunctionParams>& params,
                                              int* threadError) {
  std::shared_ptr<Handoff> handoff = start(params, threadError);
  return handoff ? wait(handoff) : Outcome::NoThread;
}

std::vector<TNHRunAsWorkers::Outcome> TNHRunAsWorkers::runEach(
    const std::vector<std::shared_ptr<TNHThreadFunctionParams>>& params, std::vector<int>* threadErrors) {
  std::vector<std::shared_ptr<Handoff>> handoffs;
  handoffs.reserve(params.size());
  if (threadErrors) threadErrors->assign(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i)
    handoffs.push_back(start(params[i], threadErrors ? &(*threadErrors)[i] : nullptr));
  std::vector<Outcome> outcomes;
  outcomes.reserve(params.size());
  for (const std::shared_ptr<Handoff>& handoff : handoffs) outcomes.push_back(handoff ? wait(handoff) : Outcome::NoThread);
  return outcomes;
}

bool TNHRunAsWorkers::keepIdle(const std::shared_ptr<Worker>& worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Worker>>& kept = idle_[{worker->uid, worker->gid}];
  if (kept.size() >= kIdleWorkersPerIdentity) return false;
  kept.push_back(worker);
  return true;
}

size_t TNHRunAsWorkers::idleWorkersForTesting(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t idle = 0;
  for (const auto& [identity, kept] : idle_)
    if (identity.first == uid) idle += kept.size();
  return idle;
}

void* thread_function(void* arg) {
  std::shared_ptr<TNHRunAsWorkers::Worker> worker = *static_cast<std::shared_ptr<TNHRunAsWorkers::Worker>*>(arg);
  delete static_cast<std::shared_ptr<TNHRunAsWorkers::Worker>*>(arg);
  if (!TNHTakeThreadIdentity(worker->uid, worker->gid, {worker->gid})) {
    TNLog(kSyslaneLevelError, "thread_function", "pthread_setugid_np failed (%s)", strerror(errno));
    worker->take()->finish(TNHRunAsWorkers::Outcome::NoIdentity);
    return reinterpret_cast<void*>(1);
  }
  for (;;) {
    std::shared_ptr<TNHRunAsWorkers::Handoff> handoff = worker->take();
    TNHThreadFunctionParams& params = *handoff->params;
    // An exception must not end the process from this thread: the caller
    // rethrows it inside the operation's catch.
    try {
      if (params.block()) params.block()();
    } catch (...) {
      params.setException(std::current_exception());
    }
    // Kept before the caller goes on, so that its next call finds this worker.
    bool kept = TNHRunAsWorkers::shared().keepIdle(worker);
    handoff->finish(TNHRunAsWorkers::Outcome::Ran);
    if (!kept) return nullptr;
  }
}
