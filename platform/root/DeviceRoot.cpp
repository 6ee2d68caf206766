// The device-root setting.
#include "platform/root/DeviceRoot.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {
// Keeps one process-wide root string and builds device paths and machine-wide names from it. The
// first read without an earlier set takes the environment's value and stores it, so a later change
// of the variable has no effect. gMutex guards gRoot and gSet, and callers get copies.
std::mutex gMutex;
std::string gRoot;
bool gSet = false;

// A relative root is taken from the current directory once, so that a later
// chdir does not move every fixed path of the system.
std::string normalisedRoot(std::string root) {
  // With "/work" as the current directory, "dev//" becomes "/work/dev"; "///" shrinks to "/".
  if (!root.empty() && root.front() != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) root = std::string(cwd) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root.empty() ? "/" : root;
}
}  // namespace

std::string TNDeviceRoot() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gSet) {
    const char* env = getenv("TAVRIN_DEVICE_ROOT");
    gRoot = normalisedRoot(env && *env ? env : "/");
    gSet = true;
  }
  return gRoot;
}

void TNSetDeviceRoot(std::string root) {
  root = normalisedRoot(std::move(root));
  std::lock_guard<std::mutex> lock(gMutex);
  gRoot = std::move(root);
  gSet = true;
}

std::string TNDevicePath(std::string_view absolutePath) {
  std::string root = TNDeviceRoot();
  if (root == "/") return std::string(absolutePath);
  std::string out = root;
  if (absolutePath.empty() || absolutePath.front() != '/') out += '/';
  out += absolutePath;
  return out;
}
