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
  std::vector<uint8_t> signature;
  if (uint32_t err = KSVReadFirstSignature(AT_FDCWD, path, &signature)) return err;
  KSVSignatureBlob blob;
  uint32_t err = 0;
  if (!KSVParseSignatureBlob(signature.data(), signature.size(), &blob, &err)) return err;
  const KSVCodeDirectory& primary = blob.primary();
  std::vector<uint8_t> h = KSVHash(primary.hashType, primary.bytes.data(), primary.bytes.size());
  h.resize(std::min<size_t>(h.size(), 20));
  *hash = std::move(h);
  return 0;
}
