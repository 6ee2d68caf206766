// Stands in for the platform's mount table read (without waiting on file systems).
// It does not do: mount options, file-system types or statistics; each entry is the source device and the mount point.
// Failure: an unreadable table returns false with errno; malformed lines are passed over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct MountTableEntry {
  std::string source;      // "/dev/loop0"
  std::string mountPoint;  // "/Developer"
};

// Reads the table (/proc/self/mountinfo unless a test points elsewhere), in table order.
[[nodiscard]] bool MountTableRead(std::vector<MountTableEntry>* entries);
// The entries of mountinfo text; malformed lines are passed over.
std::vector<MountTableEntry> MountTableParse(std::string_view text);
void MountTableSetPathForTesting(std::string path);
