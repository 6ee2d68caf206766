// Stands in for the platform's file copier in its recursive form that keeps everything: data,
// permissions, owner and group, times, extended attributes and access-control lists.
// It does not do: hard-link or sparse-file preservation, cloning, progress reporting, device nodes or sockets (refused with ENOTSUP); links are never followed at the source or the destination.
// Failure: -1 with errno of the first failing call; what was copied before stays.
#pragma once

#include <string>

// Copies src to dst, walking without recursion and with a bounded number of
// descriptors whatever the depth. A directory is copied with everything below it, into an
// existing directory at dst when there is one; any other item at dst is
// replaced. An owner change refused by the system (not running as root) is
// passed over; every other failure stops the copy.
int CopyFileTree(const std::string& src, const std::string& dst);
// The same, with srcName found in the directory held open at srcDir and dstName
// made in the one held at dstDir (AT_FDCWD for either: the usual path lookup).
// Nothing is reached through a path outside the two held directories.
int CopyFileTreeAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName);
