// The helper's run-as worker threads. A worker takes one identity when it
// starts (a user id, and a group as group id and only group, on that thread
// alone) and then runs the work handed to it, one item at a time, each waited
// for by the thread that handed it in. A worker that cannot take its identity runs
// nothing and ends. After an item a worker waits for the next one of its
// identity (a few are kept per identity), so a stream of calls starts no
// thread per call, while calls at the same time each get a worker of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "helper/TNHThreadFunctionParams.h"

class TNHRunAsWorkers {
 public:
  static TNHRunAsWorkers& shared();

  enum class Outcome {
    Ran,         // the block ran (an exception it let out is in the parameters)
    NoThread,    // no thread could be started: *threadError is pthread_create's error number
    NoIdentity,  // a new worker could not take the identity (logged); nothing ran
  };
  // Runs params' block on a worker of params' uid and gid and returns once it has run.
  // A worker kept from earlier is handed only to a caller that could start one
  // taking that identity itself (a thread with root's ids): any other caller
  // gets a new worker, which inherits the caller's identity as every thread does.
  Outcome run(const std::shared_ptr<TNHThreadFunctionParams>& params, int* threadError);
  // Runs each block on a worker of its own, all at the same time, and returns
  // once every one has run: the outcome of each, in order (threadErrors[i]
  // set for NoThread). The same rules as run for which worker a block gets.
  std::vector<Outcome> runEach(const std::vector<std::shared_ptr<TNHThreadFunctionParams>>& params,
                               std::vector<int>* threadErrors);

  // Workers kept per identity once they are idle; more at the same time end after their item.
  static constexpr size_t kIdleWorkersPerIdentity = 4;
  // Idle workers of the user, whatever their group.
  size_t idleWorkersForTesting(uint32_t uid);

  struct Worker;
  struct Handoff;

 private:
  friend void* thread_function(void* worker);
  // The item handed to a worker; nullptr (NoThread, *threadError set) when none could be started.
  std::shared_ptr<Handoff> start(const std::shared_ptr<TNHThreadFunctionParams>& params, int* threadError);
  static Outcome wait(const std::shared_ptr<Handoff>& handoff);
  // Keeps an idle worker for the next item of its identity; false when enough are kept.
  bool keepIdle(const std::shared_ptr<Worker>& worker);

  std::mutex mutex_;
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::shared_ptr<Worker>>> idle_;  // by user and group
};

// The worker's entry. It takes a heap-allocated std::shared_ptr<TNHRunAsWorkers::Worker>
// and frees it; it takes the worker's identity, then runs what it is handed
// until it is not kept after an item.
void* thread_function(void* worker);
