// Shared pieces of the delta-update and parallel-placeholder tests: the app
// "com.example.a" at two versions, a snapshot of a bundle tree (content,
// mode and inode of every entry) to compare the installed app with, and a
// delta package made at test time by tools/make-delta.py (which runs the
// bsdiff tool) from the installed app and a new version.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>

#include "tests/daemon/install/InstallStateSupport.h"
#include "tests/daemon/install/InstallableBundleTestSupport.h"

namespace delta_test {

using signed_test::SignedBundle;

inline constexpr const char* kApp = "com.example.a";

inline PlistDictionary Entitlements(const std::string& identifier) {
  return PlistDictionary{{"application-identifier", std::string(signed_test::kTeam) + "." + identifier}};
}

inline SignedBundle Extension(const std::string& name, const std::string& identifier) {
  return SignedBundle{.name = name, .identifier = identifier,
                      .info = signed_test::ExtensionInfo(signed_test::kPlainExtensionPoint)};
}

// "com.example.a" at version "1.0" or "2.0": both hold "Resources/data.txt"
// alike and the extension "Share" alike, and a "Resources/changed.txt" of
// their own; version 1 also "Resources/gone.txt" and the extension "Old",
// version 2 "Resources/new.txt" and the extension "New".
inline SignedBundle AppVersion(const std::string& version) {
  SignedBundle app{.name = "A.app", .identifier = kApp, .entitlements = Entitlements(kApp),
                   .info = PlistDictionary{{"ZCBundleVersion", version}, {"ZCBundleShortVersionString", version}}};
  const bool first = version == "1.0";
  std::string changed;
  for (int i = 0; i < 400; ++i) changed += "line " + std::to_string(i) + (first || i % 50 ? " of the text\n" : " new\n");
  app.files = {{"Resources/data.txt", "unchanged resource\n"}, {"Resources/changed.txt", changed}};
  app.files.push_back(first ? std::pair<std::string, std::string>{"Resources/gone.txt", "only in 1.0\n"}
                            : std::pair<std::string, std::string>{"Resources/new.txt", "only in 2.0\n"});
  const std::string prefix = std::string(kApp) + ".";
  app.plugIns.push_back(Extension("Share.appex", prefix + "share"));
  app.plugIns.push_back(first ? Extension("Old.appex", prefix + "old") : Extension("New.appex", prefix + "new"));
  return app;
}

// One entry of a tree: its kind and content (a link's target), its mode and inode.
struct Entry {
  char kind = 0;  // 'd', 'f', 'l'
  std::string content;
  mode_t mode = 0;
  ino_t inode = 0;
  bool operator==(const Entry& other) const {
    return std::tie(kind, content, mode) == std::tie(other.kind, other.content, other.mode);
  }
};
using Tree = std::map<std::string, Entry>;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below root by its relative path; links are not followed.
inline Tree Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    Entry entry;
    entry.mode = st.st_mode & 07777;
    entry.inode = st.st_ino;
    if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      entry.content = fs::read_symlink(it->path(), ec).string();
    } else {
      entry.kind = 'f';
      entry.content = ReadFile(path);
    }
    tree[path.substr(root.size() + 1)] = entry;
  }
  return tree;
}

// The relative paths whose entries differ between the two trees (or are in one only).
inline std::vector<std::string> Differences(const Tree& a, const Tree& b, bool compareModes = true) {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : a) {
    auto other = b.find(path);
    if (other == b.end() || entry.kind != other->second.kind || entry.content != other->second.content ||
        (compareModes && entry.mode != other->second.mode))
      paths.push_back(path);
  }
  for (const auto& [path, entry] : b)
    if (!a.count(path)) paths.push_back(path);
  return paths;
}

// A delta package of a new version against the installed bundle, laid out as
// the installer leaves a package in "extracted": the bundle in "Payload",
// the manifest beside "Payload".
struct Delta {
  std::string extracted;
  std::string bundle;
  std::string manifest;
  std::string newVersion;  // the new version whole, for comparison
};

// Signatures differ from one signing to the next: the child bundles named in
// keptFromInstalled (paths below the bundle) are taken over from the
// installed app as they are, the new version signed again over them, so that
// they are unchanged files of the delta.
inline Delta MakeDelta(signed_test::SignedDevice& device, const std::string& installed, const SignedBundle& layout,
                       const std::string& arguments = "",
                       const std::vector<std::string>& keptFromInstalled = {"PlugIns/Share.appex"}) {
  namespace fs = std::filesystem;
  Delta delta;
  delta.newVersion = device.write(layout);
  if (!keptFromInstalled.empty()) {
    for (const std::string& child : keptFromInstalled) {
      fs::remove_all(delta.newVersion + "/" + child);
      fs::copy(installed + "/" + child, delta.newVersion + "/" + child,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    signed_test::SignBundleAt(delta.newVersion, layout);
  }
  delta.extracted = device.freshDirectory();
  delta.bundle = delta.extracted + "/Payload/" + layout.name;
  delta.manifest = delta.extracted + "/com.corvane.deltainstallcommands." + layout.identifier;
  const std::string command = "python3 '" + std::string(TN_SOURCE_DIR) + "/tools/make-delta.py' '" + installed +
                              "' '" + delta.newVersion + "' '" + delta.bundle + "' '" + delta.manifest + "' " +
                              arguments;
  EXPECT_EQ(system(command.c_str()), 0) << command;
  return delta;
}

// Replaces the first occurrence of what in the file.
inline void Rewrite(const std::string& path, const std::string& what, const std::string& with) {
  std::string text = ReadFile(path);
  size_t at = text.find(what);
  ASSERT_NE(at, std::string::npos) << what << " in " << path;
  text.replace(at, what.size(), with);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace delta_test
