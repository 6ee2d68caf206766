// Embedded wearable apps.
#include "library/bundles/TNEmbeddedDovikBundle.h"

namespace {

// The newest wearable OS this system knows apps for.
constexpr const char* kKnownGlimosVersion = "3.9.9";

}  // namespace

bool TNEmbeddedDovikBundle::isApplicableToKnownGlimosVersion() const {
  return isApplicableToOSVersion(kKnownGlimosVersion, nullptr);
}
