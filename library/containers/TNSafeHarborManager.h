// Safe harbors: data containers kept for apps that are not installed, marked
// by their "com.corvane.Holdara.SafeHarborInfo" information value. The
// manager registers one from a staged directory (the helper creates it),
// removes one and lists those of a content class, under the identifier locks.
// One per process; it keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "library/containers/TNContainer.h"
#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// The key a listing entry adds to the safe harbor's own dictionary: the
// container directory's path.
inline constexpr const char* kTNHarborPathKey = "HarborPathKey";

class TNSafeHarborManager {
 public:
  virtual ~TNSafeHarborManager() = default;
  TNSafeHarborManager(const TNSafeHarborManager&) = delete;
  TNSafeHarborManager& operator=(const TNSafeHarborManager&) = delete;

  static std::shared_ptr<TNSafeHarborManager> defaultManager();

  // Under the identifier's write lock, has the helper create the safe harbor
  // from the staged directory. A staged directory outside the safe-harbor
  // staging directory is refused first (code 25), without a lock or a helper
  // call. The options are not read.
  [[nodiscard]] bool registerSafeHarborAtURL(const URL& stagedDirectory, const PlistDictionary& options,
                                             const std::string& identifier, TNContainerContentClass type,
                                             TNErrorRef* error);
  // Under the identifier's write lock, destroys the container when it is a
  // safe harbor and waits for the destruction (bounded, see below). The
  // options are not read.
  [[nodiscard]] bool removeSafeHarborWithIdentifier(const std::string& identifier, TNContainerContentClass type,
                                                    const PlistDictionary& options, TNErrorRef* error);
  // Container identifier to a copy of its safe-harbor dictionary with
  // "HarborPathKey" added; taken under the all-identifiers lock, shared.
  [[nodiscard]] std::optional<PlistDictionary> safeHarborListForType(TNContainerContentClass type,
                                                                     TNErrorRef* error);

  // Whether the staged directory lies strictly below the configured
  // safe-harbor staging directory, written as an absolute path without "." or
  // ".." components. A test of the path's text only: the helper also opens it
  // without following a link at any component.
  static bool stagedDirectoryIsInsideStagingDirectory(const URL& stagedDirectory);

  // Classes 2, 4, 6 and 7.
  static bool contentClassCanBeSafeHarbor(TNContainerContentClass type);
  // Code 25 (made and logged) for any other class.
  [[nodiscard]] static bool _checkSafeHarborType(TNContainerContentClass type, const char* function,
                                                 TNErrorRef* error);

  // How long a removal waits for the container manager to finish destroying,
  // with the identifier write-locked, before it fails with code 4.
  static constexpr std::chrono::seconds kDefaultDestructionWait{300};
  static void setDestructionWaitForTesting(std::chrono::milliseconds wait);

 protected:
  TNSafeHarborManager() = default;
};
