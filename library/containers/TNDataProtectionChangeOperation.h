// Sets the data-protection class of whole directory trees (directories, files
// or both), leaving alone what must keep its class; used on staged content so
// that it stays readable whatever the lock state of the device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"

// The platform's numbering of per-file protection classes.
using TNDataProtectionClass = int32_t;
enum : TNDataProtectionClass {
  TNDataProtectionClassNone = 0,  // no class asked for
  TNDataProtectionClassComplete = 1,
  TNDataProtectionClassCompleteUnlessOpen = 2,  // never changed by a change operation
  TNDataProtectionClassCompleteUntilFirstUserAuthentication = 3,
  TNDataProtectionClassNoProtection = 4,
};

// Bits of a change operation's type.
using TNDataProtectionChangeType = uint32_t;
enum : TNDataProtectionChangeType {
  TNDataProtectionChangeTypeDirectories = 1,
  TNDataProtectionChangeTypeFiles = 2,
  // Never give a file a class with a higher number than it has.
  TNDataProtectionChangeTypeNeverWeaken = 4,
};

class TNDataProtectionChangeOperation {
 public:
  // (device was locked, error or nil)
  using CompletionBlock = std::function<void(bool deviceWasLocked, TNErrorRef error)>;

  static std::shared_ptr<TNDataProtectionChangeOperation> dataProtectionChangeOperationForURLs(
      std::vector<URL> urls, TNDataProtectionClass newClass, TNDataProtectionChangeType changeType);
  static std::shared_ptr<TNDataProtectionChangeOperation> dataProtectionChangeOperationForURL(
      const URL& url, TNDataProtectionClass newClass, TNDataProtectionChangeType changeType);
  TNDataProtectionChangeOperation(std::vector<URL> urls, TNDataProtectionClass newClass,
                                  TNDataProtectionChangeType changeType);

  const CompletionBlock& completionBlock() const { return completionBlock_; }
  void setCompletionBlock(CompletionBlock block) { completionBlock_ = std::move(block); }
  const std::vector<URL>& urls() const { return urls_; }
  TNDataProtectionClass newClass() const { return newClass_; }
  TNDataProtectionChangeType operationType() const { return operationType_; }

  // Runs the walk on the calling thread, then calls the completion block
  // (when set) before returning.
  void performChangeOperation();
  // The walk itself. A locked device (EPERM while setting a class) stops the
  // walk early and counts as success with *wasLocked YES.
  [[nodiscard]] bool _runChangeOperationWasLocked(bool* wasLocked, TNErrorRef* error);

 private:
  CompletionBlock completionBlock_;
  std::vector<URL> urls_;
  TNDataProtectionClass newClass_;
  TNDataProtectionChangeType operationType_;
};
