// Bundles for the container-model tests: each specifier is written as a real
// bundle directory (tests/BundleTestSupport.h) and loaded as a real
// TNExecutableBundle, so the container model is tested against the bundle
// model it runs with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/bundles/TNExecutableBundle.h"
#include "platform/foundation/URL.h"

class TNBundleContainer;

struct FakeBundleSpec {
  std::string name;  // directory name, "A.app"; its extension decides the data class
  std::string identifier;
  int32_t dataContainerContentClass = 2;  // what the name's extension gives; checked when the bundle is made
  uint32_t maxLinkedSDKVersion = 0;       // 0 or 0x000E0000 (the arm64 Mach-O fixture)
  std::optional<std::vector<std::string>> vpnPluginIdentifiers = std::nullopt;
  std::vector<FakeBundleSpec> extensions = {};  // written to "PlugIns"
  bool extensionsFail = false;                  // adds an extension without an identifier
};

// Writes the bundle as directory/<specifier.name>.
void FakeBundleWrite(const FakeBundleSpec& specifier, const std::string& directory);
// Writes the bundle as parent/<specifier.name> and loads it.
std::shared_ptr<TNExecutableBundle> FakeBundleMake(const FakeBundleSpec& specifier, const URL& parent);
