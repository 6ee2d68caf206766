// Fuzzes the embedded-signature reader (super blob, code directories,
// requirements), the signed list of code-directory digests, and the signature
// library's executable-header reader, which must read a file piece by piece
// exactly as it reads the same bytes in memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
  std::vector<KSVCodeDirectoryDigest> digests;
  if (KSVDecodeCodeDirectoryDigests(data, size, &digests)) {
    std::vector<KSVCodeDirectoryDigest> again;
    if (!KSVDecodeCodeDirectoryDigests(KSVEncodeCodeDirectoryDigests(digests).data(),
                                       KSVEncodeCodeDirectoryDigests(digests).size(), &again) ||
        again != digests)
      abort();
  }
  static const int file = memfd_create("fuzz-ksv-signature", MFD_CLOEXEC);
  KSVExecutable executable;
  const bool inMemory = KSVParseExecutable(data, size, &executable, &err);
  if (file >= 0 && ftruncate(file, 0) == 0 && pwrite(file, data, size, 0) == ssize_t(size)) {
    KSVExecutable fromFile;
    uint32_t fileErr = 0;
    const bool read = KSVParseExecutableFile(file, size, &fromFile, &fileErr);
    if (read != inMemory || (!read && fileErr != err) || (read && fromFile.slices.size() != executable.slices.size()))
      abort();
    for (size_t i = 0; read && i < fromFile.slices.size(); i++) {
      const KSVSlice& a = fromFile.slices[i];
      const KSVSlice& b = executable.slices[i];
      if (a.offset != b.offset || a.size != b.size || a.signatureOffset != b.signatureOffset ||
          a.signatureSize != b.signatureSize || a.firstContentOffset != b.firstContentOffset)
        abort();
    }
  }
  if (inMemory) {
    for (const KSVSlice& slice : executable.slices) {
      if (slice.hasSignature()) {
        KSVSignatureBlob inner;
        (void)KSVParseSignatureBlob(data + slice.offset + slice.signatureOffset, slice.signatureSize, &inner, &err);
      }
    }
  }
  return 0;
}
