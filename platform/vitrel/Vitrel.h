// Stands in for the platform's application-lifecycle service: termination assertions that keep the app of a bundle identifier from running while the daemon replaces or removes it; the service answers each request (granted or refused) once, on a queue of its own, possibly after the caller has returned. Before it grants one it ends the app's processes, which are recorded device-wide below the device root (VitrelRegisterRunningApplication).
// It does not do: launch apps or hold back their launches while an assertion is held (apps are only the processes registered as theirs); assertions never exclude each other, so holders may take them before or after their other locks.
// Failure: a request is refused (its handler gets a VitrelErrorDomain error and nothing is held) when a process of the app cannot be ended, and while a test switch says so; or no assertion object is made (nullptr, and the handler still gets the refusal later), only under a test switch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/TNError.h"

inline constexpr const char* VitrelErrorDomain = "VitrelErrorDomain";
inline constexpr int64_t kVitrelErrorRefused = 1;
inline constexpr int64_t kVitrelErrorInvalidated = 2;
// A process of the app could not be ended.
inline constexpr int64_t kVitrelErrorTerminationFailed = 3;

// Why the app is held back; the service treats every reason alike here.
enum class VitrelTerminationReason { Installation, CacheDeletion, Critical };
const char* VitrelTerminationReasonName(VitrelTerminationReason reason);

class VitrelTerminationAssertion {
 public:
  VitrelTerminationAssertion(std::string bundleIdentifier, VitrelTerminationReason reason, uint64_t serial)
      : bundleIdentifier_(std::move(bundleIdentifier)), reason_(reason), serial_(serial) {}
  // An assertion dropped without invalidate is given back then.
  ~VitrelTerminationAssertion();
  VitrelTerminationAssertion(const VitrelTerminationAssertion&) = delete;
  VitrelTerminationAssertion& operator=(const VitrelTerminationAssertion&) = delete;

  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  VitrelTerminationReason reason() const { return reason_; }
  // Gives the assertion back (or cancels a request not answered yet, whose
  // handler then gets kVitrelErrorInvalidated). A second call does nothing.
  void invalidate();

 private:
  const std::string bundleIdentifier_;
  const VitrelTerminationReason reason_;
  const uint64_t serial_;
};

// Called once, on the service's queue: no error when granted.
using VitrelAcquisitionHandler = std::function<void(TNErrorRef error)>;

// Asks for a termination assertion; the answer goes to handler.
std::shared_ptr<VitrelTerminationAssertion> VitrelCreateTerminationAssertion(const std::string& bundleIdentifier,
                                                                            VitrelTerminationReason reason,
                                                                            VitrelAcquisitionHandler handler);

// What is held now: granted and not given back, in the order granted.
struct VitrelHeldAssertion {
  std::string bundleIdentifier;
  VitrelTerminationReason reason;
};
std::vector<VitrelHeldAssertion> VitrelHeldAssertionsForTesting();

enum class VitrelTestMode { Grant, Refuse, NoAssertion };
void VitrelSetModeForTesting(VitrelTestMode mode);
// While held, answers wait; releasing sends them in order.
void VitrelHoldAnswersForTesting(bool hold);
// Returns once every answer asked for so far (and not held) has been sent.
void VitrelDrainForTesting();

// --- Running apps, shared by every process of the device.
// Records that the process runs the app (its start time guards against a
// reused process id). The process is ended, and its record dropped, when a
// termination assertion for the app is granted. False with a POSIX-domain
// error when the record cannot be written or the process does not exist.
[[nodiscard]] bool VitrelRegisterRunningApplication(const std::string& bundleIdentifier, pid_t pid,
                                                    TNErrorRef* error);
// The recorded processes of the app that still run.
std::vector<pid_t> VitrelRunningApplicationProcesses(const std::string& bundleIdentifier);
// <device root>/private/var/run/vitrel/RunningApplications.plist
std::string VitrelRunningApplicationsPath();
// Ends the app's recorded processes and waits until they are gone; the
// service calls it before it grants. False (logged) when one is still there.
bool VitrelTerminateRunningApplication(const std::string& bundleIdentifier);
