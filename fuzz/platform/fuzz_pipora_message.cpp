// Fuzzes the body of a service-layer frame (what a peer sends after the length
// prefix): it is refused with an error or read as a message, never a crash,
// and a message read once encodes and reads back to the same encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/ipc/PiporaMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TNErrorRef error;
  std::optional<PiporaMessage> message = PiporaDecodeFrameBody(data, size, &error);
  if (!message) {
    if (!error) __builtin_trap();  // a refusal always says why
    return 0;
  }
  PlistData frame;
  if (!PiporaEncodeFrame(*message, &frame, nullptr)) return 0;  // e.g. too large to send back
  // Our encoder may write it shorter (it drops what nothing names, and shares
  // strings): it reads back within the bounds the first reading had.
  const size_t length = std::max(size, frame.size() - 4);
  std::optional<PiporaMessage> again = PiporaDecodeFrameBody(
      frame.data() + 4, frame.size() - 4, nullptr, PiporaFrameDecodeLimits(length, size_t{1} << 30));
  if (!again) __builtin_trap();
  PlistData second;
  if (!PiporaEncodeFrame(std::move(*again), &second, nullptr) || second != frame) __builtin_trap();
  return 0;
}
