// Stands in for what the platform's inter-process service layer knows of a peer:
// its process id, user and group from the kernel (SO_PEERCRED, plus a pidfd
// through SO_PEERPIDFD where the kernel has it, to pin the process), its
// executable path, and its entitlements from a registry below the device root
// that maps a resolved executable path to an entitlements dictionary.
// It does not do: code signatures (the registry takes their place), or notice
// a peer that executes another program after connecting.
// Failure: credentials that cannot be read give a POSIX error naming the call;
// an untrusted or unreadable registry file is skipped, so its programs hold no
// entitlements. A message never supplies entitlements.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/plist/PlistValue.h"

struct PiporaPeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // A pidfd of the peer, or -1 where the kernel gives none. Owned.
  int pidfd = -1;

  PiporaPeerCredentials() = default;
  PiporaPeerCredentials(const PiporaPeerCredentials&) = delete;
  PiporaPeerCredentials& operator=(const PiporaPeerCredentials&) = delete;
  PiporaPeerCredentials(PiporaPeerCredentials&& other) noexcept;
  PiporaPeerCredentials& operator=(PiporaPeerCredentials&& other) noexcept;
  ~PiporaPeerCredentials();
  // True while the pinned process still runs (always true without a pidfd).
  bool processStillRuns() const;
};

[[nodiscard]] bool PiporaReadPeerCredentials(int socketFd, PiporaPeerCredentials* out,
                                             TNErrorRef* error);

// The process's executable path, read through /proc/<pid>/exe into a buffer of
// bufferSize bytes; POSIX error naming readlink on failure.
[[nodiscard]] bool PiporaCopyExecutablePath(pid_t pid, std::string* out, TNErrorRef* error,
                                            size_t bufferSize = 4096);

// <device root>/System/Library/Pipora/Entitlements: property lists, each a
// dictionary of executable path -> entitlements dictionary.
std::string PiporaEntitlementRegistryDirectory();

// Whether a registry file or directory may be believed: owned by root or by this
// process's effective user, and writable by no one else.
bool PiporaRegistryItemIsTrusted(uid_t owner, mode_t mode);

// The entitlements registered for an executable path; an empty dictionary when
// none are (or none can be trusted).
PlistDictionary PiporaCopyEntitlementsForExecutable(const std::string& executablePath);

// Reads a trusted registry property list at dirFd/name (no links followed);
// nullopt when absent, untrusted or unreadable.
std::optional<PlistValue> PiporaReadTrustedRegistryFile(int dirFd, const std::string& name);
// Opens a trusted registry directory (no links followed); -1 when absent or untrusted.
int PiporaOpenTrustedDirectory(const std::string& path);
