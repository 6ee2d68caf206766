// The installable of a placeholder installed beside an installed full app
// instead of replacing it. Its installation stage moves the placeholder
// bundle into the directory "com.corvane.tavrin.placeholder" of the app's
// live bundle container; from then on the installable describes the
// installed app, and the inherited stages leave the app's containers, its
// VPN plug-in's sessions and its extensions' data as they are
// (shouldModifyExistingContainers is NO): postflight only looks up the data
// containers the records name, and finalize makes nothing live.
//
// The earlier parallel placeholder is replaced only once the new one is in
// the container: a failed move leaves the earlier one in place.
#pragma once

#include "daemon/install/TNInstallableBundle.h"

class TNInstallableParallelPlaceholder : public TNInstallableBundle {
 public:
  // The installer makes it as a TNInstallableBundle, always with the
  // existing bundle container.
  using TNInstallableBundle::TNInstallableBundle;

  const char* className() const override { return "TNInstallableParallelPlaceholder"; }

  bool shouldModifyExistingContainers() const override { return false; }
  // Replaces the inherited installation stage: the placeholder goes into the
  // live bundle container; bundle, bundleContainer, frameworkBundles and
  // pluginBundles then describe the installed app.
  [[nodiscard]] bool performInstallationWithError(TNErrorRef* error) override;

 protected:
  // One rename of the replacement (and of its roll-back), through the file
  // manager; virtual so that a test can make one of them fail.
  [[nodiscard]] virtual bool _moveItemAtURL(const URL& from, const URL& to, TNErrorRef* error);
};
