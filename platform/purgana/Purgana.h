// Stands in for the platform's cache-deletion service: a program registers
// callbacks under a name (it then serves that name over the service layer),
// and the service, or a tool acting for it, calls them there.
// It does not do: decide by itself when or how much to purge, remember
// registrations across restarts, or ask more than one registered name at once.
// Failure: registration gives false and an error value when the name cannot be
// served; a call gives false and an error value when the name cannot be
// reached, the callback's side goes away, or the caller lacks the caller
// entitlement (each call is judged by the process that sent it, and a refused
// call is answered with a POSIX-domain EPERM error naming the entitlement).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/plist/PlistValue.h"

// Keys of the info and reply dictionaries.
inline constexpr const char* kPurganaVolumeKey = "PURGANA_VOLUME";
inline constexpr const char* kPurganaAmountKey = "PURGANA_AMOUNT";
// The entitlement (boolean YES) a peer needs to call registered callbacks:
// only the cache-deletion service, and tools acting for it, hold it.
inline constexpr const char* kPurganaCallerEntitlement = "com.corvane.private.purgana.caller";

// Urgency levels 1 (lowest) to 4.
using PurganaInfoCallback = std::function<PlistDictionary(int32_t urgency, const PlistDictionary& info)>;
using PurganaCancelCallback = std::function<void()>;

// Serves the four callbacks under `name` until the process ends (or, in
// tests, until PurganaUnregisterInfoCallbacks). Callbacks run on the calling
// connection's own queue, so different calls may run at once.
[[nodiscard]] bool PurganaRegisterInfoCallbacks(const std::string& name, PurganaInfoCallback purgeable,
                                                PurganaInfoCallback purge, PurganaCancelCallback cancel,
                                                PurganaInfoCallback periodic, TNErrorRef* error = nullptr);
// Stops serving `name` (tests; a registered program keeps its registration).
void PurganaUnregisterInfoCallbacks(const std::string& name);

// The service's side: calls one callback of the program registered as `name`
// (which is started on demand when it is in the service registry).
enum class PurganaInfoCall { Purgeable, Purge, Periodic };
[[nodiscard]] bool PurganaCallInfoCallback(const std::string& name, PurganaInfoCall call, int32_t urgency,
                                           const PlistDictionary& info, PlistDictionary* reply,
                                           TNErrorRef* error = nullptr);
// True once the cancel callback has run.
[[nodiscard]] bool PurganaCallCancelCallback(const std::string& name, TNErrorRef* error = nullptr);
