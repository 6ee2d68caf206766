// The registry workspace over one property-list file: every call reads the
// store, changes it and writes it back whole, under one process-wide mutex.
#include "platform/lanvora/Lanvora.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "platform/fileops/MakePath.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

namespace {

constexpr const char* kApplicationsKey = "Applications";
constexpr const char* kJournalKey = "Journal";
constexpr const char* kOperationKey = "Operation";
constexpr const char* kIdentifierKey = "ZCBundleIdentifier";
constexpr const char* kPathKey = "Path";
constexpr const char* kAcceptedKey = "Accepted";

// Not recursive: the public calls take it once and hold it from the read to the write, so two
// calls in this process cannot overwrite each other's changes. The helpers here run with it
// already held and must not lock it. RGCurrentRefusal is reached that way through refuses, so
// locking there would deadlock.
std::mutex gStoreMutex;

std::string storeDirectory() { return TNDevicePath("/private/var/tavrind/Library/Lanvora"); }
std::string switchPath() { return storeDirectory() + "/Refuse"; }

// When the read gives no value, or one that is not a dictionary, the answer is an empty store, so
// the first call needs no set-up. The result is a copy, since the pointer leads into the local
// value.
PlistDictionary readStore() {
  std::optional<PlistValue> value = PlistReadFile(RGStoreURL().path(), nullptr, nullptr);
  const PlistDictionary* store = value ? value->dictionary() : nullptr;
  return store ? *store : PlistDictionary();
}

bool writeStore(const PlistDictionary& store) {
  int made = MakePath(storeDirectory(), 0755);
  // EEXIST is the normal case after the first write and counts as success.
  if (made != 0 && made != EEXIST) return false;
  return PlistWriteFile(PlistValue(store), RGStoreURL().path(), PlistFormat::XML, nullptr);
}

PlistDictionary applicationsOf(const PlistDictionary& store) {
  const PlistDictionary* apps = store.dictionary(kApplicationsKey);
  return apps ? *apps : PlistDictionary();
}

// Takes the store by value, so the caller's dictionary stays as it was; finishCall relies on this
// to build a second, refused version from the same store. Entries are appended, which keeps the
// journal oldest first. An empty identifier is left out of the entry, and RGReadJournal then gives
// it back as an empty string.
PlistDictionary withEntry(PlistDictionary store, const char* operation, const std::string& identifier,
                          const std::string& path, bool accepted) {
  PlistArray entries;
  if (const PlistArray* old = store.array(kJournalKey)) entries = *old;
  PlistDictionary entry{{kOperationKey, operation}, {kPathKey, path}, {kAcceptedKey, accepted}};
  if (!identifier.empty()) entry.set(kIdentifierKey, identifier);
  entries.emplace_back(std::move(entry));
  store.set(kJournalKey, std::move(entries));
  return store;
}

// Journals the call and writes the store with the applications it leaves
// (only an accepted call changes them). A store that cannot be written
// keeps nothing of the call, so the call is refused; the refusal is
// journalled if anything can be. Answers whether the call stands.
bool finishCall(const PlistDictionary& store, const char* operation, const std::string& identifier,
                const std::string& path, bool accepted, const PlistDictionary& applications) {
  PlistDictionary changed = withEntry(store, operation, identifier, path, accepted);
  if (accepted) changed.set(kApplicationsKey, applications);
  if (writeStore(changed)) return accepted;
  // Starts again from the untouched store, not from changed, so the refused entry is written
  // beside the applications as they were before the call.
  if (accepted) (void)writeStore(withEntry(store, operation, identifier, path, false));  // best effort
  return false;
}

// Reads the switch file on each use, so a changed switch takes effect at the next call without a
// restart. Wrapping the operation in a string compares text, not pointers.
bool refuses(const char* operation) {
  RGRefusal refusal = RGCurrentRefusal();
  if (refusal == RGRefusal::All) return true;
  if (refusal == RGRefusal::Register) return std::string(operation) == kRGOperationRegister;
  if (refusal == RGRefusal::Unregister) return std::string(operation) == kRGOperationUnregister;
  return false;
}

}  // namespace

std::shared_ptr<RGApplicationWorkspace> RGApplicationWorkspace::defaultWorkspace() {
  static std::shared_ptr<RGApplicationWorkspace> workspace = std::make_shared<RGApplicationWorkspace>();
  return workspace;
}

// The whole record is stored under its identifier, replacing an earlier one, and its path is what
// unregisterApplication later matches. A record lacking either value is refused but still
// journalled, with an empty string for what is missing.
bool RGApplicationWorkspace::registerApplicationDictionary(const PlistDictionary& record) {
  const std::string* identifier = record.string(kIdentifierKey);
  const std::string* path = record.string(kPathKey);
  std::lock_guard<std::mutex> lock(gStoreMutex);
  PlistDictionary store = readStore();
  PlistDictionary applications = applicationsOf(store);
  bool accepted = identifier && !identifier->empty() && path && !path->empty() && !refuses(kRGOperationRegister);
  if (accepted) applications.set(*identifier, record);
  return finishCall(store, kRGOperationRegister, identifier ? *identifier : std::string(), path ? *path : std::string(),
                 accepted, applications);
}

bool RGApplicationWorkspace::unregisterApplication(const URL& bundleURL) {
  const std::string path = bundleURL.path();
  std::lock_guard<std::mutex> lock(gStoreMutex);
  PlistDictionary store = readStore();
  PlistDictionary applications = applicationsOf(store);
  std::string identifier;
  // The applications are keyed by identifier while the caller has only a path, so each record's
  // path is compared, as exact text.
  for (const auto& [key, record] : applications) {
    const PlistDictionary* d = record.dictionary();
    const std::string* registeredPath = d ? d->string(kPathKey) : nullptr;
    if (registeredPath && *registeredPath == path) identifier = std::string(key);
  }
  // A path that matches no record is still accepted: nothing is removed, and the journal entry
  // carries no identifier.
  bool accepted = !path.empty() && !refuses(kRGOperationUnregister);
  if (accepted && !identifier.empty()) applications.remove(identifier);
  return finishCall(store, kRGOperationUnregister, identifier, path, accepted, applications);
}

URL RGStoreURL() { return URL::fileURL(storeDirectory() + "/Registry.plist"); }

std::vector<RGJournalEntry> RGReadJournal() {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  std::vector<RGJournalEntry> out;
  PlistDictionary store = readStore();
  const PlistArray* entries = store.array(kJournalKey);
  if (!entries) return out;
  for (const PlistValue& value : *entries) {
    const PlistDictionary* d = value.dictionary();
    if (!d) continue;
    RGJournalEntry entry;
    if (const std::string* s = d->string(kOperationKey)) entry.operation = *s;
    if (const std::string* s = d->string(kIdentifierKey)) entry.identifier = *s;
    if (const std::string* s = d->string(kPathKey)) entry.path = *s;
    const PlistValue* accepted = d->find(kAcceptedKey);
    // A missing or non-boolean value reads as not accepted.
    entry.accepted = accepted && accepted->isBoolean() && accepted->boolValue();
    out.push_back(std::move(entry));
  }
  return out;
}

PlistDictionary RGRegisteredApplications() {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  return applicationsOf(readStore());
}

bool RGSetRefusal(RGRefusal refusal) {
  // Having no switch file means no refusal, so a file that is already gone is success.
  if (refusal == RGRefusal::None) return unlink(switchPath().c_str()) == 0 || errno == ENOENT;
  int made = MakePath(storeDirectory(), 0755);
  if (made != 0 && made != EEXIST) return false;
  const char* text = refusal == RGRefusal::Register     ? "register"
                     : refusal == RGRefusal::Unregister ? "unregister"
                                                        : "all";
  std::ofstream out(switchPath(), std::ios::trunc);
  out << text << "\n";
  // Flushing before the answer lets a failed write show in the stream state.
  return static_cast<bool>(out.flush());
}

// The word "all" has no test of its own: it matches neither comparison and reaches the last
// return.
RGRefusal RGCurrentRefusal() {
  std::ifstream in(switchPath());
  if (!in) return RGRefusal::None;
  std::string word;
  in >> word;
  if (word == "register") return RGRefusal::Register;
  if (word == "unregister") return RGRefusal::Unregister;
  return RGRefusal::All;  // an empty or unknown switch refuses everything
}
