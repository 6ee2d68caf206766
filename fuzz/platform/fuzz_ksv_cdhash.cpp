// Fuzzes the code-directory hash read without a validation, and checks it
// against the validator: whenever both accept a file, the hash read alone must
// be the one the validation reports, or cached records would be bound to the
// wrong value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ksv/libksv.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/fuzz-ksv-cdhash.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchFile();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  fclose(f);

  std::vector<uint8_t> hash;
  uint32_t err = KSVCopyCodeDirectoryHash(path, &hash);
  if (err == 0 && hash.empty()) abort();

  PlistDictionary options{{kKSVValidationOptionAllowAdHocSigning, true},
                          {kKSVValidationOptionValidateSignatureOnly, true}};
  std::optional<PlistDictionary> info;
  if (KSVValidateSignatureAndCopyInfo(path, &options, &info) == 0) {
    const PlistData* reported = info ? info->data(kKSVValidationInfoCDHash) : nullptr;
    if (err != 0 || !reported || *reported != hash) abort();
  }
  return 0;
}
