// Stands in for the platform's make-path call: a directory and every missing parent.
// It does not do: set modes on directories that already exist, or undo parents it made when a later step fails.
// Failure: returns the error number (EEXIST when the last component already exists, as mkdir reports it), 0 on success.
#pragma once

#include <sys/types.h>

#include <string>

int MakePath(const std::string& path, mode_t mode);
