// The book library stand-in: measures and removes the purgeable books listed
// in its index, walking the books folder by descriptor so that an item name
// or a link in the folder cannot reach files outside it, and reaching the
// folder itself without following a link.
#include "platform/livrana/Livrana.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

namespace {

// Bumped by every cancel; a purge that sees it change stops.
std::atomic<uint64_t> gCancelGeneration{0};

std::mutex gHookMutex;
std::function<void(const std::string&)> gPurgeStepHook;

struct Item {
  std::string name;
  int32_t urgency = 1;
  bool periodic = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A plain file name in the folder, never the index itself.
bool isItemName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name != kLVLibraryIndexName;
}

std::optional<std::vector<Item>> readIndex(int dirFd) {
  int fd = openat(dirFd, kLVLibraryIndexName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::optional<std::vector<Item>>(std::vector<Item>{}) : std::nullopt;
  Descriptor file(fd);
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  std::optional<PlistValue> root = PlistDecode(bytes, nullptr, nullptr);
  if (!root || !root->isDictionary()) return std::nullopt;
  std::vector<Item> items;
  const PlistArray* array = root->dictionary()->array("Items");
  if (!array) return items;
  for (const PlistValue& v : *array) {
    const PlistDictionary* d = v.dictionary();
    if (!d) continue;
    const std::string* name = d->string("Name");
    const PlistValue* urgency = d->find("Urgency");
    const PlistValue* periodic = d->find("Periodic");
    if (!name || !urgency || !urgency->isInteger()) continue;
    int64_t u = urgency->int64Value(0);
    if (u < 1 || u > 4) continue;
    items.push_back(Item{*name, static_cast<int32_t>(u), periodic && periodic->boolValue(false)});
  }
  return items;
}

// Replaces the index in the folder held by dirFd: written beside it, then
// renamed over it, never through a name that could lead elsewhere.
bool writeIndex(int dirFd, const std::vector<Item>& items) {
  PlistArray array;
  for (const Item& item : items)
    array.push_back(PlistValue(PlistDictionary{{"Name", PlistValue(item.name)},
                                               {"Urgency", PlistValue(item.urgency)},
                                               {"Periodic", PlistValue(item.periodic)}}));
  PlistData bytes;
  if (!PlistEncodeBinary(PlistValue(PlistDictionary{{"Items", PlistValue(std::move(array))}}), &bytes, nullptr))
    return false;
  static const std::string kTemporary = std::string(kLVLibraryIndexName) + ".new";
  // Purges hold the folder's lock exclusively, so a leftover is a crashed writer's.
  (void)unlinkat(dirFd, kTemporary.c_str(), 0);
  int fd = openat(dirFd, kTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = true;
  {
    Descriptor file(fd);
    size_t done = 0;
    while (written && done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = false;
      else done += static_cast<size_t>(n);
    }
    written = written && fsync(fd) == 0;
  }
  if (written && renameat(dirFd, kTemporary.c_str(), dirFd, kLVLibraryIndexName) == 0) return true;
  (void)unlinkat(dirFd, kTemporary.c_str(), 0);
  return false;
}

// Opens path one component at a time below the device root (which is trusted
// as it is), never following a link; the last three directories are kept
// open in *held (grandparent, parent, the folder itself). False when a
// component is missing, a link or not a directory.
bool openComponentsNoFollow(const std::string& path, std::vector<Descriptor>* held) {
  std::string root = TNDeviceRoot();
  std::string below;
  if (root != "/" && path.rfind(root + "/", 0) == 0) {
    below = path.substr(root.size());
  } else {
    root = "/";
    below = path;
  }
  held->clear();
  held->emplace_back(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (held->back().get() < 0) return false;
  size_t i = 0;
  while (i < below.size()) {
    size_t slash = below.find('/', i);
    if (slash == std::string::npos) slash = below.size();
    std::string component = below.substr(i, slash - i);
    i = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return false;
    int fd = openat(held->back().get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    held->emplace_back(fd);
    if (held->size() > 3) held->erase(held->begin());
  }
  return held->size() == 3;
}

// The size of a regular file in the folder; nullopt for anything else.
std::optional<int64_t> itemSize(int dirFd, const std::string& name) {
  if (!isItemName(name)) return std::nullopt;
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Items eligible at an urgency, lowest urgency first, index order within.
std::vector<size_t> eligible(const std::vector<Item>& items, int32_t urgency, bool periodicOnly) {
  std::vector<size_t> out;
  for (int32_t level = 1; level <= urgency; ++level)
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i].urgency == level && (!periodicOnly || items[i].periodic)) out.push_back(i);
  return out;
}

}  // namespace

std::string LVLibraryBooksDirectory() { return TNDevicePath("/private/var/mobile/Media/Books"); }

LVLibrary::LVLibrary() : LVLibrary(LVLibraryBooksDirectory()) {}
LVLibrary::LVLibrary(std::string booksDirectory) : booksDirectory_(std::move(booksDirectory)) {}

void LVLibrary::setPurgeStepHookForTesting(std::function<void(const std::string& name)> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gPurgeStepHook = std::move(hook);
}

int LVLibrary::openBooksDirectoryOnVolume(const PlistValue& volume) const {
  const std::string* path = volume.string();
  if (!path || path->empty() || (*path)[0] != '/') return -1;
  struct stat volumeStat;
  if (stat(TNDevicePath(*path).c_str(), &volumeStat) != 0) return -1;
  // The service removes files as root on the word of whoever can write the
  // folder: it must be the folder it names, and the home's owner's.
  std::vector<Descriptor> held;
  if (!openComponentsNoFollow(booksDirectory_, &held)) return -1;
  struct stat homeStat, booksStat;
  if (fstat(held[0].get(), &homeStat) != 0 || fstat(held[2].get(), &booksStat) != 0) return -1;
  if (booksStat.st_uid != homeStat.st_uid || booksStat.st_dev != volumeStat.st_dev) return -1;
  // Reading, locking and removing go through this descriptor only.
  return openat(held[2].get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int64_t LVLibrary::purgeableAmountForVolume(const PlistValue& volume, int32_t urgency) {
  Descriptor dir(openBooksDirectoryOnVolume(volume));
  if (dir.get() < 0 || urgency < 1) return 0;
  // Shared: a purge rewriting the index is not read half-way.
  if (flock(dir.get(), LOCK_SH) != 0) return 0;
  std::optional<std::vector<Item>> items = readIndex(dir.get());
  if (!items) return 0;
  int64_t total = 0;
  for (size_t i : eligible(*items, urgency, false))
    if (std::optional<int64_t> size = itemSize(dir.get(), (*items)[i].name)) total += *size;
  return total;
}

int64_t LVLibrary::purgeVolume(const PlistValue& volume, int32_t urgency, const PlistValue& amountNeeded) {
  return purge(volume, urgency, amountNeeded, PurgeKind::OnDemand);
}

int64_t LVLibrary::periodicPurgeVolume(const PlistValue& volume, int32_t urgency,
                                       const PlistValue& amountNeeded) {
  return purge(volume, urgency, amountNeeded, PurgeKind::Periodic);
}

void LVLibrary::cancelPurge() { gCancelGeneration.fetch_add(1); }

int64_t LVLibrary::purge(const PlistValue& volume, int32_t urgency, const PlistValue& amountNeeded,
                         PurgeKind kind) {
  const uint64_t generation = gCancelGeneration.load();
  Descriptor dir(openBooksDirectoryOnVolume(volume));
  if (dir.get() < 0 || urgency < 1) return 0;
  // Exclusive: two purges must not both rewrite the index.
  if (flock(dir.get(), LOCK_EX) != 0) return 0;
  std::optional<std::vector<Item>> items = readIndex(dir.get());
  if (!items) return 0;
  std::optional<int64_t> needed;
  if (amountNeeded.isInteger() || amountNeeded.isReal()) needed = amountNeeded.int64Value(0);

  int64_t freed = 0;
  std::vector<bool> gone(items->size(), false);
  for (size_t i : eligible(*items, urgency, kind == PurgeKind::Periodic)) {
    if (needed && freed >= *needed) break;
    if (gCancelGeneration.load() != generation) break;
    const std::string& name = (*items)[i].name;
    std::optional<int64_t> size = itemSize(dir.get(), name);
    if (!size) {
      // A listed item that no longer exists is only dropped from the index.
      struct stat st;
      if (isItemName(name) && fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        gone[i] = true;
      continue;
    }
    if (unlinkat(dir.get(), name.c_str(), 0) != 0) continue;
    gone[i] = true;
    freed += *size;
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(gHookMutex);
      hook = gPurgeStepHook;
    }
    if (hook) hook(name);
  }

  std::vector<Item> kept;
  for (size_t i = 0; i < items->size(); ++i)
    if (!gone[i]) kept.push_back((*items)[i]);
  if (kept.size() != items->size()) {
    // The files are gone either way; a stale index entry only costs a skip later.
    (void)writeIndex(dir.get(), kept);
  }
  return freed;
}
