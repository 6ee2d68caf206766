// The helper's safe-harbor manager: the library's manager plus the creation
// of a safe harbor from a staged directory, run as the mobile user.
//
// The staged directory is chosen by the daemon's client. It is taken only
// from inside the configured safe-harbor staging directory, must belong to
// the user the work runs as, and is reached by descriptor without following
// a link at any level; "Info/Info.plist" is read the same way. When the
// creation fails after items were moved into the new container, they are
// moved back before the container is destroyed.
#pragma once

#include <memory>
#include <string>

#include "library/containers/TNSafeHarborManager.h"

// The items of a staged safe-harbor directory.
inline constexpr const char* kTNHSafeHarborInfoDirectoryName = "Info";
inline constexpr const char* kTNHSafeHarborInfoPlistName = "Info.plist";
inline constexpr const char* kTNHSafeHarborContainerDirectoryName = "Container";

class TNHSafeHarborManager : public TNSafeHarborManager {
 public:
  static std::shared_ptr<TNHSafeHarborManager> defaultManager();

  // A new live data container of the identifier and class carrying the staged
  // "Info/Info.plist" as its safe-harbor value and the staged "Container"
  // items as its content; the staged directory is removed afterwards.
  [[nodiscard]] bool fromTNH_createSafeHarborWithIdentifier(const std::string& identifier,
                                                           TNContainerContentClass type,
                                                           const URL& stagedDirectory, TNErrorRef* error);

 private:
  TNHSafeHarborManager() = default;
};
