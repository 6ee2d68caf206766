// Fuzzes the embedded-signature reader (super blob, code directories,
// requirements) and the signature library's executable-header reader.
#include <cstddef>
#include <cstdint>

#include "platform/ksv/KSVMachO.h"
#include "platform/ksv/KSVSignatureBlob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KSVSignatureBlob blob;
  uint32_t err = 0;
  if (KSVParseSignatureBlob(data, size, &blob, &err)) {
    // Touch every hash the parsed directories promise, so an out-of-bounds
    // promise shows up under the sanitizers.
    volatile uint8_t sink = 0;
    for (const KSVCodeDirectory& cd : blob.codeDirectories) {
      for (uint32_t slot = 1; slot <= 7; slot++) sink = sink + cd.bindsSpecialSlot(slot);
      for (uint32_t i = 0; i < cd.nCodeSlots; i++) sink = sink + cd.codeSlotHash(i)[cd.hashSize - 1];
    }
    sink = sink + uint8_t(blob.cmsMessage().size() + blob.entitlementsPlist().size());
    (void)sink;
  }
  KSVExecutable executable;
  if (KSVParseExecutable(data, size, &executable, &err)) {
    for (const KSVSlice& slice : executable.slices) {
      if (slice.hasSignature()) {
        KSVSignatureBlob inner;
        (void)KSVParseSignatureBlob(data + slice.offset + slice.signatureOffset, slice.signatureSize, &inner, &err);
      }
    }
  }
  return 0;
}
