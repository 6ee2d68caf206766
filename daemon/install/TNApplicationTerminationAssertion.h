// One termination assertion of the application-lifecycle service for a
// bundle identifier: made only once the service granted it, given back by
// invalidate. Every holder invalidates before it lets go; dropping one that
// is still held is a fault of the holder and stops the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vitrel/Vitrel.h"

using TNTerminationAssertionReason = uint8_t;
enum : TNTerminationAssertionReason {
  TNTerminationAssertionReasonInstallation = 0,
  TNTerminationAssertionReasonCacheDeletion = 1,
  TNTerminationAssertionReasonCritical = 255,
};

class TNApplicationTerminationAssertion {
 public:
  // Waits, without a time limit, until the service answers. nullptr (logged)
  // when no assertion could be made or it was refused; whatever was obtained
  // has then been invalidated already. An unknown reason stops the process.
  static std::shared_ptr<TNApplicationTerminationAssertion> initWithBundleIdentifier(const std::string& identifier,
                                                                                      TNTerminationAssertionReason reason);
  TNApplicationTerminationAssertion() = default;
  ~TNApplicationTerminationAssertion();
  TNApplicationTerminationAssertion(const TNApplicationTerminationAssertion&) = delete;
  TNApplicationTerminationAssertion& operator=(const TNApplicationTerminationAssertion&) = delete;

  const std::shared_ptr<VitrelTerminationAssertion>& termAssertion() const { return termAssertion_; }
  void setTermAssertion(std::shared_ptr<VitrelTerminationAssertion> assertion) { termAssertion_ = std::move(assertion); }

  // Gives the assertion back; nothing when there is none.
  void invalidate();

 private:
  std::shared_ptr<VitrelTerminationAssertion> termAssertion_;
};
