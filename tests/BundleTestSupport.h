// Real bundle directories for tests: an Info.plist (XML or binary, written
// with the project's codec), an executable, and child bundles in "PlugIns",
// "Frameworks" and "PiporaServices", all below a directory the test owns.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PlistSerialization.h"
#include "platform/plist/PlistValue.h"

namespace bundle_test {

struct BundleSpec {
  std::string name;        // directory name, "A.app"
  std::string identifier;  // empty: no ZCBundleIdentifier
  std::optional<std::string> executable = "exe";  // ZCBundleExecutable; nullopt: none
  PlistDictionary extraInfo = {};                 // further Info.plist entries (replace the above)
  std::string executableSource = {};              // file copied as the executable; empty: a small script
  bool writeExecutable = true;
  PlistFormat format = PlistFormat::XML;
  std::vector<BundleSpec> plugIns = {};
  std::vector<BundleSpec> frameworks = {};
  std::vector<BundleSpec> services = {};
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

// Writes the bundle as parentDir/specifier.name; answers its path.
inline std::string WriteBundle(const BundleSpec& specifier, const std::string& parentDir) {
  namespace fs = std::filesystem;
  std::string dir = parentDir + "/" + specifier.name;
  fs::create_directories(dir);
  PlistDictionary info;
  if (!specifier.identifier.empty()) info.set("ZCBundleIdentifier", specifier.identifier);
  if (specifier.executable) info.set("ZCBundleExecutable", *specifier.executable);
  for (const auto& [key, value] : specifier.extraInfo) info.set(key, value);
  TNErrorRef error;
  EXPECT_TRUE(PlistWriteFile(PlistValue(info), dir + "/Info.plist", specifier.format, &error)) << dir;
  if (specifier.executable && specifier.writeExecutable && specifier.executable->find('/') == std::string::npos) {
    std::string exe = dir + "/" + *specifier.executable;
    if (!specifier.executableSource.empty())
      fs::copy_file(specifier.executableSource, exe, fs::copy_options::overwrite_existing);
    else
      WriteFile(exe, "#!/bin/sh\nexit 0\n", 0644);
  }
  for (const BundleSpec& child : specifier.plugIns) WriteBundle(child, dir + "/PlugIns");
  for (const BundleSpec& child : specifier.frameworks) WriteBundle(child, dir + "/Frameworks");
  for (const BundleSpec& child : specifier.services) WriteBundle(child, dir + "/PiporaServices");
  return dir;
}

}  // namespace bundle_test
