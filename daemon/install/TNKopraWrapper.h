// Unpacks a zip archive with the platform's archive copier, for the
// installer alone.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"

class KSVKnownFileDigests;

class TNKopraWrapper {
 public:
  // Unpacks archive into destination, which the copy creates. False with
  // code 5 "Could not extract archive" (over a POSIX error with the error
  // number the copier last reported, described by the copier's reason when
  // it stopped the copy) when the copy fails, and false without an error
  // when no copier could be made. With digests, it also gets the SHA-256
  // digest and status of every file unpacked whole, taken as it was written.
  [[nodiscard]] static bool extractZipArchiveAtURL(const URL& archive, const URL& destination, TNErrorRef* error,
                                                   KSVKnownFileDigests* digests = nullptr);
};

// The copier's open operation here: the default open, then the file controls
// for content that is written once and not read back soon (each failure logged).
int immutable_open(int directoryFD, const char* name, int flags, mode_t mode);
// What the copier's callbacks last recorded: the error number and, when the
// copier stopped the copy, the reason it gave just before (empty after a
// failed write, which comes with a number alone).
struct TNKopraErrorCell {
  int errorNumber = 0;
  std::string reason;
  std::string fatalMessage;  // the last fatal error's text, taken by the fatal file error that follows it
  KSVKnownFileDigests* digests = nullptr;  // where kopra_file_digest_handler puts what it is given
};
// The copier's callbacks; context is the TNKopraErrorCell.
int kopra_file_error_handler(const char* path, int errorNumber, void* context);
void kopra_fatal_error_handler(const char* message, void* context);
void kopra_fatal_file_error_handler(const char* path, int errorNumber, void* context);
void kopra_file_digest_handler(const char* path, const unsigned char* sha256, const struct stat* status,
                               void* context);
