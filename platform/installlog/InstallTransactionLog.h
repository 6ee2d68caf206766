// Stands in for the platform's installation transaction log: it keeps the
// steps of install and uninstall scenarios (scenario name, step number,
// success, bundle identifier, description) for the device's diagnostics.
// Here each record is one line appended to InstallTransactionLogPath() and
// written through the system log handle the daemon hands over at start-up.
// It does not do: give anything back to the system, rotate or upload.
// Failure: a record that cannot be stored is dropped after one system-log
// line; recording never fails its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Syslane.h"

class InstallTransactionLog {
 public:
  // The handle records are written through ("subsystem:category" also goes
  // into every stored line). Records made before this still get stored.
  static void setLogHandle(std::shared_ptr<const SyslaneSystemLogHandle> handle);
  static std::shared_ptr<const SyslaneSystemLogHandle> logHandle();

  // An absent scenario or description is stored as "-".
  static void recordStep(const std::optional<std::string>& scenario, uint32_t step, bool success,
                         const std::string& bundleIdentifier, const std::optional<std::string>& description);
};

// <device root>/private/var/db/installtransactions/transactions.log
std::string InstallTransactionLogPath();

// One stored line, split into its fields (control characters stay escaped).
struct InstallTransactionLogEntry {
  std::string handle;  // "subsystem:category", or "-" when no handle was set
  std::string scenario;
  uint32_t step = 0;
  bool success = false;
  std::string bundleIdentifier;
  std::string description;
};
// The stored lines in order; lines that do not parse are left out.
std::vector<InstallTransactionLogEntry> InstallTransactionLogReadEntries();
