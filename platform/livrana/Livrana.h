// Stands in for the platform's book library: the purgeable books it keeps in
// its books folder below the device root, described by an index, and the
// space they free when removed.
// It does not do: download, sync or open books, or keep anything but the
// purgeable items; volumes are told apart by their device number only.
// The books folder is reached from the device root one component at a time
// without following a link, and is used only when it belongs to the owner of
// the home it lies in (the folder two levels up: the mobile user's home).
// Failure: amounts are plain numbers, so an unreadable index, an unknown volume
// or a folder that cannot be opened or is not the home owner's gives 0; items
// that cannot be measured or removed are skipped and stay in the index.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/plist/PlistValue.h"

// <device root>/private/var/mobile/Media/Books
std::string LVLibraryBooksDirectory();
// The index inside the books folder: {"Items": [{"Name": file name in the
// folder, "Urgency": 1 to 4 (the lowest urgency at which it may go),
// "Periodic": whether housekeeping may remove it}]}. Items go lowest urgency
// first, in index order.
inline constexpr const char* kLVLibraryIndexName = "Purgeable.plist";

class LVLibrary {
 public:
  LVLibrary();
  explicit LVLibrary(std::string booksDirectory);
  virtual ~LVLibrary() = default;

  // Bytes that purging at `urgency` would free on `volume` (a device path).
  virtual int64_t purgeableAmountForVolume(const PlistValue& volume, int32_t urgency);
  // Removes items purgeable at `urgency` until `amountNeeded` bytes are freed
  // (every such item when it is not a number); the bytes freed.
  virtual int64_t purgeVolume(const PlistValue& volume, int32_t urgency, const PlistValue& amountNeeded);
  // The same for the housekeeping items only ("Periodic").
  virtual int64_t periodicPurgeVolume(const PlistValue& volume, int32_t urgency,
                                      const PlistValue& amountNeeded);
  // Stops every purge of this process that is running now, whichever library
  // object runs it, after the item it is removing.
  virtual void cancelPurge();

  const std::string& booksDirectory() const { return booksDirectory_; }

  // Runs after each item a purge removed, with the item's name (tests cancel
  // from it). The hook must not purge.
  static void setPurgeStepHookForTesting(std::function<void(const std::string& name)> hook);

 private:
  enum class PurgeKind { OnDemand, Periodic };
  int64_t purge(const PlistValue& volume, int32_t urgency, const PlistValue& amountNeeded, PurgeKind kind);
  // The books folder opened, when it lies on `volume` and passes the checks
  // above; -1 otherwise.
  int openBooksDirectoryOnVolume(const PlistValue& volume) const;

  std::string booksDirectory_;
};
