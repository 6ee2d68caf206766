// The application-lifecycle service: one process-wide record of the
// assertions held, and a serial queue that sends the answers.
#include "platform/vitrel/Vitrel.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/Format.h"
#include "platform/queue/WorkQueue.h"

namespace {

// Tracks termination assertions by serial number and answers each request through its handler.
// Creating one passes the request to submit, which parks it while answers are held or else sends
// it to the queue, where answer ends the app's processes and then grants or refuses. Giving the
// assertion back erases its serial, and answer reads a missing serial as a cancelled request. One
// mutex guards the maps, the test switches and the parked requests; it is not held while processes
// are ended or handlers run.
enum class State { Pending, Held, Released };

struct Request {
  std::string bundleIdentifier;
  VitrelTerminationReason reason;
  VitrelAcquisitionHandler handler;
  bool refuse;
};

struct Service {
  std::mutex mutex;
  uint64_t nextSerial = 1;
  std::map<uint64_t, State> states;               // by serial; Released entries are removed
  std::map<uint64_t, VitrelHeldAssertion> held;   // granted, in serial order
  VitrelTestMode mode = VitrelTestMode::Grant;
  bool holdAnswers = false;
  std::deque<std::pair<uint64_t, Request>> waiting;  // while answers are held
  std::shared_ptr<WorkQueue> queue = WorkQueue::createSerial("com.corvane.vitrel.answers");
};

Service& service() {
  static Service* s = new Service();  // lives as long as the process: answers may come at exit
  return *s;
}

// On the queue: grant or refuse, then tell the asker.
void answer(uint64_t serial, Request request) {
  Service& s = service();
  // The app's processes end before the grant; a request given up meanwhile
  // ends nothing.
  bool pending;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    pending = s.states.count(serial) != 0;
  }
  // A refused or cancelled request ends no process. The mutex is free here because ending a
  // process can take seconds, and other callers must still be able to create and release
  // assertions.
  if (!request.refuse && pending && !VitrelTerminateRunningApplication(request.bundleIdentifier)) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.states.erase(serial);
    }
    TNErrorRef error = TNError::make(
        VitrelErrorDomain, kVitrelErrorTerminationFailed,
        PlistDictionary{{kLocalizedDescriptionKey, TNFormat("A process of %@ could not be ended", request.bundleIdentifier)}});
    if (request.handler) request.handler(error);
    return;
  }
  TNErrorRef error;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Looked up again because invalidate may have run while the processes were being ended. The
    // app is then gone, yet nothing is recorded as held.
    auto it = s.states.find(serial);
    // Tested before the missing serial: a NoAssertion request never had an entry and must still be
    // answered as refused, not as invalidated.
    if (request.refuse) {
      error = TNError::make(VitrelErrorDomain, kVitrelErrorRefused,
                            PlistDictionary{{kLocalizedDescriptionKey,
                                             TNFormat("Termination assertion for %@ was refused", request.bundleIdentifier)}});
      if (it != s.states.end()) s.states.erase(it);
    } else if (it == s.states.end()) {
      error = TNError::make(VitrelErrorDomain, kVitrelErrorInvalidated,
                            PlistDictionary{{kLocalizedDescriptionKey,
                                             TNFormat("Termination assertion for %@ was invalidated before it was granted",
                                                      request.bundleIdentifier)}});
    } else {
      it->second = State::Held;
      s.held.emplace(serial, VitrelHeldAssertion{request.bundleIdentifier, request.reason});
    }
  }
  // Called after the unlock, since a handler may invalidate or drop the assertion, and release
  // takes the same non-recursive mutex.
  if (request.handler) request.handler(error);
}

// Sends the answer from the service's queue (or, when no queue could be
// made, from a thread of its own): never on the asker's thread.
void send(uint64_t serial, Request request) {
  Service& s = service();
  auto block = [serial, request = std::move(request)]() mutable { answer(serial, std::move(request)); };
  if (s.queue)
    s.queue->async(std::move(block));
  else
    std::thread(std::move(block)).detach();
}

void submit(uint64_t serial, Request request) {
  Service& s = service();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.holdAnswers) {
      s.waiting.emplace_back(serial, std::move(request));
      return;
    }
  }
  send(serial, std::move(request));
}

// Serves both invalidate and the destructor. Erasing an absent serial does nothing, so the second
// of the two calls is harmless, and serials are not reused, so a late call cannot drop another
// request.
void release(uint64_t serial) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.states.erase(serial);
  s.held.erase(serial);
}

}  // namespace

const char* VitrelTerminationReasonName(VitrelTerminationReason reason) {
  switch (reason) {
    case VitrelTerminationReason::Installation: return "installation";
    case VitrelTerminationReason::CacheDeletion: return "cache deletion";
    case VitrelTerminationReason::Critical: return "critical";
  }
  return "unknown";
}

VitrelTerminationAssertion::~VitrelTerminationAssertion() { release(serial_); }

void VitrelTerminationAssertion::invalidate() { release(serial_); }

std::shared_ptr<VitrelTerminationAssertion> VitrelCreateTerminationAssertion(const std::string& bundleIdentifier,
                                                                            VitrelTerminationReason reason,
                                                                            VitrelAcquisitionHandler handler) {
  Service& s = service();
  uint64_t serial;
  VitrelTestMode mode;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    serial = s.nextSerial++;
    mode = s.mode;
    // NoAssertion leaves no entry because no object will exist to release it.
    if (mode != VitrelTestMode::NoAssertion) s.states.emplace(serial, State::Pending);
  }
  // The refusal is fixed here, so a later mode change does not alter a parked request. The handler
  // may run on the queue before this function returns.
  submit(serial, Request{bundleIdentifier, reason, std::move(handler), mode != VitrelTestMode::Grant});
  if (mode == VitrelTestMode::NoAssertion) return nullptr;
  return std::make_shared<VitrelTerminationAssertion>(bundleIdentifier, reason, serial);
}

std::vector<VitrelHeldAssertion> VitrelHeldAssertionsForTesting() {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<VitrelHeldAssertion> out;
  for (const auto& [serial, held] : s.held) out.push_back(held);
  return out;
}

void VitrelSetModeForTesting(VitrelTestMode mode) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.mode = mode;
}

void VitrelHoldAnswersForTesting(bool hold) {
  Service& s = service();
  std::deque<std::pair<uint64_t, Request>> waiting;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.holdAnswers = hold;
    // Taken out under the lock and sent after it, oldest first.
    if (!hold) waiting.swap(s.waiting);
  }
  for (auto& [serial, request] : waiting) send(serial, std::move(request));
}

void VitrelDrainForTesting() {
  // The queue runs blocks in order, so the empty one finishes after those queued before it. From a
  // handler on that queue it runs in place and waits for nothing.
  if (service().queue) service().queue->sync([] {});
}
