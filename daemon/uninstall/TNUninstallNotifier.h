// The deletion of a removed app's containers: all of them handed to the
// container manager at once, inside a keep-alive transaction, and one
// completion once the manager has finished.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/TNError.h"

class TNContainer;

class TNUninstallNotifier : public std::enable_shared_from_this<TNUninstallNotifier> {
 public:
  using Completion = std::function<void(TNErrorRef error)>;

  // initWithContainersToRemove:
  explicit TNUninstallNotifier(std::vector<std::shared_ptr<TNContainer>> containersToRemove);
  TNUninstallNotifier(const TNUninstallNotifier&) = delete;
  TNUninstallNotifier& operator=(const TNUninstallNotifier&) = delete;

  const std::vector<std::shared_ptr<TNContainer>>& removals() const { return removals_; }

  // Starts the deletion and returns. completion gets the deletion's error or
  // nil, once, on a thread of the container manager, after the deletion has
  // finished; the notifier lives until then, and so does the process.
  void performRemovalWithCompletionBlock(Completion completion);

 private:
  const std::vector<std::shared_ptr<TNContainer>> removals_;
};
