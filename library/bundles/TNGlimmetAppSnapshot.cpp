// The shared part of a wearable-app snapshot request.
#include "library/bundles/TNGlimmetAppSnapshot.h"

TNGlimmetAppSnapshot::TNGlimmetAppSnapshot(std::string bundleID, URL destURL, bool onlyV1AppIfPresent,
                                           bool placeholderOnly)
    : onlyV1_(onlyV1AppIfPresent),
      placeholderOnly_(placeholderOnly),
      bundleID_(std::move(bundleID)),
      destURL_(std::move(destURL)) {}
