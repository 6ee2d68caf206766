// Deleting a removed app's containers in one request to the container manager.
#include "daemon/uninstall/TNUninstallNotifier.h"

#include "library/containers/TNContainer.h"
#include "platform/holdara/Holdara.h"
#include "platform/ipc/Transaction.h"
#include "platform/log/Syslane.h"

// Hands a set of containers to the container manager in one request and returns while the deletion
// is still under way. The transaction is opened before the request and closed after the caller's
// completion has run, so the completion's own work is covered too. If the request itself throws,
// the catch block closes the transaction instead.
TNUninstallNotifier::TNUninstallNotifier(std::vector<std::shared_ptr<TNContainer>> containersToRemove)
    : removals_(std::move(containersToRemove)) {}

void TNUninstallNotifier::performRemovalWithCompletionBlock(Completion completion) {
  static constexpr const char* kFunction = "-[TNUninstallNotifier performRemovalWithCompletionBlock:]";
  static constexpr const char* kBlockFunction = "__57-[TNUninstallNotifier performRemovalWithCompletionBlock:]_block_invoke";
  std::vector<std::shared_ptr<HDMContainer>> containers;
  containers.reserve(removals_.size());
  for (const std::shared_ptr<TNContainer>& removal : removals_) {
    // An entry without an underlying container has nothing to delete and is left out of the
    // request.
    if (!removal || !removal->container()) continue;
    TNLog(kSyslaneLevelNotice, kFunction, "Destroying container with identifier %@ at %@",
          removal->container()->identifier(), removal->containerURL().path());
    containers.push_back(removal->container());
  }
  // The daemon is not stopped while the deletion runs.
  KEPiporaTransaction::beginTransaction();
  try {
    // Capturing self keeps the notifier alive until the answer; shared_from_this() requires that a
    // shared_ptr already owns it.
    HDMContainerManager::defaultManager()->deleteContainers(
        containers, [self = shared_from_this(), completion = std::move(completion)](TNErrorRef error) {
          if (error) TNLog(kSyslaneLevelError, kBlockFunction, "Failed to destroy containers: %@", error);
          if (completion) completion(error);
          KEPiporaTransaction::endTransaction();
        });
  } catch (...) {
    // No completion will come to end it.
    KEPiporaTransaction::endTransaction();
    throw;
  }
}
