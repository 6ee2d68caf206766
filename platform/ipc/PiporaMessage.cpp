// Framing and the message dictionary: {"T": "C"|"R"|"F", "I": id, "S": selector,
// "A": [tagged arguments], "E": error}.
#include "platform/ipc/PiporaMessage.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/plist/PlistSerialization.h"

TNErrorRef PiporaMakeError(int64_t code, const std::string& message) {
  PlistDictionary info;
  info.set(kLocalizedDescriptionKey, message);
  return TNError::make(kGeneralErrorDomain, code, std::move(info));
}

PlistDictionary PiporaMessage::toPlist() const {
  PlistDictionary d;
  switch (type) {
    case Type::Call: d.set("T", "C"); break;
    case Type::Reply: d.set("T", "R"); break;
    case Type::Failure: d.set("T", "F"); break;
  }
  d.set("I", PlistValue(static_cast<unsigned long long>(identifier)));
  if (type == Type::Call) d.set("S", selector);
  if (type != Type::Failure) {
    PlistArray args;
    args.reserve(arguments.size());
    for (const PiporaValue& a : arguments) args.push_back(a.toWire());
    d.set("A", std::move(args));
  } else {
    d.set("E", error ? error->toPlist() : PlistDictionary{});
  }
  return d;
}

std::optional<PiporaMessage> PiporaMessage::fromPlist(const PlistValue& value, TNErrorRef* error) {
  auto malformed = [&](const char* why) -> std::optional<PiporaMessage> {
    TNSetError(error, PiporaMakeError(kPiporaErrorMessageMalformed, why));
    return std::nullopt;
  };
  const PlistDictionary* d = value.dictionary();
  if (!d) return malformed("message is not a dictionary");
  const std::string* type = d->string("T");
  const PlistValue* id = d->find("I");
  if (!type || !id || !id->isInteger()) return malformed("message lacks its type or identifier");
  PiporaMessage m;
  m.identifier = id->uint64Value();
  if (*type == "C") m.type = Type::Call;
  else if (*type == "R") m.type = Type::Reply;
  else if (*type == "F") m.type = Type::Failure;
  else return malformed("unknown message type");

  if (m.type == Type::Call) {
    const std::string* sel = d->string("S");
    if (!sel || sel->empty()) return malformed("call without a selector");
    m.selector = *sel;
  }
  if (m.type == Type::Failure) {
    const PlistValue* e = d->find("E");
    m.error = e ? TNError::fromPlist(*e) : nullptr;
    if (!m.error) return malformed("failure without an error");
    return m;
  }
  const PlistArray* args = d->array("A");
  if (!args) return malformed("message without arguments");
  m.arguments.reserve(args->size());
  for (const PlistValue& wire : *args) {
    std::optional<PiporaValue> v = PiporaValue::fromWire(wire);
    if (!v) return malformed("argument of unknown form");
    m.arguments.push_back(std::move(*v));
  }
  return m;
}

bool PiporaEncodeFrame(const PiporaMessage& message, PlistData* out, TNErrorRef* error) {
  PlistData body;
  if (!PlistEncodeBinary(PlistValue(message.toPlist()), &body, error)) return false;
  if (body.size() > kPiporaMaxFrameBytes) {
    TNSetError(error, PiporaMakeError(kPiporaErrorMessageMalformed, "message is too large to send"));
    return false;
  }
  PlistData frame(4 + body.size());
  uint32_t n = static_cast<uint32_t>(body.size());
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  memcpy(frame.data() + 4, body.data(), body.size());
  *out = std::move(frame);
  return true;
}

std::optional<PiporaMessage> PiporaDecodeFrameBody(const uint8_t* bytes, size_t length,
                                                   TNErrorRef* error) {
  PlistLimits limits;
  limits.maxInputBytes = kPiporaMaxFrameBytes;
  limits.maxDepth = 128;
  limits.maxObjects = 4u * 1024 * 1024;
  TNErrorRef decodeError;
  std::optional<PlistValue> value = PlistDecodeBinary(bytes, length, &decodeError, limits);
  if (!value) {
    TNSetError(error, TNError::make(kGeneralErrorDomain, kPiporaErrorMessageMalformed,
                                    {{kLocalizedDescriptionKey, "message is not a property list"}},
                                    decodeError));
    return std::nullopt;
  }
  return PiporaMessage::fromPlist(*value, error);
}

namespace {
// 1: all read; 0: EOF before the first byte or in the middle; -1: socket error.
int readFully(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 1;
}
}  // namespace

PiporaReadResult PiporaReadMessage(int fd, PiporaMessage* out, TNErrorRef* error, size_t* frameBytes) {
  uint8_t header[4];
  if (readFully(fd, header, 4) != 1) {
    TNSetError(error, PiporaMakeError(kPiporaErrorConnectionInterrupted, "peer closed the connection"));
    return PiporaReadResult::Closed;
  }
  uint32_t n = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
               (uint32_t(header[2]) << 8) | uint32_t(header[3]);
  if (n == 0 || n > kPiporaMaxFrameBytes) {
    TNSetError(error, PiporaMakeError(kPiporaErrorMessageMalformed, "frame length out of bounds"));
    return PiporaReadResult::Malformed;
  }
  // Grown as the bytes come, so a peer that announces a large frame and sends
  // little costs little.
  constexpr size_t kChunk = 1u << 20;
  PlistData body;
  while (body.size() < n) {
    size_t old = body.size();
    size_t chunk = std::min<size_t>(n - old, kChunk);
    body.resize(old + chunk);
    if (readFully(fd, body.data() + old, chunk) != 1) {
      TNSetError(error, PiporaMakeError(kPiporaErrorConnectionInterrupted, "peer closed the connection"));
      return PiporaReadResult::Closed;
    }
  }
  if (frameBytes) *frameBytes = n;
  std::optional<PiporaMessage> m = PiporaDecodeFrameBody(body.data(), body.size(), error);
  if (!m) return PiporaReadResult::Malformed;
  *out = std::move(*m);
  return PiporaReadResult::Message;
}

bool PiporaWriteAll(int fd, const uint8_t* bytes, size_t length, TNErrorRef* error) {
  while (length > 0) {
    ssize_t w = send(fd, bytes, length, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      TNSetError(error, TNError::posix(err, std::string("send: ") + strerror(err)));
      return false;
    }
    bytes += w;
    length -= static_cast<size_t>(w);
  }
  return true;
}
