// Moves the user data of built-in apps from the per-app directories that
// earlier systems kept under the mobile user's "Applications" directory into
// the apps' data containers. Run as the mobile user, after an OS change.
//
// The directories belong to the mobile user and hold nothing but user data
// once their app link is gone, so a directory is deleted as unresolvable
// only when its identifier attribute is truly absent and both built-in maps
// could be built; any other read error, an oversized value, a missing map or
// an identifier that no map knows leaves it as it is. The app link must lead
// to the built-in app the attribute names, and an item already in the data
// container is replaced only once the old directory's item is safely inside
// the container.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"

class TNExecutableBundle;

// The attribute of an old per-app directory naming its app: the bundle
// identifier as UTF-8, followed by one zero byte.
inline constexpr const char* kTNContainerBundleIDAttributeName = "com.corvane.tavrind.container_bundle_id";
inline constexpr size_t kTNContainerBundleIDAttributeMaxBytes = 1024;

class TNSystemAppDataContainerMigrator {
 public:
  [[nodiscard]] bool performMigrationWithError(TNErrorRef* error);
  // Every old directory; fails only when "Applications" exists and cannot be listed.
  [[nodiscard]] bool _migrateAppsWithError(TNErrorRef* error);
  // One old directory; its outcome is only logged (false when it was not migrated).
  bool _migrateContainer(const URL& oldDirectory, TNErrorRef* error);
  [[nodiscard]] bool _migrateBundleDataInContainer(const URL& oldDirectory,
                                                   const std::shared_ptr<TNExecutableBundle>& bundle,
                                                   TNErrorRef* error);
  // Moves one user-data item into the data container, replacing the item of
  // that name there only after the move succeeded.
  [[nodiscard]] bool _migrateBundleDataItem(const std::string& name, const URL& oldDirectory,
                                            const URL& dataContainer, TNErrorRef* error);

  // The identifier the attribute holds; nothing when it cannot be read, and
  // then *absent tells whether the directory simply has none.
  std::optional<std::string> _containerBundleIdentifierForOldContainer(const URL& oldDirectory, bool* absent);

  // Makes the attribute read of a path fail with the errno the hook returns
  // (0: read it for real); an empty function removes the hook.
  static void setAttributeReadHookForTesting(std::function<int(const std::string& path)> hook);
};
