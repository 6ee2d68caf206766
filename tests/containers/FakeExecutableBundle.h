// A stand-in executable bundle for the container-model tests, kept in a test
// program of its own: the container model calls the operations declared in
// daemon/TNExecutableBundle.h, and these tests define them over a table of
// fake bundles (by bundle directory name), so that the model can be tested
// before, and apart from, the bundle model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/TNExecutableBundle.h"
#include "platform/foundation/URL.h"

class TNBundleContainer;

struct FakeBundleSpec {
  std::string name;  // directory name, "A.app"
  std::string identifier;
  int32_t dataContainerContentClass = 2;
  uint32_t maxLinkedSDKVersion = 0;
  std::optional<std::vector<std::string>> vpnPluginIdentifiers = std::nullopt;
  std::vector<FakeBundleSpec> extensions = {};  // listed by extaraBundlesWithError
  bool extensionsFail = false;
};

// Bundles found in a container or at a URL are made from the spec of their
// directory name; a directory without a spec is "not a bundle".
void FakeBundleRegister(const FakeBundleSpec& spec);
void FakeBundleReset();
// A bundle object at parent/<spec.name> without looking at the disk.
std::shared_ptr<TNExecutableBundle> FakeBundleMake(const FakeBundleSpec& spec, const URL& parent);
// Calls of maxLinkedSDKVersion on the bundle so far.
int FakeBundleSDKQueries(const TNExecutableBundle& bundle);
std::shared_ptr<TNBundleContainer> FakeBundleContainer(const TNExecutableBundle& bundle);
URL FakeBundleParent(const TNExecutableBundle& bundle);
