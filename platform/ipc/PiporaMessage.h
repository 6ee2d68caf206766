// Stands in for the message encoding of the platform's inter-process service
// layer: one message is a frame, a 4-byte big-endian length followed by its body:
//   1 byte   type: 'C' call, 'R' reply, 'F' failure, 'H' hello, 'K' acknowledgement
//   8 bytes  identifier, big-endian (a call's; 0: no reply wanted)
//   call:    2-byte big-endian selector length, the selector (printable ASCII),
//            then the arguments
//   reply:   the arguments
//   failure: a binary property list of the error value's dictionary
//   hello, acknowledgement: the 16-byte nonce
// Arguments: a count byte, one kind byte per argument ('N' nil, 'P' property
// list, 'U' file URL, 'E' error value), then, unless all are nil, a binary
// property list: an array of the other arguments in order (a URL as its
// string, an error as its dictionary).
// A connection opens with a handshake: each side first sends a hello carrying
// a fresh random nonce, and a side sends anything else only once it has read
// the other's hello and sent back an acknowledgement of that nonce. So every
// call a side takes was written after the peer read its hello, which went out
// only once the peer's identity had been read: bytes a process wrote before it
// ran the program it now runs never count.
// Decoding is bounded: a frame may not decode to more than a small multiple of
// its own size, nor beyond the budget its reader gives it, whatever its
// objects' references say.
// It does not do: compression, file-descriptor passing, versioning.
// Failure: a frame that is too long, truncated, of an unknown type, with
// arguments that are not property lists of their kinds, with bytes left over
// or over its bounds gives a general-domain error value; the connection that
// read it closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ipc/PiporaValue.h"
#include "platform/plist/PlistSerialization.h"

// Replies such as a full registry map are large; anything above this is refused.
inline constexpr size_t kPiporaMaxFrameBytes = 64u * 1024 * 1024;
// What a service takes from the peers it accepts (requests and their options).
inline constexpr size_t kPiporaMaxRequestFrameBytes = 16u * 1024 * 1024;
// A hello or an acknowledgement; larger frames before the handshake end are refused.
inline constexpr size_t kPiporaMaxHandshakeFrameBytes = 256;
inline constexpr size_t kPiporaNonceBytes = 16;
// What one decoded object is reckoned to cost in memory, beyond its bytes.
inline constexpr size_t kPiporaDecodedObjectCost = 128;

// General-domain codes of the layer's own failures.
inline constexpr int64_t kPiporaErrorConnectionInterrupted = 4097;
inline constexpr int64_t kPiporaErrorConnectionInvalid = 4099;
inline constexpr int64_t kPiporaErrorReplyInvalid = 4101;
inline constexpr int64_t kPiporaErrorMessageMalformed = 4864;

// Makes one of the codes above with its message.
TNErrorRef PiporaMakeError(int64_t code, const std::string& message);

struct PiporaMessage {
  enum class Type { Call, Reply, Failure, Hello, Acknowledgement };
  Type type = Type::Call;
  // A call's identifier (0: no reply wanted); a reply's or failure's call.
  uint64_t identifier = 0;
  std::string selector;       // calls only
  PiporaArguments arguments;  // calls and replies
  TNErrorRef error;           // failures only
  PlistData nonce;            // hellos (the sender's) and acknowledgements (the peer's)

};

// At most this many arguments cross in one message.
inline constexpr size_t kPiporaMaxArguments = 32;

// The whole frame, length prefix included.
[[nodiscard]] bool PiporaEncodeFrame(const PiporaMessage& message, PlistData* out,
                                     TNErrorRef* error);
// The same, taking the message's arguments (the message is left without them).
[[nodiscard]] bool PiporaEncodeFrame(PiporaMessage&& message, PlistData* out, TNErrorRef* error);
// The decoding bounds of a frame body of `length` bytes whose reader can spend
// at most `budget` bytes on it: objects and string bytes in proportion to the
// length, and their reckoned cost within the budget.
PlistLimits PiporaFrameDecodeLimits(size_t length, size_t budget);
// The most a frame body of `length` bytes may cost decoded, whatever its budget.
size_t PiporaFrameDecodeCost(size_t length);
// A frame's body (the bytes after the length prefix), within
// PiporaFrameDecodeLimits(length, kPiporaMaxFrameBytes) or the limits given.
std::optional<PiporaMessage> PiporaDecodeFrameBody(const uint8_t* bytes, size_t length,
                                                   TNErrorRef* error);
std::optional<PiporaMessage> PiporaDecodeFrameBody(const uint8_t* bytes, size_t length,
                                                   TNErrorRef* error, const PlistLimits& limits);
// What a decoded message is reckoned to hold in memory.
size_t PiporaReckonedSize(const PiporaMessage& message);

enum class PiporaReadResult { Message, Closed, Malformed };
// Reads one frame from a blocking socket. Closed: the peer went away (EOF or a
// socket error) before a frame began or in its middle. *frameBytes, when
// given, receives the frame's size.
PiporaReadResult PiporaReadMessage(int fd, PiporaMessage* out, TNErrorRef* error,
                                   size_t* frameBytes = nullptr);
// Writes all bytes, retrying on EINTR; POSIX error naming the call otherwise.
[[nodiscard]] bool PiporaWriteAll(int fd, const uint8_t* bytes, size_t length, TNErrorRef* error);
// The handshake over a blocking socket, for peers that speak frames
// themselves: sends a hello, reads the other side's and acknowledges it.
[[nodiscard]] bool PiporaPerformHandshake(int fd, TNErrorRef* error);
