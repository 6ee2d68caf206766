// Fuzzes the reading of provisioning profiles: the CMS wrapper, its property
// list, and the profile fields read from it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ksv/KSVInternal.h"
#include "platform/plist/PlistSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  std::vector<uint8_t> content;
  if (KSVCMSContent(bytes, &content)) bytes = content;
  auto plist = PlistDecode(bytes.data(), bytes.size(), nullptr, nullptr);
  if (plist) {
    KSVProfile profile;
    if (KSVProfileFromPlist(*plist, &profile)) {
      static const std::vector<uint8_t> kSigner{1, 2, 3};
      (void)KSVProfileAuthorizes(profile, kSigner, plist->dictionary());
    }
  }
  return 0;
}
