// Fuzzes the two outside inputs of the applicability checks. The input up to
// its first NUL byte and the rest are two version strings: their order must
// be reflexive and antisymmetric. The whole input, read as a property list,
// is a capability requirement (a dictionary's "device" entry, when it is one,
// gives the device's answers and its "ZCBundleIdentifier" the options): the
// comparison must give an error or a result of one of the three shapes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/bundles/TNCapabilitiesManager.h"
#include "library/base/TNUtilities.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"

namespace {

void checkVersions(std::string_view input) {
  size_t split = input.find('\0');
  std::string a(input.substr(0, split));
  std::string b(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
  if (TNCompareVersionStrings(a, a) != 0 || TNCompareVersionStrings(b, b) != 0) abort();
  int ab = TNCompareVersionStrings(a, b);
  if (ab < -1 || ab > 1 || ab != -TNCompareVersionStrings(b, a)) abort();
}

void checkCapabilities(std::string_view input) {
  std::optional<PlistValue> value = PlistDecode(input, nullptr, nullptr);
  if (!value) return;
  SentiqResetForTesting();
  PlistDictionary options;
  if (const PlistDictionary* dict = value->dictionary()) {
    if (const PlistDictionary* device = dict->dictionary("device"))
      for (const auto& [key, answer] : *device) SentiqSetAnswerForTesting(key, answer);
    if (const PlistValue* identifier = dict->find("ZCBundleIdentifier")) options.set("ZCBundleIdentifier", *identifier);
  }
  TNErrorRef error;
  auto result = TNCapabilitiesManager::defaultManager()->checkCapabilities(&*value, &options, &error);
  if (!result) {
    if (!error || error->code() != 66) abort();
    return;
  }
  if (error) abort();
  const PlistValue* match = result->find(kTNCapabilitiesMatchKey);
  if (!match || !match->isBoolean()) abort();
  bool blacklisted = result->contains(kTNAppBlacklistedKey);
  const PlistDictionary* mismatched = result->dictionary(kTNMismatchedCapabilitiesKey);
  if (match->boolValue()) {
    if (result->size() != 1) abort();
  } else if (!mismatched || (!blacklisted && mismatched->empty())) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    // Rejections are logged; they would drown the fuzzer's output.
    SyslaneSetCaptureHookForTesting([](int, const std::string&, const std::string&) {});
    gLogHandle = SyslaneHandle::open("fuzz", 0);
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkVersions(input);
  checkCapabilities(input);
  return 0;
}
