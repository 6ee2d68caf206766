// Stands in for the platform's archive copier: it unpacks a zip archive into a directory that the copy creates, every file opened through a replaceable open operation and written through that descriptor, with the extended attributes the archive's companion metadata entries carry.
// It does not do: other archive formats or plain tree copies; owners, hard links, device nodes, FIFOs or sockets (refused); resource forks and file information (no Linux counterpart, left out); extended attributes outside the "user." namespace; the platform's no-caching, static-content and single-writer file controls, which Linux lacks: instead the copier drops the pages it wrote from the page cache (posix_fadvise), so that a large package does not fill it.
// Failure: KopraCopierCopy answers non-zero after telling the callbacks why: an entry whose name leaves the destination or that is reached through a symbolic link, a name or link target that is not valid UTF-8 (names are UTF-8 whatever the archive's flag says), a link whose target leaves the tree, two entries of one name, a refused kind, an entry with more data than its header declares (none of it past that size is written), a bound passed (KopraLimits), a file that is no zip archive (EINVAL) or one cut short or malformed (EBADMSG) stop the copy (fatal-error text, then fatal-file-error path and error number); a failed write asks the file-error callback whether to go on. Nothing is ever written outside the destination; what was unpacked before the failure stays.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/plist/PlistValue.h"

// Option keys of KopraCopierCopy (boolean values).
inline constexpr const char* kKopraOptionExtractZipArchive = "extractZipArchive";  // required: true
inline constexpr const char* kKopraOptionCopyExtendedAttributes = "copyExtendedAttributes";
inline constexpr const char* kKopraOptionCopyResources = "copyResources";

// The open operation: opens name, one path component, in the directory open
// at directoryFD, as openat(2) does; a descriptor or -1 with errno. The copier
// always passes O_CREAT | O_EXCL | O_NOFOLLOW, so a replacement that keeps the
// flags cannot be led out of the destination.
using KopraOpenFunction = int (*)(int directoryFD, const char* name, int flags, mode_t mode);
// The default open: openat2(2) below directoryFD without following any link.
int KopraDefaultOpen(int directoryFD, const char* name, int flags, mode_t mode);

// The platform's file controls for a file being written (static content, no
// caching, single writer). Linux has none of them: each only checks that fd
// is open for writing and changes nothing, since the copier drops the pages
// it wrote itself. 0, or -1 with EBADF.
enum class KopraFileControl { StaticContent, NoCache, SingleWriter };
int KopraSetFileControl(int fd, KopraFileControl control, int value);

// The file-system operation table a copier works through.
struct KopraFileOperations;
KopraFileOperations* KopraFileOperationsCreateDefault();
void KopraFileOperationsSetOpen(KopraFileOperations* operations, KopraOpenFunction open);
void KopraFileOperationsFree(KopraFileOperations* operations);

// What the file-error callback answers.
enum : int {
  kKopraActionContinue = 0,  // leave the failed item as it is and go on
  kKopraActionSkip = 1,      // leave it and, for a directory, everything below it
  kKopraActionQuit = 2,      // stop the copy (it then fails)
};
// A write that failed, with its path and error number; answers an action.
using KopraFileErrorHandler = int (*)(const char* path, int errorNumber, void* context);
// The copy stops; the text says why.
using KopraFatalErrorHandler = void (*)(const char* message, void* context);
// The copy stops because of this item (the archive or an entry's path in the
// destination) and error number.
using KopraFatalFileErrorHandler = void (*)(const char* path, int errorNumber, void* context);

// A regular file the copy wrote whole: its path below the destination, the
// SHA-256 digest (32 bytes) of the bytes written to it, and its status
// (fstat) after the copier's last change to it. Called once the copy has
// succeeded, for each such file in archive order; never for a file whose
// data could not all be written or that the archive left with a hole.
using KopraFileDigestHandler = void (*)(const char* path, const unsigned char* sha256, const struct stat* status,
                                        void* context);

// Bounds of one copy. A bound of 0 is no bound.
struct KopraLimits {
  uint64_t maxUncompressedBytes = 0;  // file data and attribute values together
  uint64_t maxEntryCount = 0;
  uint64_t maxPathLength = 0;         // bytes of an entry's name
  uint64_t maxCompressionRatio = 0;   // unpacked bytes per archive byte, once past compressionRatioFloor
  uint64_t compressionRatioFloor = 0; // unpacked bytes below which the ratio is not checked
};
// Built-in bounds, each replaced by the integer of the same name in the
// user-defaults suite kKopraDefaultsSuite when it is positive:
// "MaxUncompressedBytes" 16 GiB, "MaxEntryCount" 500000, "MaxPathLength" 1024,
// "MaxCompressionRatio" 200, "CompressionRatioFloor" 64 MiB.
inline constexpr const char* kKopraDefaultsSuite = "com.corvane.kopra";
KopraLimits KopraDefaultLimits();

struct KopraCopier;
// A copier over the table (which must outlive it), with KopraDefaultLimits();
// nullptr with errno when it cannot be made.
KopraCopier* KopraCopierCreate(const KopraFileOperations* operations);
void KopraCopierFree(KopraCopier* copier);
void KopraCopierSetFileErrorHandler(KopraCopier* copier, KopraFileErrorHandler handler);
void KopraCopierSetFatalErrorHandler(KopraCopier* copier, KopraFatalErrorHandler handler);
void KopraCopierSetFatalFileErrorHandler(KopraCopier* copier, KopraFatalFileErrorHandler handler);
// With a handler the copy hashes every file as it writes it (large files on
// a thread of its own, alongside the unpacking); without one it hashes nothing.
void KopraCopierSetFileDigestHandler(KopraCopier* copier, KopraFileDigestHandler handler);
// Handed to every callback.
void KopraCopierSetUserData(KopraCopier* copier, void* context);
void KopraCopierSetLimits(KopraCopier* copier, const KopraLimits& limits);

// Unpacks the zip archive at source into destination, which must not exist
// yet. 0 on success.
int KopraCopierCopy(KopraCopier* copier, const char* source, const char* destination, const PlistDictionary& options);

// Makes KopraCopierCreate fail with ENOMEM while set.
void KopraSetFailCopierCreationForTesting(bool fail);
