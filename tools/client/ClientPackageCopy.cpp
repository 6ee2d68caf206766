// The client's own copy of a package (see ClientPackageCopy.h).
#include "tools/client/ClientPackageCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/fileops/CopyFile.h"

namespace {

std::string errorText(const std::string& what, int err) { return what + ": " + strerror(err); }

// The folder's path with no link in it: the staging opens every folder on
// the way to the item without following links.
bool resolvedFolder(const std::string& path, std::string* out) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return false;
  *out = buf;
  return true;
}

// A fresh folder of this user's (mode 0700) in parent; empty when none can be made there.
std::string freshFolderIn(const std::string& parent) {
  std::string resolved;
  if (!resolvedFolder(parent, &resolved)) return "";
  std::string pattern = (resolved == "/" ? "" : resolved) + "/.tavrin-client.XXXXXX";
  if (!mkdtemp(pattern.data())) return "";
  return pattern;
}

// The extended attributes of the user namespace (an incomplete download's
// mark among them), on a clone that already has the data.
bool copyUserAttributes(int in, int out) {
  ssize_t size = flistxattr(in, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::vector<char> names(static_cast<size_t>(size) + 1);
  size = flistxattr(in, names.data(), names.size());
  if (size < 0) return false;
  for (ssize_t at = 0; at < size;) {
    std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name.rfind("user.", 0) != 0) continue;
    ssize_t length = fgetxattr(in, name.c_str(), nullptr, 0);
    if (length < 0) return false;
    std::vector<char> value(static_cast<size_t>(length));
    length = fgetxattr(in, name.c_str(), value.data(), value.size());
    if (length < 0 || fsetxattr(out, name.c_str(), value.data(), static_cast<size_t>(length), 0) != 0) return false;
  }
  return true;
}

// A reflink of the regular file at source as name in folder, with its
// permission bits, user attributes and times; false, leaving nothing, where
// the file system cannot share the data.
bool cloneFile(const std::string& source, const std::string& folder, const std::string& name) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string target = folder + "/" + name;
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  bool ok = out >= 0 && fstat(in, &st) == 0 && ioctl(out, FICLONE, in) == 0 && copyUserAttributes(in, out) &&
            fchmod(out, st.st_mode & 0777) == 0;
  if (ok) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)futimens(out, times);  // the times are a courtesy; the daemon reads none of them
  }
  if (out >= 0) close(out);
  close(in);
  if (!ok && out >= 0) (void)unlink(target.c_str());  // what the failed clone left: the full copy comes next
  return ok;
}

}  // namespace

std::unique_ptr<ClientPackageCopy> ClientPackageCopy::make(const std::string& path,
                                                           const std::function<void(const std::string&)>& folderMade,
                                                           std::string* why) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string source;
  if (!resolvedFolder(trimmed, &source)) {
    *why = errorText(path, errno);
    return nullptr;
  }
  struct stat st {};
  if (stat(source.c_str(), &st) != 0) {
    *why = errorText(path, errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    *why = path + ": neither a file nor a directory";
    return nullptr;
  }
  std::string name = std::filesystem::path(trimmed).filename().string();
  if (name.empty() || name == "." || name == "..") name = std::filesystem::path(source).filename().string();

  // Beside the package first, then the temporary folder.
  std::vector<std::string> parents = {std::filesystem::path(source).parent_path().string()};
  const char* tmp = getenv("TMPDIR");
  if (tmp && *tmp) parents.push_back(tmp);
  parents.push_back("/tmp");
  std::string lastError = "no folder to copy it into";
  for (const std::string& parent : parents) {
    std::string folder = freshFolderIn(parent);
    if (folder.empty()) {
      lastError = errorText("cannot make a folder in " + parent, errno);
      continue;
    }
    if (folderMade) folderMade(folder);
    std::unique_ptr<ClientPackageCopy> copy(new ClientPackageCopy(folder, folder + "/" + name));
    if (S_ISREG(st.st_mode) && cloneFile(source, folder, name)) return copy;
    if (CopyFileTree(source, copy->path_) == 0) return copy;
    lastError = errorText("cannot copy " + path + " into " + folder, errno);
    // A full folder or a file system that refuses what the package holds:
    // the next place may do.
    std::string ignored;
    (void)copy->remove(&ignored);
  }
  *why = lastError;
  return nullptr;
}

ClientPackageCopy::~ClientPackageCopy() {
  std::string ignored;
  (void)remove(&ignored);  // the caller that cares removes it first and reports
}

bool ClientPackageCopy::remove(std::string* why) {
  if (removed_) return true;
  removed_ = true;
  std::error_code ec;
  // remove_all never follows a link, at the top or below it.
  std::filesystem::remove_all(folder_, ec);
  if (ec) {
    *why = "cannot remove " + folder_ + ": " + ec.message();
    return false;
  }
  return true;
}
