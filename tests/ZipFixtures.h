// The zip archives of tools/make-zip-fixtures.py, made once per test program
// in a temporary folder that goes when the program ends; and the check that
// an extraction left nothing outside its destination.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zipfixtures {

class Archives {
 public:
  static const Archives& shared() {
    static Archives archives;
    return archives;
  }
  // The archive's path; empty (and a test failure) when the script failed.
  std::string operator[](const std::string& name) const {
    if (dir_.empty()) ADD_FAILURE() << "the zip fixtures could not be made";
    return dir_.empty() ? std::string() : dir_ + "/" + name;
  }

 private:
  Archives() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tn-zips-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    std::string command = "python3 " + std::string(TN_SOURCE_DIR) + "/tools/make-zip-fixtures.py " + tmpl;
    if (system(command.c_str()) == 0) dir_ = tmpl;
    made_ = tmpl;
  }
  ~Archives() {
    std::error_code ec;
    if (!made_.empty()) std::filesystem::remove_all(made_, ec);
  }
  std::string dir_;
  std::string made_;
};

inline std::string archive(const std::string& name) { return Archives::shared()[name]; }

// work holds nothing but the destination, and no link inside the destination
// resolves outside it.
inline void ExpectNothingOutside(const std::string& work, const std::string& destinationName = "dest") {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(work)) names.insert(entry.path().filename().string());
  EXPECT_TRUE(names.empty() || names == std::set<std::string>{destinationName}) << "beside the destination in " << work;
  std::string destination = work + "/" + destinationName;
  int root = open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(destination, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink()) continue;
    std::string relative = std::filesystem::relative(it->path(), destination).string();
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;  // follows links, fails with EXDEV on the way out
    int fd = static_cast<int>(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
    EXPECT_FALSE(fd < 0 && errno == EXDEV) << relative << " resolves outside " << destination;
    if (fd >= 0) close(fd);
  }
  close(root);
}

}  // namespace zipfixtures
