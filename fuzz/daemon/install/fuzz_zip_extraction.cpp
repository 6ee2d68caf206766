// Fuzzes zip extraction: each input, as an archive file, is unpacked by the
// installer's zip extraction into a fresh destination beside an empty
// "outside" folder. Whatever the bytes, nothing may appear beside the
// destination, no link in it may resolve out of it, and nothing in it may be
// a special file, set-id, or writable by others. The copy hashes what it
// writes, as the installer's does, and every digest it reports must be that
// of the file as it is on disk.
#include <fcntl.h>
#include <openssl/evp.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "daemon/install/TNKopraWrapper.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fileops/RemoveFile.h"
#include "platform/kopra/Kopra.h"
#include "platform/ksv/libksv.h"
#include "platform/log/Syslane.h"
#include "platform/root/DeviceRoot.h"

namespace {

std::string gWork;    // holds the archive, the device root and the parent
std::string gParent;  // holds "dest" and "outside"

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "zip extraction escaped: %s\n", what.c_str());
  abort();
}

void checkTree(const std::string& destination) {
  int root = open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(destination, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::string relative = it->path().string().substr(destination.size() + 1);
    if (S_ISLNK(st.st_mode)) {
      struct open_how how {};
      how.flags = O_PATH | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH;
      int fd = static_cast<int>(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
      if (fd < 0 && errno == EXDEV) fail("the link " + relative + " resolves outside");
      if (fd >= 0) close(fd);
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      fail("special file " + relative);
    } else if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWOTH)) {
      fail("mode of " + relative);
    }
  }
  close(root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gLogHandle = SyslaneHandle::open("fuzz", 0);
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/tn-zip-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  gWork = tmpl;
  std::atexit([] { (void)RemoveFileRecursive(gWork, nullptr); });
  gParent = gWork + "/parent";
  std::filesystem::create_directories(gParent + "/outside");
  std::filesystem::create_directories(gWork + "/root");
  // Small bounds, so that every input is quick.
  TNSetDeviceRoot(gWork + "/root");
  UserDefaults settings(kKopraDefaultsSuite);
  if (!settings.setObject("MaxUncompressedBytes", int64_t(8) << 20) || !settings.setObject("MaxEntryCount", 2000) ||
      !settings.setObject("CompressionRatioFloor", int64_t(1) << 20))
    abort();
  return 0;
}

// Every regular file that still has the status its digest was reported with
// holds exactly the bytes of that digest.
void checkDigests(const std::string& destination, const KSVKnownFileDigests& digests) {
  size_t matched = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(destination)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::array<uint8_t, 32>* known = digests.find(st);
    if (!known) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    if (length != known->size() || memcmp(digest, known->data(), length) != 0)
      fail("a wrong digest for " + entry.path().string());
    ++matched;
  }
  if (matched != digests.size()) fail("a digest for a file that is not there as it was written");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = gWork + "/input.zip";
  const std::string destination = gParent + "/dest";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TNErrorRef error;
  KSVKnownFileDigests digests;
  bool extracted =
      TNKopraWrapper::extractZipArchiveAtURL(URL::fileURL(archive), URL::fileURL(destination, true), &error, &digests);
  if (!extracted && digests.size() != 0) fail("digests reported for a failed copy");
  if (extracted) checkDigests(destination, digests);
  for (const auto& entry : std::filesystem::directory_iterator(gParent)) {
    std::string name = entry.path().filename().string();
    if (name != "dest" && name != "outside") fail("beside the destination: " + name);
  }
  if (!std::filesystem::is_empty(gParent + "/outside")) fail("inside the outside folder");
  checkTree(destination);
  (void)RemoveFileRecursive(destination, nullptr);  // a fresh destination for the next input
  return 0;
}
