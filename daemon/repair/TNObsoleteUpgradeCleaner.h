// After an OS update: removes the installed updates of built-in system and
// internal apps that are no newer than the copy the new OS ships, so the
// built-in copy is the one that runs. The app's data container stays.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/plist/PlistValue.h"

class TNBundleContainer;

class TNObsoleteUpgradeCleaner {
 public:
  // Walks the system-app map, then the internal-app map. Each obsolete update
  // is destroyed while a termination assertion for its app is held, and the
  // destroy is waited for (all of them together within destroyWait() of the
  // start of the clean-up), so that the update is gone before the caller
  // records the new OS build. YES when every
  // obsolete update found is gone; NO with an error naming what is left when
  // no assertion could be had, a destroy failed or did not finish in time
  // (whoever records the build should then leave it unrecorded, so the next
  // start after boot tries again). Problems with a single app's metadata are
  // logged and that app is kept.
  [[nodiscard]] bool cleanUpgradesWithError(TNErrorRef* error);

  // How long the destroys of one clean-up are waited for, all together; a
  // hung container manager must not hold up start-up, which listens for
  // requests only after this, however many updates it holds.
  static constexpr std::chrono::seconds kDefaultDestroyWait{120};
  static std::chrono::milliseconds destroyWait();
  static void setDestroyWaitForTesting(std::chrono::milliseconds wait);
  // The clock the deadline is kept by (null: the steady clock).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static void setClockForTesting(Clock clock);

 private:
  // One entry of a built-in map; false (with *failure set) when an obsolete
  // update was found and could not be removed.
  bool _checkApp(const std::string& identifier, const PlistValue& info, TNErrorRef* failure);
  bool _removeUpdate(const std::string& identifier, const std::shared_ptr<TNBundleContainer>& container,
                     TNErrorRef* failure);

  // When waiting for destroys ends, for the whole clean-up.
  std::chrono::steady_clock::time_point deadline_;
};
