// Fuzzes the Mach-O reader, the signature-agnostic hasher (whose slices
// hashed on worker threads must answer as when hashed in turn), the
// SDK-version query and the architecture check with one file per input.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "library/base/TNWorkerThreads.h"
#include "library/macho/TNArchitecture.h"
#include "library/macho/TNMachO.h"
#include "library/macho/TNSignatureAgnosticHasher.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/dyld/DyldSDKVersion.h"
#include "platform/log/Syslane.h"

namespace {
std::string gPath;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/fuzz-macho-XXXXXX";
  if (!mkdtemp(dir)) abort();
  gPath = std::string(dir) + "/executable";
  // Quiet the program log; run with -close_fd_mask=2 to quiet the system log too.
  gLogHandle = SyslaneHandle::open("fuzz", 0);
  SentiqSetAnswerForTesting("CPUType", PlistValue(0x0100000C));
  SentiqSetAnswerForTesting("CPUSubtype", PlistValue(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = open(gPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);

  (void)iterate_macho_file(gPath.c_str(), [](const MachOFatArch*, std::span<const uint8_t> buffer) {
    (void)DyldGetSDKVersionFromHeader(buffer);
    return 1;
  });
  (void)macho_max_linked_sdk_version(gPath.c_str());

  auto hasher = TNSignatureAgnosticHasher::initWithExecutable(URL::fileURL(gPath), std::string("__glimmet"));
  TNErrorRef error;
  bool ok = hasher->performHashWithError(&error);
  if (ok == (error != nullptr)) abort();  // exactly one of success and an error
  for (const auto& [key, digest] : hasher->hashes())
    if (digest.size() != 20) abort();
  // The slices hashed one after another, with no worker thread, answer the same.
  TNSetWorkerThreadStartsAllowedForTesting(0);
  auto serial = TNSignatureAgnosticHasher::initWithExecutable(URL::fileURL(gPath), std::string("__glimmet"));
  TNErrorRef serialError;
  bool serialOK = serial->performHashWithError(&serialError);
  TNSetWorkerThreadStartsAllowedForTesting(-1);
  auto message = [](const TNErrorRef& e) { return e && e->localizedDescription() ? *e->localizedDescription() : ""; };
  if (serialOK != ok || serial->hashes() != hasher->hashes() || message(serialError) != message(error) ||
      serial->countOfSlicesWithNamedSection() != hasher->countOfSlicesWithNamedSection() ||
      serial->hasNamedSection() != hasher->hasNamedSection())
    abort();

  SentiqSetAnswerForTesting(kTNThirtyTwoBitAppsAllowedProperty, PlistValue(size > 0 && (data[size - 1] & 1)));
  error = nullptr;
  ok = TNMachOFileMatchesMyArchitecture(gPath.c_str(), &error);
  if (ok == (error != nullptr)) abort();
  return 0;
}
