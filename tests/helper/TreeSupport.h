// Whole directory trees as values, for tests that must show that nothing
// below a directory changed, or that a tree arrived elsewhere unchanged.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

namespace helpertest {

enum class Directories { Listed, Left };

// Every item below dir by its relative path: files by content, links by
// target, directories as "<dir>" (unless left out). Empty when dir is not a
// directory.
inline std::map<std::string, std::string> treeOf(const std::string& dir,
                                                 Directories directories = Directories::Listed) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!fs::is_directory(fs::symlink_status(dir))) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string relative = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      out[relative] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      if (directories == Directories::Listed) out[relative] = "<dir>";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      out[relative] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

}  // namespace helpertest
