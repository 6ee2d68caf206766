// Framing and the message dictionary: {"T": "C"|"R"|"F"|"H"|"K", "I": id,
// "S": selector, "A": [tagged arguments], "E": error, "N": nonce}.
#include "platform/ipc/PiporaMessage.h"

#include <sys/random.h>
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
    case Type::Hello: d.set("T", "H"); break;
    case Type::Acknowledgement: d.set("T", "K"); break;
  }
  d.set("I", PlistValue(static_cast<unsigned long long>(identifier)));
  if (type == Type::Hello || type == Type::Acknowledgement) {
    d.set("N", nonce);
    return d;
  }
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
  else if (*type == "H") m.type = Type::Hello;
  else if (*type == "K") m.type = Type::Acknowledgement;
  else return malformed("unknown message type");

  if (m.type == Type::Hello || m.type == Type::Acknowledgement) {
    const PlistData* nonce = d->data("N");
    if (!nonce || nonce->size() != kPiporaNonceBytes) return malformed("handshake without its nonce");
    m.nonce = *nonce;
    return m;
  }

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

namespace {
// What a client connection may spend on one reply by default.
constexpr size_t kDefaultDecodeBudget = 1024u * 1024 * 1024;
// String and data bytes a frame may decode to, per byte of the frame: a
// binary list can name one string many times, so its decoded size is not
// bounded by its own. Our own encoder shares only strings, and keys of a few
// dozen bytes named by references of two or three stay well below this.
constexpr size_t kDecodedBytesPerFrameByte = 8;
constexpr size_t kDecodedBytesAllowance = 64 * 1024;
}  // namespace

PlistLimits PiporaFrameDecodeLimits(size_t length, size_t budget) {
  PlistLimits limits;
  limits.maxInputBytes = length;
  limits.maxDepth = 128;
  // Every decoded object but the top one is named by a reference of at least
  // one byte; only a shared container makes more, and our encoder shares none.
  limits.maxObjects = std::min<size_t>({length + 64, budget / kPiporaDecodedObjectCost, 4u * 1024 * 1024});
  limits.maxDecodedBytes = std::min(length * kDecodedBytesPerFrameByte + kDecodedBytesAllowance, budget);
  return limits;
}

std::optional<PiporaMessage> PiporaDecodeFrameBody(const uint8_t* bytes, size_t length, TNErrorRef* error,
                                                   const PlistLimits& limits) {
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

std::optional<PiporaMessage> PiporaDecodeFrameBody(const uint8_t* bytes, size_t length,
                                                   TNErrorRef* error) {
  return PiporaDecodeFrameBody(bytes, length, error, PiporaFrameDecodeLimits(length, kDefaultDecodeBudget));
}

namespace {
size_t reckon(const PlistValue& v) {
  size_t size = kPiporaDecodedObjectCost;
  switch (v.type()) {
    case PlistValue::Type::String: size += v.string()->size(); break;
    case PlistValue::Type::Data: size += v.data()->size(); break;
    case PlistValue::Type::Array:
      for (const PlistValue& e : *v.array()) size += reckon(e);
      break;
    case PlistValue::Type::Dictionary:
      for (const auto& [k, e] : *v.dictionary()) size += k.size() + reckon(e);
      break;
    default: break;
  }
  return size;
}
}  // namespace

size_t PiporaReckonedSize(const PiporaMessage& message) {
  size_t size = sizeof(PiporaMessage) + message.selector.size();
  for (const PiporaValue& a : message.arguments) {
    if (a.isError() && a.error()) size += reckon(PlistValue(a.error()->toPlist()));
    else if (const URL* url = a.url()) size += kPiporaDecodedObjectCost + url->description().size();
    else size += reckon(a.plist());
  }
  if (message.error) size += reckon(PlistValue(message.error->toPlist()));
  return size;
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

bool PiporaPerformHandshake(int fd, TNErrorRef* error) {
  PiporaMessage hello;
  hello.type = PiporaMessage::Type::Hello;
  hello.nonce.resize(kPiporaNonceBytes);
  if (getrandom(hello.nonce.data(), hello.nonce.size(), 0) != static_cast<ssize_t>(hello.nonce.size())) {
    TNSetError(error, TNError::posix(errno, "getrandom failed"));
    return false;
  }
  PlistData frame;
  if (!PiporaEncodeFrame(hello, &frame, error) || !PiporaWriteAll(fd, frame.data(), frame.size(), error))
    return false;
  PiporaMessage theirs;
  if (PiporaReadMessage(fd, &theirs, error) != PiporaReadResult::Message) return false;
  if (theirs.type != PiporaMessage::Type::Hello) {
    TNSetError(error, PiporaMakeError(kPiporaErrorMessageMalformed, "the peer did not open with a hello"));
    return false;
  }
  PiporaMessage ack;
  ack.type = PiporaMessage::Type::Acknowledgement;
  ack.nonce = theirs.nonce;
  if (!PiporaEncodeFrame(ack, &frame, error) || !PiporaWriteAll(fd, frame.data(), frame.size(), error))
    return false;
  PiporaMessage theirAck;
  if (PiporaReadMessage(fd, &theirAck, error) != PiporaReadResult::Message) return false;
  if (theirAck.type != PiporaMessage::Type::Acknowledgement || theirAck.nonce != hello.nonce) {
    TNSetError(error, PiporaMakeError(kPiporaErrorMessageMalformed, "the peer did not acknowledge the hello"));
    return false;
  }
  return true;
}
