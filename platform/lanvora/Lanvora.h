// Stands in for the application registry's shared workspace: apps that no install tells the registry about (those on developer disk images) are registered with it by their registration record and unregistered by their bundle's URL. It keeps the registered records (by bundle identifier) and a journal of every call, in order, in one property list below the device root, RGStoreURL(), that tests and the client tool read.
// It does not do: run as a service of its own (calls go straight to the store, in the caller's process), index, launch or check the apps it is told about, or trim its journal.
// Failure: while the refusal switch (a file "Refuse" beside the store; RGSetRefusal writes it) names an operation, each call of it is refused (NO) and journalled as refused; a record without a string "ZCBundleIdentifier" and "Path", or a store that cannot be written, is refused too. A store that cannot be read counts as empty and is replaced at the next write.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

class RGApplicationWorkspace {
 public:
  // The process's workspace.
  static std::shared_ptr<RGApplicationWorkspace> defaultWorkspace();

  // Registers (or replaces) the app the record describes; whether the
  // registry accepted it.
  bool registerApplicationDictionary(const PlistDictionary& record);
  // Unregisters whatever is registered at the bundle's path; whether the
  // registry agreed. Nothing registered there is no refusal: afterwards
  // nothing is, as asked.
  bool unregisterApplication(const URL& bundleURL);
};

// The store: {"Applications": identifier to record, "Journal": [entry]}.
URL RGStoreURL();

// One call as the journal keeps it.
struct RGJournalEntry {
  std::string operation;   // "register" or "unregister"
  std::string identifier;  // empty for an unregistration of a path nothing was registered at
  std::string path;
  bool accepted = false;
};
inline constexpr const char* kRGOperationRegister = "register";
inline constexpr const char* kRGOperationUnregister = "unregister";

// The journal, oldest call first; empty when there is no store.
std::vector<RGJournalEntry> RGReadJournal();
// Identifier to record of what is registered now.
PlistDictionary RGRegisteredApplications();

// Which calls the registry refuses.
enum class RGRefusal { None, Register, Unregister, All };
// Writes (or, for None, removes) the switch file; false when it cannot.
[[nodiscard]] bool RGSetRefusal(RGRefusal refusal);
RGRefusal RGCurrentRefusal();
