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

// Writes the bundle as parentDir/spec.name; answers its path.
inline std::string WriteBundle(const BundleSpec& spec, const std::string& parentDir) {
  namespace fs = std::filesystem;
  std::string dir = parentDir + "/" + spec.name;
  fs::create_directories(dir);
  PlistDictionary info;
  if (!spec.identifier.empty()) info.set("ZCBundleIdentifier", spec.identifier);
  if (spec.executable) info.set("ZCBundleExecutable", *spec.executable);
  for (const auto& [key, value] : spec.extraInfo) info.set(key, value);
  TNErrorRef error;
  EXPECT_TRUE(PlistWriteFile(PlistValue(info), dir + "/Info.plist", spec.format, &error)) << dir;
  if (spec.executable && spec.writeExecutable && spec.executable->find('/') == std::string::npos) {
    std::string exe = dir + "/" + *spec.executable;
    if (!spec.executableSource.empty())
      fs::copy_file(spec.executableSource, exe, fs::copy_options::overwrite_existing);
    else
      WriteFile(exe, "#!/bin/sh\nexit 0\n", 0644);
  }
  for (const BundleSpec& child : spec.plugIns) WriteBundle(child, dir + "/PlugIns");
  for (const BundleSpec& child : spec.frameworks) WriteBundle(child, dir + "/Frameworks");
  for (const BundleSpec& child : spec.services) WriteBundle(child, dir + "/PiporaServices");
  return dir;
}

}  // namespace bundle_test
