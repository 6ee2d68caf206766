// The test-only hooks of the install road; see the header.
#include "daemon/install/TNInstallTestHooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "library/base/TNErrors.h"

namespace {

std::atomic<int> gRunningInstallBodies{0};

const char* environmentValue(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : nullptr;
}

// Whether status is one of the comma-separated names.
bool isListed(const std::string& status, const std::string& names) {
  size_t start = 0;
  for (;;) {
    size_t comma = names.find(',', start);
    if (names.compare(start, comma == std::string::npos ? std::string::npos : comma - start, status) == 0) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Tells the test this install has arrived, then waits for its release. A
// FIFO that cannot be opened makes the hold a no-op: the test sees no
// arrival and fails on its own.
void holdAtStatus(const std::string& status, const std::string& directory) {
  int arrived = open((directory + "/arrived").c_str(), O_WRONLY | O_CLOEXEC);
  if (arrived < 0) return;
  // One line of less than PIPE_BUF bytes: concurrent holds never mix lines.
  (void)writeAll(arrived, status + " " + std::to_string(gRunningInstallBodies.load()) + "\n");
  close(arrived);
  int release = open((directory + "/release").c_str(), O_RDONLY | O_CLOEXEC);
  if (release < 0) return;
  char byte;
  while (read(release, &byte, 1) < 0 && errno == EINTR) {
  }
  close(release);
}

}  // namespace

TNInstallBodyScope::TNInstallBodyScope() { ++gRunningInstallBodies; }
TNInstallBodyScope::~TNInstallBodyScope() { --gRunningInstallBodies; }

void TNInstallTestHookAtStatus(const std::string& status) {
  static const char* holdStatuses = environmentValue("TAVRIN_TEST_HOLD_AT_STATUS");
  static const char* holdDirectory = environmentValue("TAVRIN_TEST_HOLD_DIR");
  static const char* throwStatus = environmentValue("TAVRIN_TEST_THROW_AT_STATUS");
  static std::atomic<bool> thrown{false};
  if (holdStatuses && holdDirectory && isListed(status, holdStatuses)) holdAtStatus(status, holdDirectory);
  if (throwStatus && status == throwStatus && !thrown.exchange(true))
    throw TNException("TNInstallTestHookException", "thrown at the install step " + status);
}

void TNInstallTestHookAtStep(const char* step) { TNInstallTestHookAtStatus(step); }
