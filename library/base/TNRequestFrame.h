// What the daemon's and the helper's request frames share: the reply that
// carries only an error, the catch that turns a thrown exception into error
// 4, and the answer of an operation whose body is not part of this build.
#pragma once

#include <functional>
#include <string>

#include "library/base/TNErrors.h"
#include "platform/ipc/PiporaInterface.h"

// The reply arguments of a selector with the error in each error slot and
// nothing in the others.
PiporaArguments TNErrorOnlyReply(const PiporaSelector& selector, const TNErrorRef& error);

// Runs body. An exception it throws becomes error 4 "Got exception: %@ : %@"
// (reason and call stack), logged under function; internal builds then stop
// through TNCrashOnException, other builds hand the error to onException,
// which gives the request its one reply.
void TNRunRequestBody(const std::string& function, const std::function<void()>& body,
                      const std::function<void(const TNErrorRef&)>& onException);
