// tn-holdara: looks at and changes the container store from the command line
// (below $TAVRIN_DEVICE_ROOT); tests use it as a second process.
//   tn-holdara lookup CLASS ID              prints the live container's path
//   tn-holdara list CLASS                   prints "identifier<TAB>path" per live container
//   tn-holdara create-temp CLASS ID         makes a temporary container, prints its path, exits
//   tn-holdara hold-temp CLASS ID           as create-temp, then waits until standard input closes
//   tn-holdara make-live CLASS ID [--crash-at STEP]
//       stages a new container and makes it live in place of the live one;
//       with --crash-at the process ends abruptly when it reaches STEP
//   tn-holdara regenerate CLASS ID [--crash-at STEP]
//       moves the live container to a new directory name, prints it
//   tn-holdara set-info CLASS ID KEY VALUE  sets a string information value
//   tn-holdara place CLASS ID DIR           stages a new container holding a copy of DIR (under
//       DIR's own name, links kept as links) and makes it live in place of the live one; prints it
// Exit status: 0 done, 2 no such container, 1 other failure, 64 usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/foundation/ProgramInfo.h"
#include "platform/holdara/Holdara.h"

namespace {

const char* const kUsage =
    "usage: tn-holdara lookup CLASS ID | list CLASS | create-temp CLASS ID | hold-temp CLASS ID |\n"
    "       make-live CLASS ID [--crash-at STEP] | regenerate CLASS ID [--crash-at STEP] |\n"
    "       set-info CLASS ID KEY VALUE | place CLASS ID DIR\n"
    "Looks at and changes the container store below $TAVRIN_DEVICE_ROOT.\n"
    "Exit status: 0 done, 2 no such container, 1 other failure, 64 usage.\n";

int usage() {
  fputs(kUsage, stderr);
  return 64;
}

int fail(const TNErrorRef& error) {
  fprintf(stderr, "tn-holdara: %s\n", error ? error->description().c_str() : "failed");
  return error && error->domain() == HDMErrorDomain && error->code() == kHDMErrorNoSuchContainer ? 2 : 1;
}

bool parseStep(const char* name, HDMStep* out) {
  for (int i = 0; i <= static_cast<int>(HDMStep::GroupPaths); ++i) {
    if (!strcmp(HDMStepName(static_cast<HDMStep>(i)), name)) {
      *out = static_cast<HDMStep>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "tn-holdara", kUsage)) return 0;
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  HDMContainerClass cls = strtoll(argv[2], nullptr, 10);
  auto manager = HDMContainerManager::defaultManager();
  TNErrorRef error;

  if (cmd == "list" && argc == 3) {
    auto all = manager->containersWithClass(cls, &error);
    if (!all) return fail(error);
    for (const auto& c : *all) printf("%s\t%s\n", c->identifier().c_str(), c->url().path().c_str());
    return 0;
  }
  if (argc < 4) return usage();
  std::string identifier = argv[3];

  if (cmd == "lookup" && argc == 4) {
    auto c = HDMContainerWithIdentifier(cls, identifier, false, nullptr, &error);
    if (!c) return fail(error);
    printf("%s\n", c->url().path().c_str());
    return 0;
  }
  if ((cmd == "create-temp" || cmd == "hold-temp") && argc == 4) {
    auto c = manager->temporaryContainerWithContentClass(cls, identifier, nullptr, &error);
    if (!c) return fail(error);
    printf("%s\n", c->url().path().c_str());
    fflush(stdout);
    if (cmd == "hold-temp") {
      char buffer[64];
      while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
    }
    return 0;
  }
  if ((cmd == "make-live" || cmd == "regenerate") && (argc == 4 || argc == 6)) {
    if (argc == 6) {
      HDMStep crashAt;
      if (strcmp(argv[4], "--crash-at") != 0 || !parseStep(argv[5], &crashAt)) return usage();
      manager->setTestHook([crashAt](HDMStep step) -> TNErrorRef {
        if (step == crashAt) _exit(70);
        return nullptr;
      });
    }
  }
  if (cmd == "regenerate" && (argc == 4 || argc == 6)) {
    auto c = HDMContainerWithIdentifier(cls, identifier, false, nullptr, &error);
    if (!c || !c->regenerateDirectoryUUIDWithError(&error)) return fail(error);
    printf("%s\n", c->url().path().c_str());
    return 0;
  }
  if (cmd == "make-live" && (argc == 4 || argc == 6)) {
    auto existing = HDMContainerWithIdentifier(cls, identifier, false, nullptr, &error);
    if (!existing && error->code() != kHDMErrorNoSuchContainer) return fail(error);
    auto staged = manager->temporaryContainerWithContentClass(cls, identifier, nullptr, &error);
    if (!staged) return fail(error);
    if (!manager->replaceContainer(existing, staged, &error, nullptr)) return fail(error);
    manager->waitForPendingWorkForTesting();
    printf("%s\n", staged->url().path().c_str());
    return 0;
  }
  if (cmd == "place" && argc == 5) {
    std::filesystem::path source(argv[4]);
    auto existing = HDMContainerWithIdentifier(cls, identifier, false, nullptr, &error);
    if (!existing && error->code() != kHDMErrorNoSuchContainer) return fail(error);
    auto staged = manager->temporaryContainerWithContentClass(cls, identifier, nullptr, &error);
    if (!staged) return fail(error);
    std::error_code ec;
    std::filesystem::copy(source, std::filesystem::path(staged->url().path()) / source.filename(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) {
      fprintf(stderr, "tn-holdara: cannot copy %s: %s\n", argv[4], ec.message().c_str());
      return 1;
    }
    if (!manager->replaceContainer(existing, staged, &error, nullptr)) return fail(error);
    manager->waitForPendingWorkForTesting();
    printf("%s\n", staged->url().path().c_str());
    return 0;
  }
  if (cmd == "set-info" && argc == 6) {
    auto c = HDMContainerWithIdentifier(cls, identifier, false, nullptr, &error);
    if (!c || !c->setInfoValue(PlistValue(argv[5]), argv[4], &error)) return fail(error);
    return 0;
  }
  return usage();
}
