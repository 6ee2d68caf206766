// The app for the companion wearable that a phone app carries: a Glimmet 1.0
// app inside the app's Glimmet extension, or a Glimmet 2.0 app in the app's
// "Dovik" directory. It is always bundle type 10, so it has no data container
// of its own and takes part in no identifier-conflict check. Only the lookups
// of TNExecutableBundle and TNExtaraPluginBundle make it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "library/bundles/TNExecutableBundle.h"

class TNEmbeddedDovikBundle : public TNExecutableBundle {
 public:
  using TNExecutableBundle::TNExecutableBundle;

  // The wearable app parentSubdirectory/bundleName below parent's own directory.
  static std::shared_ptr<TNEmbeddedDovikBundle> initWithParentBundle(
      const TNBundle& parent, const std::optional<std::string>& parentSubdirectory, const std::string& bundleName,
      TNErrorRef* error) {
    return _initWithParentBundle<TNEmbeddedDovikBundle>(parent, parentSubdirectory, bundleName, error);
  }

  TNBundleType bundleType() const override { return TNBundleTypeEmbeddedDovikApp; }
  const char* className() const override { return "TNEmbeddedDovikBundle"; }
  // Whether the app fits a wearable OS this system knows: its minimum OS
  // version is absent or not above 3.9.9.
  bool isApplicableToKnownGlimosVersion() const;
};
