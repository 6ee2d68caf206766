// The code-directory hash of an executable without a validation: what a
// caller compares with the hash a past validation reported, to know whether a
// record made then still belongs to the file now.
#include <fcntl.h>

#include <algorithm>

#include "platform/ksv/KSVInternal.h"
#include "platform/ksv/KSVMachO.h"
#include "platform/ksv/KSVSignatureBlob.h"
#include "platform/ksv/libksv.h"

uint32_t KSVCopyCodeDirectoryHash(const std::string& path, std::vector<uint8_t>* hash) {
  if (path.empty() || !hash) return kKSVErrorInvalidArgument;
  std::vector<uint8_t> file;
  if (uint32_t err = KSVReadFileAt(AT_FDCWD, path, &file)) return err;
  KSVExecutable executable;
  uint32_t err = 0;
  if (!KSVParseExecutable(file.data(), file.size(), &executable, &err)) return err;
  if (executable.slices.empty()) return kKSVErrorMalformedExecutable;
  const KSVSlice& slice = executable.slices.front();
  if (!slice.hasSignature() || slice.signatureSize == 0) return kKSVErrorNotSigned;
  KSVSignatureBlob blob;
  if (!KSVParseSignatureBlob(file.data() + slice.offset + slice.signatureOffset, slice.signatureSize, &blob, &err))
    return err;
  const KSVCodeDirectory& primary = blob.primary();
  std::vector<uint8_t> h = KSVHash(primary.hashType, primary.bytes.data(), primary.bytes.size());
  h.resize(std::min<size_t>(h.size(), 20));
  *hash = std::move(h);
  return 0;
}
