// Framing and the message dictionary: {"T": "C"|"R"|"F"|"H"|"K", "I": id,
// "S": selector, "A": [tagged arguments], "E": error, "N": nonce}.
#include "platform/ipc/PiporaMessage.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/plist/PlistSerialization.h"

// The text goes under the localized description key, so it is what a reader of the error is shown;
// the code alone tells one failure of the layer from another.
TNErrorRef PiporaMakeError(int64_t code, const std::string& message) {
  PlistDictionary info;
  info.set(kLocalizedDescriptionKey, message);
  return TNError::make(kGeneralErrorDomain, code, std::move(info));
}

namespace {
// What a client connection may spend on one reply by default.
constexpr size_t kDefaultDecodeBudget = 1024u * 1024 * 1024;
// String and data bytes a frame may decode to, per byte of the frame: a
// binary list can name one string many times, so its decoded size is not
// bounded by its own. Our own encoder shares only strings, and keys of a few
// dozen bytes named by references of two or three stay well below this.
constexpr size_t kDecodedBytesPerFrameByte = 8;
// The flat part of the string budget: it lets a short frame name a long key several times. A body
// of 100 bytes may decode to 800 + 65536 bytes.
constexpr size_t kDecodedBytesAllowance = 64 * 1024;
}  // namespace

// Adds the object bound and the byte bound of PiporaFrameDecodeLimits without a budget or the cap
// on objects. For a length of 1000 that is 1064 * 128 + 8000 + 65536 = 209728. Change the two
// functions together, or this stops being the upper bound.
size_t PiporaFrameDecodeCost(size_t length) {
  return (length + 64) * kPiporaDecodedObjectCost + length * kDecodedBytesPerFrameByte + kDecodedBytesAllowance;
}

// Each limit is the smaller of what the length justifies and what the budget allows. With length
// 1000 and a budget of 1 GiB the length decides: 1064 objects and 73536 bytes. With a budget of 64
// KiB the budget decides: 512 objects and 65536 bytes. The fixed cap of 4 Mi objects matters only
// for bodies of about 4 MiB and up.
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

namespace {

// The type byte and the 8 identifier bytes. The 4-byte length prefix is not counted, because the
// decoder is handed the body without it.
constexpr size_t kHeaderBytes = 9;

char typeByte(PiporaMessage::Type type) {
  switch (type) {
    case PiporaMessage::Type::Call: return 'C';
    case PiporaMessage::Type::Reply: return 'R';
    case PiporaMessage::Type::Failure: return 'F';
    case PiporaMessage::Type::Hello: return 'H';
    case PiporaMessage::Type::Acknowledgement: return 'K';
  }
  // Reached only by a value outside the enum; the decoder refuses this byte as an unknown type.
  return '?';
}

// Space (0x20) and DEL (0x7f) are refused along with control bytes and everything from 0x80 up. An
// empty string passes, so both the encoder and the decoder test for emptiness themselves.
bool selectorIsPrintable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// Writes the highest byte first: v = 0x0123 with width 2 gives 01 23. Bits above the width are
// dropped silently, so a caller must check the range first, as the encoder does for the selector's
// size. Width may be at most 8.
void putBE(PlistData* out, uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The inverse of putBE. It checks no bounds: the caller must know that width bytes are there to
// read.
uint64_t getBE(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

TNErrorRef malformedError(const char* why) { return PiporaMakeError(kPiporaErrorMessageMalformed, why); }

// Appends the argument block, moving the values into its property list.
bool encodeArguments(PiporaArguments& arguments, PlistData* out, TNErrorRef* error) {
  // Checked before anything is appended; it also keeps the count within the single byte written
  // next.
  if (arguments.size() > kPiporaMaxArguments) {
    TNSetError(error, malformedError("message has too many arguments"));
    return false;
  }
  out->push_back(static_cast<uint8_t>(arguments.size()));
  PlistArray values;
  for (PiporaValue& a : arguments) {
    // Writes one kind byte per argument, but adds a list element only for those that are not nil.
    // {plist, nil, URL} becomes 3 'P' 'N' 'U' and a list of two elements, which the decoder pairs
    // up again by skipping each 'N'.
    if (const URL* u = a.url(); u && !u->empty()) {
      out->push_back('U');
      values.emplace_back(u->description());
    } else if (TNErrorRef e = a.error()) {
      out->push_back('E');
      values.emplace_back(e->toPlist());
    } else if (a.isPlist()) {
      out->push_back('P');
      // Takes the value out of the argument, so the caller's arguments are spent even if encoding
      // the list fails below.
      values.push_back(a.takePlist());
    } else {
      out->push_back('N');
    }
  }
  // With nothing but nils no list follows, not even an empty one; the decoder refuses bytes after
  // the kinds in that case.
  if (values.empty()) return true;
  PlistData list;
  if (!PlistEncodeBinary(PlistValue(std::move(values)), &list, error)) return false;
  out->insert(out->end(), list.begin(), list.end());
  return true;
}

}  // namespace

// The temporary copy selects the overload that consumes its message, so the caller's arguments
// stay intact at the price of copying them. Passing message itself would call this function again.
bool PiporaEncodeFrame(const PiporaMessage& message, PlistData* out, TNErrorRef* error) {
  return PiporaEncodeFrame(PiporaMessage(message), out, error);
}

// Builds the frame in a local buffer and moves it to *out only at the end, so a failure leaves
// *out as it was. The message's arguments may already be gone by then.
bool PiporaEncodeFrame(PiporaMessage&& message, PlistData* out, TNErrorRef* error) {
  PlistData frame;
  frame.reserve(64);
  // Room for the length prefix, which is filled in once the body's size is known.
  frame.resize(4);
  frame.push_back(static_cast<uint8_t>(typeByte(message.type)));
  putBE(&frame, message.identifier, 8);
  switch (message.type) {
    case PiporaMessage::Type::Call:
      // The size must fit the 2-byte field, or putBE would cut it and the decoder would take the
      // rest of the selector for arguments.
      if (message.selector.empty() || message.selector.size() > 0xFFFF || !selectorIsPrintable(message.selector)) {
        TNSetError(error, malformedError("call without a usable selector"));
        return false;
      }
      putBE(&frame, message.selector.size(), 2);
      frame.insert(frame.end(), message.selector.begin(), message.selector.end());
      if (!encodeArguments(message.arguments, &frame, error)) return false;
      break;
    case PiporaMessage::Type::Reply:
      if (!encodeArguments(message.arguments, &frame, error)) return false;
      break;
    case PiporaMessage::Type::Failure: {
      PlistData list;
      // A failure without an error value is still sent, with an empty dictionary in its place.
      PlistDictionary e = message.error ? message.error->toPlist() : PlistDictionary{};
      if (!PlistEncodeBinary(PlistValue(std::move(e)), &list, error)) return false;
      frame.insert(frame.end(), list.begin(), list.end());
      break;
    }
    case PiporaMessage::Type::Hello:
    case PiporaMessage::Type::Acknowledgement:
      if (message.nonce.size() != kPiporaNonceBytes) {
        TNSetError(error, malformedError("handshake without its nonce"));
        return false;
      }
      frame.insert(frame.end(), message.nonce.begin(), message.nonce.end());
      break;
  }
  // URLs and errors were encoded from copies, so clearing is what leaves the message without
  // arguments whatever their kinds.
  message.arguments.clear();
  // The prefix counts the bytes after itself. A hello has a body of 1 + 8 + 16 = 25 bytes, so its
  // prefix is 00 00 00 19. The limit check has to come before the prefix is written, as it also
  // ensures that the size fits 32 bits.
  size_t body = frame.size() - 4;
  if (body > kPiporaMaxFrameBytes) {
    TNSetError(error, malformedError("message is too large to send"));
    return false;
  }
  for (unsigned i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(body >> (8 * (3 - i)));
  *out = std::move(frame);
  return true;
}

std::optional<PiporaMessage> PiporaDecodeFrameBody(const uint8_t* bytes, size_t length, TNErrorRef* error,
                                                   const PlistLimits& limits) {
  auto malformed = [&](const char* why) -> std::optional<PiporaMessage> {
    TNSetError(error, malformedError(why));
    return std::nullopt;
  };
  if (length < kHeaderBytes) return malformed("message is shorter than its header");
  if (length > limits.maxInputBytes) return malformed("message is larger than the limit");
  PiporaMessage m;
  switch (bytes[0]) {
    case 'C': m.type = PiporaMessage::Type::Call; break;
    case 'R': m.type = PiporaMessage::Type::Reply; break;
    case 'F': m.type = PiporaMessage::Type::Failure; break;
    case 'H': m.type = PiporaMessage::Type::Hello; break;
    case 'K': m.type = PiporaMessage::Type::Acknowledgement; break;
    default: return malformed("unknown message type");
  }
  m.identifier = getBE(bytes + 1, 8);
  size_t at = kHeaderBytes;
  auto decodeList = [&](const char* what) -> std::optional<PlistValue> {
    TNErrorRef decodeError;
    std::optional<PlistValue> value = PlistDecodeBinary(bytes + at, length - at, &decodeError, limits);
    if (!value)
      TNSetError(error, TNError::make(kGeneralErrorDomain, kPiporaErrorMessageMalformed,
                                      {{kLocalizedDescriptionKey, what}}, decodeError));
    return value;
  };
  if (m.type == PiporaMessage::Type::Hello || m.type == PiporaMessage::Type::Acknowledgement) {
    if (length - at != kPiporaNonceBytes) return malformed("handshake without its nonce");
    m.nonce.assign(bytes + at, bytes + length);
    return m;
  }
  if (m.type == PiporaMessage::Type::Failure) {
    std::optional<PlistValue> e = decodeList("failure is not a property list");
    if (!e) return std::nullopt;
    m.error = TNError::fromPlist(*e);
    if (!m.error) return malformed("failure without an error");
    return m;
  }
  if (m.type == PiporaMessage::Type::Call) {
    if (length - at < 2) return malformed("call without a selector");
    size_t n = static_cast<size_t>(getBE(bytes + at, 2));
    at += 2;
    if (n == 0 || n > length - at) return malformed("call without a selector");
    m.selector.assign(reinterpret_cast<const char*>(bytes + at), n);
    if (!selectorIsPrintable(m.selector)) return malformed("selector of unprintable bytes");
    at += n;
  }
  if (at >= length) return malformed("message without arguments");
  size_t count = bytes[at++];
  if (count > kPiporaMaxArguments || count > length - at) return malformed("message without its argument kinds");
  const uint8_t* kinds = bytes + at;
  at += count;
  size_t present = 0;
  for (size_t i = 0; i < count; ++i) {
    if (kinds[i] == 'N') continue;
    if (kinds[i] != 'P' && kinds[i] != 'U' && kinds[i] != 'E') return malformed("argument of unknown kind");
    ++present;
  }
  m.arguments.resize(count);
  if (present == 0) {
    if (at != length) return malformed("bytes after the arguments");
    return m;
  }
  std::optional<PlistValue> list = decodeList("arguments are not a property list");
  if (!list) return std::nullopt;
  // Read as it was decoded: each argument shares the decoded tree (a change
  // would copy the whole list out of it first).
  const PlistArray* values = std::as_const(*list).array();
  if (!values || values->size() != present) return malformed("arguments do not match their kinds");
  size_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (kinds[i] == 'N') continue;
    const PlistValue& value = (*values)[v++];
    if (kinds[i] == 'P') {
      m.arguments[i] = PiporaValue(PlistValue(value));
    } else if (kinds[i] == 'U') {
      const std::string* text = value.string();
      URL url = text ? URL::fromString(*text) : URL();
      if (url.empty()) return malformed("URL argument that is not a URL");
      m.arguments[i] = PiporaValue(std::move(url));
    } else {
      TNErrorRef e = TNError::fromPlist(value);
      if (!e) return malformed("error argument that is not an error");
      m.arguments[i] = PiporaValue(std::move(e));
    }
  }
  return m;
}

std::optional<PiporaMessage> PiporaDecodeFrameBody(const uint8_t* bytes, size_t length,
                                                   TNErrorRef* error) {
  return PiporaDecodeFrameBody(bytes, length, error, PiporaFrameDecodeLimits(length, kDefaultDecodeBudget));
}

namespace {
// Charges the fixed object cost for each value, containers included, plus the bytes of strings,
// data and keys. An array of "ab" and "cde" comes to 3 * 128 + 5 = 389. Keys add only their bytes.
// It recurses once per level of nesting.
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
    // An error is measured by its property-list form, which is built just for this and dropped
    // again.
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
    // n is above zero here, so a result of 0 can only mean that the peer has ended its side of the
    // stream.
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

// *out is written only when the result is Message. A socket error and an EOF give the same
// interrupted error; errno is not passed on.
PiporaReadResult PiporaReadMessage(int fd, PiporaMessage* out, TNErrorRef* error, size_t* frameBytes) {
  uint8_t header[4];
  if (readFully(fd, header, 4) != 1) {
    TNSetError(error, PiporaMakeError(kPiporaErrorConnectionInterrupted, "peer closed the connection"));
    return PiporaReadResult::Closed;
  }
  // The casts come before the shifts: a plain uint8_t is promoted to int, and 0x80 << 24 does not
  // fit one.
  uint32_t n = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
               (uint32_t(header[2]) << 8) | uint32_t(header[3]);
  // After this return the announced body is still unread, so the stream has no known frame
  // boundary and the socket cannot be read further.
  if (n == 0 || n > kPiporaMaxFrameBytes) {
    TNSetError(error, PiporaMakeError(kPiporaErrorMessageMalformed, "frame length out of bounds"));
    return PiporaReadResult::Malformed;
  }
  // Grown as the bytes come, so a peer that announces a large frame and sends
  // little costs little.
  constexpr size_t kChunk = 1u << 20;
  PlistData body;
  // A frame of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB, and body grows by a chunk only once
  // the one before it has arrived in full.
  while (body.size() < n) {
    size_t old = body.size();
    size_t chunk = std::min<size_t>(n - old, kChunk);
    body.resize(old + chunk);
    if (readFully(fd, body.data() + old, chunk) != 1) {
      TNSetError(error, PiporaMakeError(kPiporaErrorConnectionInterrupted, "peer closed the connection"));
      return PiporaReadResult::Closed;
    }
  }
  // Set before decoding, so the caller learns the size of a malformed body too. It leaves out the
  // 4-byte prefix.
  if (frameBytes) *frameBytes = n;
  std::optional<PiporaMessage> m = PiporaDecodeFrameBody(body.data(), body.size(), error);
  if (!m) return PiporaReadResult::Malformed;
  *out = std::move(*m);
  return PiporaReadResult::Message;
}

// send() may take only part of the bytes, so the loop goes on from where it stopped. On failure
// some bytes may already have gone out, and the stream may end in the middle of a frame.
bool PiporaWriteAll(int fd, const uint8_t* bytes, size_t length, TNErrorRef* error) {
  while (length > 0) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t w = send(fd, bytes, length, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because building the message may change it.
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
  // The hello goes out before anything is read. Both sides do the same, and if both waited for the
  // other's hello first, neither would ever go on.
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
  // Sends the peer's nonce back, not ours; it proves that its hello was read here.
  ack.nonce = theirs.nonce;
  if (!PiporaEncodeFrame(ack, &frame, error) || !PiporaWriteAll(fd, frame.data(), frame.size(), error))
    return false;
  PiporaMessage theirAck;
  if (PiporaReadMessage(fd, &theirAck, error) != PiporaReadResult::Message) return false;
  // The acknowledgement must carry the nonce made for this call, so one that answers an earlier
  // handshake does not match.
  if (theirAck.type != PiporaMessage::Type::Acknowledgement || theirAck.nonce != hello.nonce) {
    TNSetError(error, PiporaMakeError(kPiporaErrorMessageMalformed, "the peer did not acknowledge the hello"));
    return false;
  }
  return true;
}
