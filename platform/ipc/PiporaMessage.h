// Stands in for the message encoding of the platform's inter-process service
// layer: one message is a frame, a 4-byte big-endian length followed by a
// binary property list holding the message dictionary.
// It does not do: compression, file-descriptor passing, versioning.
// Failure: a frame that is too long, truncated, not a property list or not a
// message gives a general-domain error value; the connection that read it closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ipc/PiporaValue.h"

// Replies such as a full registry map are large; anything above this is refused.
inline constexpr size_t kPiporaMaxFrameBytes = 64u * 1024 * 1024;

// General-domain codes of the layer's own failures.
inline constexpr int64_t kPiporaErrorConnectionInterrupted = 4097;
inline constexpr int64_t kPiporaErrorConnectionInvalid = 4099;
inline constexpr int64_t kPiporaErrorReplyInvalid = 4101;
inline constexpr int64_t kPiporaErrorMessageMalformed = 4864;

// Makes one of the codes above with its message.
TNErrorRef PiporaMakeError(int64_t code, const std::string& message);

struct PiporaMessage {
  enum class Type { Call, Reply, Failure };
  Type type = Type::Call;
  // A call's identifier (0: no reply wanted); a reply's or failure's call.
  uint64_t identifier = 0;
  std::string selector;       // calls only
  PiporaArguments arguments;  // calls and replies
  TNErrorRef error;           // failures only

  PlistDictionary toPlist() const;
  static std::optional<PiporaMessage> fromPlist(const PlistValue& value, TNErrorRef* error);
};

// The whole frame, length prefix included.
[[nodiscard]] bool PiporaEncodeFrame(const PiporaMessage& message, PlistData* out,
                                     TNErrorRef* error);
// A frame's body (the bytes after the length prefix).
std::optional<PiporaMessage> PiporaDecodeFrameBody(const uint8_t* bytes, size_t length,
                                                   TNErrorRef* error);

enum class PiporaReadResult { Message, Closed, Malformed };
// Reads one frame from a blocking socket. Closed: the peer went away (EOF or a
// socket error) before a frame began or in its middle. *frameBytes, when
// given, receives the frame's size.
PiporaReadResult PiporaReadMessage(int fd, PiporaMessage* out, TNErrorRef* error,
                                   size_t* frameBytes = nullptr);
// Writes all bytes, retrying on EINTR; POSIX error naming the call otherwise.
[[nodiscard]] bool PiporaWriteAll(int fd, const uint8_t* bytes, size_t length, TNErrorRef* error);
