// Stands in for the platform's event streams: a named stream delivers
// dictionary events ({"Name": event name, "UserInfo": values}) to the one
// handler a process set for it, on the queue it gave. Subscribers are datagram
// sockets in <device root>/private/var/run/pipora/events/<stream>; a poster
// sends to each of them.
// It does not do: keep events for processes that are not running, or start a
// program for an event.
// Failure: setting a handler or posting gives a POSIX error naming the call;
// events from a sender that is neither root nor this process's user, and
// datagrams that are not such a dictionary, are dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/plist/PlistValue.h"
#include "platform/queue/WorkQueue.h"

inline constexpr const char* kPiporaEventKeyName = "Name";
inline constexpr const char* kPiporaEventKeyUserInfo = "UserInfo";

using PiporaEventHandler = std::function<void(const PlistDictionary& event)>;

// Replaces the process's handler for the stream; the queue must be serial.
[[nodiscard]] bool PiporaSetEventStreamHandler(const std::string& stream, std::shared_ptr<WorkQueue> queue,
                                               PiporaEventHandler handler, TNErrorRef* error);
// Stops delivery of a stream to this process.
void PiporaRemoveEventStreamHandler(const std::string& stream);

// Posts one event to every subscriber of the stream; no subscriber is no failure.
[[nodiscard]] bool PiporaPostEvent(const std::string& stream, const std::string& name,
                                   const PlistDictionary& userInfo, TNErrorRef* error);
