// Stands in for the container manager's error domain and the codes it answers with.
// It does not do: localised messages; each error carries one English description.
// Failure: not applicable; these are constants only.
#pragma once

#include <cstdint>

// The container manager's domain (its own results).
inline constexpr const char* HDMErrorDomain = "HDMErrorDomain";

// Codes of HDMErrorDomain. The 64-bit statuses of the container_* functions
// use the same numbers, with kHDMStatusSuccess for success.
enum : int64_t {
  kHDMStatusSuccess = 1,
  // An argument is unusable: content class outside 1-8, an identifier that is
  // empty, too long, not UTF-8 or holds a NUL, a value that is not a dictionary.
  kHDMErrorInvalidArgument = 11,
  // The container is not in the state the operation needs (not temporary for
  // a replace, not live for regeneration, not of the replaced kind).
  kHDMErrorWrongState = 12,
  // A live container of that class and identifier is already there.
  kHDMErrorAlreadyExists = 13,
  // A file-system call failed; the POSIX error is underneath.
  kHDMErrorFileSystem = 14,
  // The caller may not do this (the code-signing cache is the daemon's).
  kHDMErrorNotPermitted = 15,
  // The device is locked and the caller did not ask for a retry.
  kHDMErrorDeviceLocked = 16,
  // The manager's own records could not be read.
  kHDMErrorStoreCorrupt = 17,
  // No such container, or no such entry (code-signing record).
  kHDMErrorNoSuchContainer = 21,
  // No such information value.
  kHDMErrorNoSuchInfoValue = 24,
};
