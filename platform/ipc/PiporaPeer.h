// Stands in for what the platform's inter-process service layer knows of a peer:
// its process id, user and group from the kernel (SO_PEERCRED, plus a pidfd
// through SO_PEERPIDFD where the kernel has it, to pin the process), the
// program it runs, and its entitlements from a registry below the device root.
//
// A registry entry names a program and the users whose processes may hold its
// entitlements. A peer holds an entry's entitlements only when the kernel says
// its user is one of the entry's users and, where this process may look at the
// peer's executable, the peer runs the entry's file: the same path and the same
// file by device and inode, read through /proc/<pid>/exe while the pidfd shows
// the process still runs. A path alone proves nothing: a peer in a mount
// namespace of its own can show any path.
//
// On Linux the user is the trust boundary, as on a desktop system bus: any
// process of a user can trace or inject code into that user's other processes,
// so an entry gives its entitlements to its users, and the program check only
// keeps a user's other programs from holding them by accident. Where this
// process may not look at the peer's executable (a service running as its own
// system user, serving a client of another user), the user alone decides: the
// peer gets the entry of its user, the one named like its process when the
// user has several. A service running as root, or one whose peer runs as its
// own user, can always look; where it still cannot (the peer made itself
// non-dumpable, or the service was kept from looking), the peer holds nothing.
//
// It does not do: code signatures (the registry takes their place).
// Failure: credentials that cannot be read give a POSIX error naming the call;
// an untrusted or unreadable registry file is skipped, so its programs hold no
// entitlements; a peer that ended before it could be looked at holds none. A
// message never supplies entitlements.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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

// What a peer runs, as far as this process may see it.
struct PiporaPeerIdentity {
  uid_t uid = static_cast<uid_t>(-1);
  // False where the executable may not be looked at: the user alone decides.
  bool executableKnown = false;
  std::string executablePath;
  dev_t device = 0;
  ino_t inode = 0;
  // The kernel's name of the process (its comm), a hint among a user's entries.
  std::string processName;
};

// Reads the identity of the process behind the credentials. False when the
// process ended (or its pid went to another process) before it could be read.
[[nodiscard]] bool PiporaReadPeerIdentity(const PiporaPeerCredentials& credentials, PiporaPeerIdentity* out);
// Whether the process behind the credentials still runs the executable it ran
// when `connected` was read (the same path and file as a fresh read would
// give, without its name and with nothing allocated: a look that costs three
// system calls).
[[nodiscard]] bool PiporaPeerRunsExecutableOf(const PiporaPeerCredentials& credentials,
                                              const PiporaPeerIdentity& connected);

// /proc/<pid> of the process behind the credentials, opened (close-on-exec)
// and then found, through the pidfd, to be that very process's: every look
// through it is at that process, and fails once it has ended, whatever process
// gets its pid next. -1 when it has ended or cannot be opened.
int PiporaOpenPeerProcessDirectory(const PiporaPeerCredentials& credentials);
// The same question as above through that directory: two system calls.
[[nodiscard]] bool PiporaPeerRunsExecutableOf(int processDirectory, const PiporaPeerIdentity& connected);
// A new pidfd (close-on-exec) of the process of that directory, or -1 with
// errno (ESRCH: it has ended).
int PiporaOpenPidfdOfProcessDirectory(int processDirectory, pid_t pid);

// The process's executable path, read through /proc/<pid>/exe into a buffer of
// bufferSize bytes; POSIX error naming readlink on failure.
[[nodiscard]] bool PiporaCopyExecutablePath(pid_t pid, std::string* out, TNErrorRef* error,
                                            size_t bufferSize = 4096);

// <device root>/System/Library/Pipora/Entitlements: property lists, each a
// dictionary of executable path -> {"Users": [user ids or names],
// "Entitlements": entitlements dictionary}. An entry without users grants nothing.
std::string PiporaEntitlementRegistryDirectory();
inline constexpr const char* kPiporaRegistryUsersKey = "Users";
inline constexpr const char* kPiporaRegistryEntitlementsKey = "Entitlements";

struct PiporaRegistryEntry {
  std::string executablePath;
  std::vector<uid_t> users;
  PlistDictionary entitlements;
};
// Every trusted entry, in file-name order and then in each file's order.
std::vector<PiporaRegistryEntry> PiporaReadEntitlementRegistry();

// Whether a registry file or directory may be believed: owned by root or by this
// process's effective user, and writable by no one else.
bool PiporaRegistryItemIsTrusted(uid_t owner, mode_t mode);

// The entitlements the registry gives the peer; an empty dictionary when none do.
PlistDictionary PiporaCopyEntitlementsForPeer(const PiporaPeerIdentity& peer);

// Reads a trusted registry property list at dirFd/name (no links followed);
// nullopt when absent, untrusted or unreadable.
std::optional<PlistValue> PiporaReadTrustedRegistryFile(int dirFd, const std::string& name);
// Opens a trusted registry directory (no links followed); -1 when absent or untrusted.
int PiporaOpenTrustedDirectory(const std::string& path);
