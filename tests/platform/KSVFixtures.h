// Shared set-up of the code-signature tests: the fixtures made once per test
// program by tools/make-ksv-fixtures.sh, and a fresh device root with the
// fixture trust anchors installed.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ksv/libksv.h"
#include "platform/root/DeviceRoot.h"

namespace ksvtest {

inline std::string run(const std::string& command) {
  int status = system(command.c_str());
  return status == 0 ? "" : "command failed (" + std::to_string(status) + "): " + command;
}

inline long long mtimeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : -1;
}

// The fixture directory, or "" when the fixtures could not be made (the
// reason is then in *why). Test processes share one set in the build
// directory, made again when the script or the signer is newer.
inline const std::string& fixtures(std::string* why = nullptr) {
  static std::once_flag once;
  static std::string dir;
  static std::string failure;
  std::call_once(once, [] {
    const std::string out = TN_BINARY_DIR "/ksv-fixtures";
    const std::string script = TN_SOURCE_DIR "/tools/make-ksv-fixtures.sh";
    const std::string signer = TN_BINARY_DIR "/tools/tn-sign";
    const std::string stamp = out + "/complete";
    int lock = open((out + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
      failure = "cannot lock the fixtures";
      return;
    }
    long long made = mtimeOf(stamp);
    if (made < 0 || made < mtimeOf(script) || made < mtimeOf(signer) ||
        made < mtimeOf(TN_SOURCE_DIR "/tools/make-ksv-profile.py")) {
      failure = run("rm -rf " + out + " && mkdir -p " + out + " && bash " + script + " " + out + " " + signer +
                    " >" + out + ".log 2>&1 && touch " + stamp);
      if (!failure.empty()) failure += "; see " + out + ".log";
    }
    close(lock);
    if (failure.empty()) dir = out;
  });
  if (why) *why = failure;
  return dir;
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A temporary device root with the platform and developer anchors installed,
// removed again when the object goes.
class DeviceRootWithAnchors {
 public:
  DeviceRootWithAnchors() {
    char tmpl[] = "/tmp/tn-ksv-root.XXXXXX";
    root_ = mkdtemp(tmpl) ? tmpl : "";
    TNSetDeviceRoot(root_);
    std::string anchors = root_ + "/private/var/db/ksv/TrustAnchors";
    run("mkdir -p " + anchors + "/Platform " + anchors + "/Developer && chmod 755 " + root_ +
        "/private/var/db/ksv " + anchors + " " + anchors + "/Platform " + anchors + "/Developer");
    const std::string& fx = fixtures();
    run("cp " + fx + "/certs/platform-ca.pem " + anchors + "/Platform/ && cp " + fx +
        "/certs/developer-ca.pem " + anchors + "/Developer/");
  }
  ~DeviceRootWithAnchors() {
    if (!root_.empty()) run("rm -rf " + root_);
    TNSetDeviceRoot("/");
  }
  const std::string& path() const { return root_; }
  // A copy of a fixture bundle or file in the device root, to tamper with.
  std::string copyOf(const std::string& fixture) const {
    std::string name = fixture.substr(fixture.rfind('/') + 1);
    std::string dest = root_ + "/" + name;
    run("cp -a " + fixtures() + "/" + fixture + " " + dest);
    return dest;
  }

 private:
  std::string root_;
};

// Installs one of the fixture profiles; the library's error number.
inline uint32_t installFixtureProfile(const std::string& name) {
  KSVProfileRef profile = KSVProfileCreateWithFile(kKSVAllocatorDefault, fixtures() + "/profiles/" + name + ".corrabit");
  return profile ? KSVInstallProvisioningProfile(profile) : kKSVErrorMalformedProfile;
}

}  // namespace ksvtest

// Skips a test whose fixtures need tools or privileges this machine lacks.
#define KSV_REQUIRE_FIXTURES()                                                   \
  do {                                                                           \
    if (geteuid() != 0) GTEST_SKIP() << "trust anchors must be owned by root";   \
    std::string why_;                                                            \
    if (ksvtest::fixtures(&why_).empty()) GTEST_FAIL() << why_;                  \
  } while (0)
