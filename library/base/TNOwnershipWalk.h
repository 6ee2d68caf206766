// Helpers of the ownership walk and the path-containment test that are
// worth testing on their own; the operations themselves are members of
// TNFileManager (TNFileManager.h).
#pragma once

#include <string>
#include <vector>

// Path components as the platform splits them: "/" first for an absolute
// path, empty components dropped, a trailing "/" kept as a last "/".
std::vector<std::string> TNPathComponents(const std::string& path);
// Joins components made by TNPathComponents back into a path.
std::string TNPathFromComponents(const std::vector<std::string>& components, size_t begin, size_t end);
// Folds "." and ".." of an absolute path whose existing prefix is already
// real, so that appended components that do not exist yet cannot climb out.
std::string TNLexicallyNormalizedPath(const std::string& path);
