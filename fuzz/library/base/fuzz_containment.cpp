// Fuzzes the path-containment test with links whose content the input
// chooses: "<content of a/c/l1>\n<content of l2>\n<child, relative to base>".
// Whatever is accepted must, when the kernel can resolve it, lie inside the base.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/base/TNFileManager.h"
#include "library/base/TNOwnershipWalk.h"
#include "platform/fileops/RemoveFile.h"
#include "platform/log/Syslane.h"

namespace {

std::string gBase;
std::string gRealBase;

void setUpOnce() {
  if (!gBase.empty()) return;
  char templ[] = "/tmp/tn-fuzz-containment-XXXXXX";
  if (!mkdtemp(templ)) abort();
  std::string outer = templ;
  static std::string sOuter = outer;
  atexit([] { (void)RemoveFileRecursive(sOuter, nullptr); });
  gBase = outer + "/base";
  mkdir(gBase.c_str(), 0755);
  mkdir((gBase + "/a").c_str(), 0755);
  mkdir((gBase + "/a/c").c_str(), 0755);
  mkdir((outer + "/sibling").c_str(), 0755);
  char real[PATH_MAX];
  if (!realpath(gBase.c_str(), real)) abort();
  gRealBase = real;
  // Log lines are the rejections; they would drown the fuzzer's output.
  SyslaneSetCaptureHookForTesting([](int, const std::string&, const std::string&) {});
  gLogHandle = SyslaneHandle::open("fuzz", 0);
}

bool insideBase(const std::string& real) {
  return real == gRealBase || real.rfind(gRealBase + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input.find('\0') != std::string::npos || size > 3000) return 0;
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    size_t nl = input.find('\n', start);
    if (nl == std::string::npos) break;
    parts.push_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  parts.push_back(input.substr(start));
  while (parts.size() < 3) parts.insert(parts.begin(), std::string());

  std::string l1 = gBase + "/a/c/l1";
  std::string l2 = gBase + "/l2";
  unlink(l1.c_str());
  unlink(l2.c_str());
  if (!parts[0].empty()) (void)symlink(parts[0].c_str(), l1.c_str());
  if (!parts[1].empty()) (void)symlink(parts[1].c_str(), l2.c_str());

  std::string childText = parts[2].empty() ? std::string("l2") : parts[2];
  URL child = URL::fileURL(gBase + "/" + childText);
  URL accepted = TNFileManager::defaultManager()->realPathForURL(child, URL::fileURL(gBase, true));
  if (!accepted.empty()) {
    char real[PATH_MAX];
    if (realpath(child.path().c_str(), real) && !insideBase(real)) abort();
    if (!insideBase(TNLexicallyNormalizedPath(accepted.path()))) abort();
  }
  // The text helpers keep their shape on any input.
  std::string normalized = TNLexicallyNormalizedPath("/" + input);
  if (normalized.empty() || normalized[0] != '/' || TNPathComponents(normalized).size() > input.size() + 2) abort();
  return 0;
}
