// Zip extraction through the archive copier: its operation table with our own
// open, three callbacks sharing one error cell, and the copy between the
// high-resource-usage bracket.
#include "daemon/install/TNKopraWrapper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "library/base/TNErrors.h"
#include "library/base/TNUtilities.h"
#include "platform/kopra/Kopra.h"
#include "platform/ksv/libksv.h"
#include "platform/log/Syslane.h"

namespace {

// Unpacks a zip archive by setting up a copier, running one copy and turning a nonzero result into
// a package extraction error. The open operation supplies the descriptors the copier works with,
// while the error callbacks log and leave an error number in a cell that belongs to the extraction
// call. That number becomes the underlying POSIX error once the copy has returned.
constexpr const char* kExtractFunction = "+[TNKopraWrapper extractZipArchiveAtURL:toURL:withError:]";

// Frees what the copy made, on every path.
struct OperationsDeleter {
  void operator()(KopraFileOperations* operations) const { KopraFileOperationsFree(operations); }
};
struct CopierDeleter {
  void operator()(KopraCopier* copier) const { KopraCopierFree(copier); }
};

// Keeps the CPU-usage monitor off while the copy runs.
struct HighResourceUsage {
  // Raising and clearing must stay paired; the destructor clears even when an exception leaves the
  // copy.
  HighResourceUsage() { TNAssertHighResourceUsage(); }
  ~HighResourceUsage() { TNClearResourceAssertion(); }
};

}  // namespace

// A control that cannot be set does not fail the open, because the file can still be written
// without it. A negative result of the default open is handed back before any control is tried.
int immutable_open(int directoryFD, const char* name, int flags, mode_t mode) {
  int fd = KopraDefaultOpen(directoryFD, name, flags, mode);
  if (fd < 0) return fd;
  if (KopraSetFileControl(fd, KopraFileControl::StaticContent, 1) != 0)
    TNLog(kSyslaneLevelError, "immutable_open", "Could not mark %s static: %s", name, strerror(errno));
  if (KopraSetFileControl(fd, KopraFileControl::NoCache, 1) != 0)
    TNLog(kSyslaneLevelError, "immutable_open", "Unable to set F_NOCACHE accessing file %s %s", name, strerror(errno));
  if (KopraSetFileControl(fd, KopraFileControl::SingleWriter, 1) != 0)
    TNLog(kSyslaneLevelError, "immutable_open", "Unable to set F_SINGLE_WRITER on %s %s", name, strerror(errno));
  return fd;
}

int kopra_file_error_handler(const char* path, int errorNumber, void* context) {
  auto* cell = static_cast<TNKopraErrorCell*>(context);
  cell->errorNumber = errorNumber;
  cell->reason.clear();
  TNLog(kSyslaneLevelError, "kopra_file_error_handler", "KopraCopier signaled file error on %s : %s", path,
        strerror(errorNumber));
  return kKopraActionQuit;
}

void kopra_fatal_error_handler(const char* message, void* context) {
  static_cast<TNKopraErrorCell*>(context)->fatalMessage = message;
  TNLog(kSyslaneLevelError, "kopra_fatal_error_handler", "KopraCopier signaled fatal error: %s", message);
}

void kopra_fatal_file_error_handler(const char* path, int errorNumber, void* context) {
  auto* cell = static_cast<TNKopraErrorCell*>(context);
  cell->errorNumber = errorNumber;
  cell->reason = std::move(cell->fatalMessage);
  cell->fatalMessage.clear();
  TNLog(kSyslaneLevelError, "kopra_fatal_file_error_handler", "KopraCopier signaled fatal file error on %s : %s",
        path, strerror(errorNumber));
}

void kopra_file_digest_handler(const char*, const unsigned char* sha256, const struct stat* status, void* context) {
  auto* cell = static_cast<TNKopraErrorCell*>(context);
  if (!cell->digests) return;
  std::array<uint8_t, 32> digest;
  std::copy(sha256, sha256 + digest.size(), digest.begin());
  cell->digests->add(*status, digest);
}

bool TNKopraWrapper::extractZipArchiveAtURL(const URL& archive, const URL& destination, TNErrorRef* error,
                                            KSVKnownFileDigests* digests) {
  PlistDictionary options;
  options.set(kKopraOptionExtractZipArchive, true);
  options.set(kKopraOptionCopyExtendedAttributes, true);
  options.set(kKopraOptionCopyResources, true);

  std::unique_ptr<KopraFileOperations, OperationsDeleter> operations(KopraFileOperationsCreateDefault());
  if (!operations) {
    TNLog(kSyslaneLevelError, kExtractFunction, "Could not create copier");
    return false;
  }
  KopraFileOperationsSetOpen(operations.get(), immutable_open);
  std::unique_ptr<KopraCopier, CopierDeleter> copier(KopraCopierCreate(operations.get()));
  if (!copier) {
    TNLog(kSyslaneLevelError, kExtractFunction, "Could not create copier");
    return false;
  }
  auto lastError = std::make_unique<TNKopraErrorCell>();
  KopraCopierSetFileErrorHandler(copier.get(), kopra_file_error_handler);
  KopraCopierSetFatalErrorHandler(copier.get(), kopra_fatal_error_handler);
  KopraCopierSetFatalFileErrorHandler(copier.get(), kopra_fatal_file_error_handler);
  if (digests) {
    lastError->digests = digests;
    KopraCopierSetFileDigestHandler(copier.get(), kopra_file_digest_handler);
  }
  KopraCopierSetUserData(copier.get(), lastError.get());

  int result;
  {
    HighResourceUsage bracket;
    result = KopraCopierCopy(copier.get(), archive.path().c_str(), destination.path().c_str(), options);
  }
  if (result != 0) {
    PlistDictionary extra = TNLegacyInfo("PackageExtractionFailed");
    TNSetError(error, _CreateAndLogError(kExtractFunction, __LINE__, TNInstallerErrorDomain, 5,
                                         TNError::posix(lastError->errorNumber, lastError->reason), &extra,
                                         "Could not extract archive"));
    return false;
  }
  return true;
}
