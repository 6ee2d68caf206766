// The daemon's wearable-app snapshot: the helper builds it, as the mobile
// user, while this record holds the companion app's reading lock, so no
// install, uninstall or safe-harbor change of that app runs meanwhile.
// Several snapshots and disk-usage requests of one app may run together.
#pragma once

#include "library/bundles/TNGlimmetAppSnapshot.h"

class TNDaemonGlimmetAppSnapshot : public TNGlimmetAppSnapshot {
 public:
  using TNGlimmetAppSnapshot::TNGlimmetAppSnapshot;
  // Releases the reading lock when the record still holds it (a thrown
  // exception left createSnapshotWithError between lock and unlock).
  ~TNDaemonGlimmetAppSnapshot() override;

  // Has the helper build the snapshot; on success resultDict holds the
  // helper's {"DiskUsageBytes", "ZCBundleIdentifier"}. A failure always comes
  // with an error: one the helper gave, or code 4 when there was no helper to
  // ask or it answered neither a result nor an error.
  [[nodiscard]] bool createSnapshotWithError(TNErrorRef* error) override;
};
