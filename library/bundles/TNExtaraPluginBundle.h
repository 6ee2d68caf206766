// The bundle of an app extension, as far as the bundle model needs it: the
// "PlugIns" children of a bundle are made as this class, and its data lives in
// a plug-in data container. The extension's own metadata rules and the
// filtering of an app's extension set belong with the app-extension model and
// are not here yet.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "library/bundles/TNExecutableBundle.h"

class TNExtaraPluginBundle : public TNExecutableBundle {
 public:
  using TNExecutableBundle::TNExecutableBundle;

  const char* className() const override { return "TNExtaraPluginBundle"; }
  DataContainerLookup dataContainerClass() const override;

  // The "appex" entries of parent's "PlugIns", as extension bundles. This is
  // the whole listing for now: the extension-set filter (OS version and
  // device capabilities of each extension) hooks in here.
  static std::optional<ExecutableBundles> _extaraBundlesInParentBundle(const TNBundle& parent, TNErrorRef* error);
};
