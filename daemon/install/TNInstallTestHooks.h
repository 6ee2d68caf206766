// Test-only hooks on the install road of the daemon program, for end-to-end
// tests that must stop an install at a known step without waiting on a timer.
// They do nothing unless their environment variables are set when the
// daemon starts:
//   TAVRIN_TEST_HOLD_AT_STATUS=<status>[,<status>...] with TAVRIN_TEST_HOLD_DIR=<dir>:
//     each time an install reports one of these progress statuses, the daemon writes the line
//     "<status> <installs running>" to the FIFO <dir>/arrived and then waits
//     for one byte from the FIFO <dir>/release (the test holds both open).
//   TAVRIN_TEST_THROW_AT_STATUS=<status>: the first report of that status
//     throws, as a fault inside the install run would; later ones do not.
// Steps inside finalize are held at (and thrown at) by name in the same way,
// without being reported to the client: "FinalizeAppDataMoved" (the app's
// live data container has its new directory name), "FinalizeAppDataLive",
// "FinalizeExtensionDataLive", "FinalizeBundleLive" (the new bundle container
// replaced the installed one), "FinalizeSafeHarborsTaken" and
// "FinalizeDone" (before the app leaves the uninstalled-app list).
// "installs running" counts the install bodies between their start and their
// reply, so a test sees how many the limiter let through at once.
#pragma once

#include <string>

// Marks one install body running for the life of the object.
class TNInstallBodyScope {
 public:
  TNInstallBodyScope();
  ~TNInstallBodyScope();
  TNInstallBodyScope(const TNInstallBodyScope&) = delete;
  TNInstallBodyScope& operator=(const TNInstallBodyScope&) = delete;
};

// Called with every install progress status before it is sent.
void TNInstallTestHookAtStatus(const std::string& status);
// Called at each named step inside finalize.
void TNInstallTestHookAtStep(const char* step);
