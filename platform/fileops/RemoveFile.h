// Stands in for the platform's recursive remove: an item and, for a directory, everything below it.
// It does not do: secure overwrite, progress reporting, or following links (a link is removed, never its target).
// Failure: -1 with errno when the item itself cannot be looked at, or the walk cannot climb back to a directory it left (ESTALE); each item that cannot be removed goes to the callback.
#pragma once

#include <functional>
#include <string>

// Called for each item that could not be removed, with the item's path and
// error number. Returning false stops the remove.
using RemoveFileErrorCallback = std::function<bool(const std::string& path, int err)>;

// Returns 0 when the walk ran (a missing item included), -1 with errno when
// the top item could not be examined or was removed from under it badly.
// The walk holds a bounded number of descriptors and no recursion, whatever
// the depth of the tree.
// Items of a directory are removed in name order.
int RemoveFileRecursive(const std::string& path, const RemoveFileErrorCallback& onError);

// Called with each item's path just before it is looked at; tests use it to
// change the tree under a running remove.
void RemoveFileSetItemHookForTesting(std::function<void(const std::string& path)> hook);
