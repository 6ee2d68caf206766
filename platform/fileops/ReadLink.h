// Stands in for the platform's link read: the whole content of a symbolic link, where a fixed buffer would cut it short.
// It does not do: follow the link or judge where it leads.
// Failure: false with errno: readlinkat's own (EINVAL: not a link, ENOENT: no such item), or ENAMETOOLONG for a content of PATH_MAX bytes or more, longer than any path the system resolves.
#pragma once

#include <string>

// The content of the link name in the directory open at directoryFD
// (AT_FDCWD for a path; an O_PATH descriptor of the link itself with an
// empty name). content is set only on success.
[[nodiscard]] bool ReadLinkAt(int directoryFD, const char* name, std::string* content);
