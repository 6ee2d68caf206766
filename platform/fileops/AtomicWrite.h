// Stands in for the platform's atomic data write: a file is written whole under a temporary name in its directory, flushed, and renamed over the path, so that a reader sees the old content or the new, never half of it.
// It does not do: data-protection classes, extended attributes or ownership of the new file; an item already at the path (a link too) is replaced, never written through.
// Failure: false with a POSIX-domain error naming the failing call and the path; the temporary file is removed and what was at the path stays.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/foundation/TNError.h"

[[nodiscard]] bool WriteFileAtomically(const std::string& path, const void* bytes, size_t size, mode_t mode,
                                       TNErrorRef* error);
