// VPN session control: one process-wide record of the sessions by plug-in
// type and of the stop requests, answered on the caller's queue.
#include "platform/vpn/VPNSessionControl.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/queue/WorkQueue.h"

namespace {

// Records running sessions per plug-in type and logs each stop request, guarding both with one
// mutex. A stop erases the records and appends its log entry under the lock. Its answer then goes
// to a work queue, or into a held list until holding is switched off. The queued task marks the
// entry as answered, then runs the caller's completion.
struct PendingAnswer {
  size_t call;
  std::shared_ptr<WorkQueue> queue;
  VPNSessionStopCompletion completion;
};

struct Control {
  std::mutex mutex;
  uint64_t nextSession = 1;
  // A type has an entry only while it has sessions: starting inserts into the set at once, and
  // stopping erases the whole entry.
  std::map<std::string, std::set<uint64_t>> sessions;
  std::vector<VPNSessionStopCall> calls;
  bool holdAnswers = false;
  std::deque<PendingAnswer> held;
  uint64_t generation = 0;  // a reset drops the answers of earlier calls' records
};

Control& control() {
  static Control* c = new Control();  // answers may still run while the process exits
  return *c;
}

void send(PendingAnswer answer, uint64_t generation) {
  // Taken as a separate copy because the next line moves answer, and its queue pointer with it,
  // into the task.
  std::shared_ptr<WorkQueue> queue = answer.queue ? answer.queue : WorkQueue::global(QualityOfService::Default);
  queue->async([answer = std::move(answer), generation] {
    Control& c = control();
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      // An index alone is not enough: if call 0 is queued, a reset follows and a new call 0 is
      // logged, the old answer carries generation 0 against 1 and leaves the new record alone.
      if (generation == c.generation && answer.call < c.calls.size()) c.calls[answer.call].answered = true;
    }
    // Runs after the lock is released, so a completion may call these functions again; the mutex
    // is not recursive.
    if (answer.completion) answer.completion();
  });
}

}  // namespace

void VPNSessionStopAllWithPluginType(const char* pluginType, const std::shared_ptr<WorkQueue>& queue,
                                     VPNSessionStopCompletion completion) {
  Control& c = control();
  PendingAnswer answer{0, queue, std::move(completion)};
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    VPNSessionStopCall call;
    call.pluginType = pluginType ? pluginType : "(null)";
    if (pluginType) {
      auto it = c.sessions.find(pluginType);
      if (it != c.sessions.end()) {
        call.sessionsStopped = it->second.size();
        c.sessions.erase(it);
      }
    }
    // The index must be read before the push: with two calls logged, this one gets 2.
    answer.call = c.calls.size();
    c.calls.push_back(std::move(call));
    generation = c.generation;
    if (c.holdAnswers) {
      // No generation is stored with a held answer, since a reset empties this list.
      c.held.push_back(std::move(answer));
      return;
    }
  }
  send(std::move(answer), generation);
}

uint64_t VPNSessionStartForTesting(const std::string& pluginType) {
  Control& c = control();
  std::lock_guard<std::mutex> lock(c.mutex);
  uint64_t session = c.nextSession++;
  c.sessions[pluginType].insert(session);
  return session;
}

size_t VPNSessionCountForTesting(const std::string& pluginType) {
  Control& c = control();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.sessions.find(pluginType);
  return it == c.sessions.end() ? 0 : it->second.size();
}

std::vector<VPNSessionStopCall> VPNSessionStopCallsForTesting() {
  Control& c = control();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.calls;
}

void VPNSessionResetForTesting() {
  Control& c = control();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.sessions.clear();
  c.calls.clear();
  c.held.clear();
  c.holdAnswers = false;
  ++c.generation;
}

void VPNSessionHoldAnswersForTesting(bool hold) {
  Control& c = control();
  std::deque<PendingAnswer> release;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.holdAnswers = hold;
    if (!hold) release.swap(c.held);
    // Read under the same lock as the swap, so it matches the released answers.
    generation = c.generation;
  }
  for (PendingAnswer& answer : release) send(std::move(answer), generation);
}
