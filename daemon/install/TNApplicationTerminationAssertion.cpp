// Taking a termination assertion: ask, then wait for the service's answer.
// The answer may come after the initialiser has returned (when the service
// made no assertion object), so what the answer writes lives in shared state
// that the handler keeps alive, never on the waiting thread's stack.
#include "daemon/install/TNApplicationTerminationAssertion.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/log/Syslane.h"
#include "platform/queue/WorkQueue.h"

namespace {

// Turns the service's asynchronous answer into a blocking call. The initialiser hands the service
// a handler, keeps the returned object, and sleeps on a semaphore that the handler signals once it
// has noted success or refusal. A holder then owns the result until it calls invalidate, and the
// destructor enforces that by aborting while the assertion is still set.
constexpr const char* kInitFunction = "-[TNApplicationTerminationAssertion initWithBundleIdentifier:reason:]";
constexpr const char* kHandlerFunction =
    "__69-[TNApplicationTerminationAssertion initWithBundleIdentifier:reason:]_block_invoke";

struct Acquisition {
  CountingSemaphore semaphore{0};
  std::atomic<bool> failed{false};
};

}  // namespace

std::shared_ptr<TNApplicationTerminationAssertion> TNApplicationTerminationAssertion::initWithBundleIdentifier(
    const std::string& identifier, TNTerminationAssertionReason reason) {
  auto object = std::make_shared<TNApplicationTerminationAssertion>();
  std::shared_ptr<Acquisition> acquisition(new (std::nothrow) Acquisition());
  if (!acquisition) {
    TNLog(kSyslaneLevelError, kInitFunction, "Failed to create completion semaphore: %s", strerror(ENOMEM));
    return nullptr;
  }
  // The reason type is a plain uint8_t, so a caller can pass a value outside the enum: 2, for
  // example, matches no case, is logged as "Unknown reason: 2" and aborts before the service is
  // asked.
  VitrelTerminationReason serviceReason;
  switch (reason) {
    case TNTerminationAssertionReasonCritical: serviceReason = VitrelTerminationReason::Critical; break;
    case TNTerminationAssertionReasonCacheDeletion: serviceReason = VitrelTerminationReason::CacheDeletion; break;
    case TNTerminationAssertionReasonInstallation: serviceReason = VitrelTerminationReason::Installation; break;
    default:
      TNLog(kSyslaneLevelError, kInitFunction, "Unknown reason: %d", static_cast<int>(reason));
      abort();
  }
  object->setTermAssertion(VitrelCreateTerminationAssertion(
      identifier, serviceReason, [acquisition, identifier](TNErrorRef error) {
        if (error) {
          TNLog(kSyslaneLevelError, kHandlerFunction, "Failed to acquire termination assertion for %@ : %@",
                identifier, error);
          // Stored before the signal, because the waiter reads the flag as soon as it wakes; in
          // the other order it could miss a refusal and return the assertion as granted.
          acquisition->failed.store(true);
        }
        acquisition->semaphore.signal();
      }));
  // Returns without waiting, since with no assertion object there may be no answer to wake this
  // thread. The destructor accepts the dropped object because its field is null.
  if (!object->termAssertion()) {
    TNLog(kSyslaneLevelError, kInitFunction, "Could not get a termination assertion object for %@", identifier);
    return nullptr;
  }
  acquisition->semaphore.wait();
  if (acquisition->failed.load()) {
    // Needed before the return: dropping the last reference runs the destructor, which aborts
    // while the field is set.
    object->invalidate();
    return nullptr;
  }
  return object;
}

TNApplicationTerminationAssertion::~TNApplicationTerminationAssertion() {
  if (termAssertion_) {
    fprintf(stderr, "daemon/TNApplicationTerminationAssertion: Assertion `nil == self.termAssertion' failed.\n");
    fflush(stderr);
    abort();
  }
}

void TNApplicationTerminationAssertion::invalidate() {
  if (termAssertion_) termAssertion_->invalidate();
  // Clearing the field makes a second call do nothing and lets the destructor pass.
  termAssertion_.reset();
}
