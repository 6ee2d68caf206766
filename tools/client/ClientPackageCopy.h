// The client's own copy of a package. The daemon's staging takes the item it
// is given away from its folder, whether the install then succeeds or not;
// the client hands over a copy instead, so that the user's package stays
// where it was. The copy is a reflink where the file system has them (a
// regular file), else a full copy (a directory package as a whole tree, links
// kept as links); it lies in a fresh folder of the user's own beside the
// package (same file system, so a reflink and the staging move are cheap), or
// in $TMPDIR (else /tmp) when that folder cannot be written. The calling user
// owns the copy and its folder, as the staging requires of what it takes.
#pragma once

#include <functional>
#include <memory>
#include <string>

class ClientPackageCopy {
 public:
  // Copies the item at path (a link there is followed; the copy keeps the
  // name the path gives). Each folder made for it is told to folderMade
  // first, so that an interrupted copy can be removed. nullptr, and why in
  // *why, when it cannot be copied.
  static std::unique_ptr<ClientPackageCopy> make(const std::string& path,
                                                 const std::function<void(const std::string&)>& folderMade,
                                                 std::string* why);
  // Removes what is left of the copy, and its folder.
  ~ClientPackageCopy();
  ClientPackageCopy(const ClientPackageCopy&) = delete;
  ClientPackageCopy& operator=(const ClientPackageCopy&) = delete;

  // The copy's absolute path: what the daemon is given.
  const std::string& path() const { return path_; }

  // Removes the copy, if it is still there, and its folder; false (and why)
  // when something was left behind.
  bool remove(std::string* why);

 private:
  ClientPackageCopy(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  std::string folder_;
  std::string path_;
  bool removed_ = false;
};
