// The device-root setting.
#include "platform/root/DeviceRoot.h"

#include <cstdlib>
#include <mutex>

namespace {
std::mutex gMutex;
std::string gRoot;
bool gSet = false;
}  // namespace

std::string TNDeviceRoot() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gSet) {
    const char* env = getenv("TAVRIN_DEVICE_ROOT");
    gRoot = env && *env ? env : "/";
    gSet = true;
  }
  return gRoot;
}

void TNSetDeviceRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard<std::mutex> lock(gMutex);
  gRoot = root.empty() ? "/" : std::move(root);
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
