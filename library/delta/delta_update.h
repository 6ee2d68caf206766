// The delta-update tree copier: rebuilds a bundle tree at a destination by
// hard links to an installed tree, driven by a delta manifest that leaves out
// and patches entries, or as a plain clone without one.
//
// A plain clone makes every destination entry relative to its parent's held
// descriptor (mkdirat, linkat, symlinkat, openat without following links), so
// once the destination root is open nothing planted below it, or on the way
// to it, can send an entry elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest manifest read; anything bigger is refused.
constexpr uint64_t kTNDeltaManifestMaxSize = 0x20000000;

// The mapped manifest, consumed strictly forward.
struct TNDeltaManifest {
  const char* bytes = nullptr;
  uint64_t length = 0;
  uint64_t offset = 0;
  // The mapping to release, or null for a stream over caller-owned bytes.
  void* mapping = nullptr;
  size_t mappingLength = 0;
};

// One command line of the manifest.
struct TNDeltaManifestCommand {
  char command = 0;
  char path[1024] = {};
  char time[25] = {};
};

// Reads forward; each fails (logged) as its name says.
[[nodiscard]] bool read_bytes(TNDeltaManifest* stream, void* buffer, size_t count);
[[nodiscard]] bool read_string_to_terminator(TNDeltaManifest* stream, bool tabEndsField, char* buffer,
                                             size_t bufferSize);
[[nodiscard]] bool read_next_manifest_command(TNDeltaManifest* stream, TNDeltaManifestCommand* command);
// Checks the header against the installed app; the stream is then at the first command.
[[nodiscard]] bool validate_stream(TNDeltaManifest* stream, const char* version, const char* shortVersion,
                                   const char* infoPlistHash, const std::vector<std::string>* supportedDevices);
[[nodiscard]] bool validate_supported_devices(TNDeltaManifest* stream,
                                              const std::vector<std::string>* supportedDevices);
// Maps and validates the manifest at path; null (logged) on failure. Free it
// with close_delta_manifest.
[[nodiscard]] TNDeltaManifest* open_delta_manifest(const char* path, const char* version, const char* shortVersion,
                                                   const char* infoPlistHash,
                                                   const std::vector<std::string>* supportedDevices);
void close_delta_manifest(TNDeltaManifest* stream);
// Whether the manifest at path, checked against the installed app as
// open_delta_manifest checks it, holds a command with the letter for
// relativePath, before its end marker. False (logged) when the manifest
// cannot be opened or a command cannot be read; *found is then false.
[[nodiscard]] bool delta_manifest_has_command(const char* path, const char* version, const char* shortVersion,
                                              const char* infoPlistHash,
                                              const std::vector<std::string>* supportedDevices, char letter,
                                              const char* relativePath, bool* found);

// The path with its parent resolved and its last component kept, refused
// when that last component is a symbolic link; *mode is 0 when nothing is there.
[[nodiscard]] bool realpath_parent_no_symlink(const char* path, char outPath[1024], mode_t* mode);
// destinationRoot + "/" + relativePath, refused unless it is its own real
// path inside destinationRoot (no link or ".." on the way).
[[nodiscard]] bool make_and_check_dest_path(const char* destinationRoot, const char* relativePath,
                                            char outPath[1024], mode_t* mode);
[[nodiscard]] bool _copy_symlink(const char* source, const char* destination);

// How a plain clone makes the destination's regular files.
enum class TNCloneFileMode {
  LinkElseCopy,  // a hard link, or a copy where the link is refused
  Copy,          // always a copy (with its data and metadata)
};

// The plain clone of source into the directory held open at
// destinationDirectory, which stands for the source root itself (its mode
// becomes the source root's). destinationName names it in log lines. On
// success *diskUsage (when given) holds the bytes the source's files and
// links occupy. A failure leaves what was done in place.
[[nodiscard]] bool hardlink_copy_hierarchy_at(const char* source, int destinationDirectory,
                                              const char* destinationName, TNCloneFileMode files,
                                              uint64_t* diskUsage);

// Rebuilds source at destination (see the file comment). executablePath is
// not consulted. On success *diskUsage (when given) holds the bytes the
// source's files and links occupy. A failure leaves what was done in place.
[[nodiscard]] bool hardlink_copy_hierarchy(const char* source, const char* destination, const char* manifest,
                                           const char* version, const char* shortVersion, const char* infoPlistHash,
                                           const char* executablePath,
                                           const std::vector<std::string>* supportedDevices, uint64_t* diskUsage);
