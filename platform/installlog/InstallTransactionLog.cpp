// Transaction records as tab-separated lines in an append-only file.
#include "platform/installlog/InstallTransactionLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/foundation/Format.h"
#include "platform/root/DeviceRoot.h"

namespace {
// Appends one six-field, tab-separated line per install step to a log below the device root, and
// parses those lines back into entries. Recording also sends the line to the system log handle, if
// one is set, and puts its name in the first field. One mutex guards that shared handle and
// serialises appends within the process; reading takes no lock.
std::mutex gMutex;
std::shared_ptr<const SyslaneSystemLogHandle> gHandle;

void makeParents(const std::string& path) {
  // Starting at 1 skips the leading slash. For "/a/b/c.log" this makes "/a", then "/a/b", and
  // leaves the file name to open. Results are ignored because existing directories also fail; a
  // real failure shows up at open.
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// Escaping keeps a hostile identifier from adding fields or lines.
std::string field(const std::optional<std::string>& value) {
  if (!value) return "-";
  return SyslaneEscape(*value);
}
}  // namespace

std::string InstallTransactionLogPath() {
  return TNDevicePath("/private/var/db/installtransactions/transactions.log");
}

void InstallTransactionLog::setLogHandle(std::shared_ptr<const SyslaneSystemLogHandle> handle) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHandle = std::move(handle);
}

std::shared_ptr<const SyslaneSystemLogHandle> InstallTransactionLog::logHandle() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gHandle;
}

void InstallTransactionLog::recordStep(const std::optional<std::string>& scenario, uint32_t step,
                                       bool success, const std::string& bundleIdentifier,
                                       const std::optional<std::string>& description) {
  std::lock_guard<std::mutex> lock(gMutex);
  std::string handleName = gHandle ? gHandle->subsystem() + ":" + gHandle->category() : "-";
  std::string line = TNFormat("%s\t%s\t%u\t%s\t%s\t%s\n", handleName, field(scenario), step,
                              success ? "YES" : "NO", field(bundleIdentifier), field(description));
  // The system log names the handle already, and its lines are read by a
  // person: the record's fields there are set apart by spaces, not tabs
  // (which the log would show escaped).
  if (gHandle)
    gHandle->write(kSyslaneLevelNotice, TNFormat("%s %u %s %s %s", field(scenario), step, success ? "YES" : "NO",
                                                 field(bundleIdentifier), field(description)));

  std::string path = InstallTransactionLogPath();
  makeParents(path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    SyslaneSystemLog(kSyslaneLevelError, "InstallTransactionLog",
                     TNFormat("Cannot open %s: %s", path, strerror(errno)));
    return;
  }
  ssize_t written = write(fd, line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size()))
    SyslaneSystemLog(kSyslaneLevelError, "InstallTransactionLog",
                     TNFormat("Cannot append to %s: %s", path, written < 0 ? strerror(errno) : "short write"));
  close(fd);
}

std::vector<InstallTransactionLogEntry> InstallTransactionLogReadEntries() {
  std::vector<InstallTransactionLogEntry> entries;
  // A missing file fails the first getline, giving an empty result.
  std::ifstream in(InstallTransactionLogPath());
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    // The text after the last tab, possibly empty: five tabs give six fields.
    fields.push_back(line.substr(start));
    if (fields.size() != 6) continue;
    InstallTransactionLogEntry entry;
    // Text fields stay as stored: escapes are not undone and "-" still marks an absent value.
    entry.handle = fields[0];
    entry.scenario = fields[1];
    char* end = nullptr;
    unsigned long step = strtoul(fields[2].c_str(), &end, 10);
    // The empty check is needed because strtoul stops at the terminator for "" too; "12x" stops at
    // "x" and is skipped.
    if (!end || *end != '\0' || fields[2].empty()) continue;
    entry.step = static_cast<uint32_t>(step);
    entry.success = fields[3] == "YES";
    entry.bundleIdentifier = fields[4];
    entry.description = fields[5];
    entries.push_back(std::move(entry));
  }
  return entries;
}
