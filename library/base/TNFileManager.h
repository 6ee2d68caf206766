// The file-system layer of the library: remove, create, copy, move, list,
// links, existence, data-protection classes, store metadata capture and the
// extended attributes of installed bundles, plus (TNOwnershipWalk.cpp) the
// ownership walk and the path-containment test.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"

// Extended attribute names as the system names them; on Linux they live in
// the "user." namespace (kTNXattrNamespace + name).
inline constexpr const char* kTNXattrNamespace = "user.";
inline constexpr const char* kTNPlaceholderAttributeName = "com.corvane.tavrind.placeholder";
inline constexpr const char* kTNInstallTypeAttributeName = "com.corvane.tavrind.installType";
inline constexpr const char* kTNUniqueInstallIDAttributeName = "com.corvane.tavrind.uniqueInstallID";
inline constexpr const char* kTNSkipDovikAppInstallAttributeName = "com.corvane.tavrind.skip_dovik_app_install";
// The attribute name as handed to the system calls.
std::string TNXattrName(const char* name);

// How many levels below its root the walk goes. It holds one descriptor per
// level, so the limit keeps a deep tree well inside the descriptor limit; a
// directory at the limit that still has entries is refused.
inline constexpr int kTNWalkMaxDepth = 256;

// One item of the ownership walk, as the walk's callback sees it. The walk
// holds the item open; every change goes through fd, never through path.
struct TNWalkEntry {
  // Special (FIFO, socket, device node) and Error come only from a walk that
  // asks for them (TNWalkOptions).
  enum class Kind { DirectoryPreorder, DirectoryPostorder, File, Symlink, Special, Error };
  Kind kind = Kind::File;
  std::string path;      // for messages and the containment test
  int fd = -1;           // O_PATH descriptor of the item itself (a link is the link); -1 for Error
  struct stat status {}; // fstat of fd, taken when the entry was handed out
  int level = 0;         // 0 for the root
  TNErrorRef failure;    // Error: why the item could not be opened, examined or read
  bool isDirectory() const {
    return kind == Kind::DirectoryPreorder || kind == Kind::DirectoryPostorder;
  }
};

// How a walk treats what it cannot hand out as a plain item.
struct TNWalkOptions {
  // FIFOs, sockets and device nodes end the walk (else they come as Special).
  bool refuseSpecialFiles = true;
  // An item that cannot be opened, examined or read (or lies too deep) ends
  // the walk (else it comes as Error and the walk goes on past it).
  bool stopAtErrors = true;
};

// What a caller adds to the ownership walk over a tree whose owner may still
// hold descriptors into it.
struct TNOwnershipWalkGuard {
  // Called for each item (directories before their contents) before anything
  // of it changes; false, with an error, ends the walk.
  std::function<bool(const TNWalkEntry& entry, TNErrorRef* error)> accept;
  // An owner, mode or access-control list that cannot be changed ends the walk
  // instead of being logged: a directory still writable by its old owner must
  // not be read.
  bool changesMustSucceed = false;
};

class TNFileManager {
 public:
  using ClassPredicate = std::function<bool(int32_t currentClass)>;
  using WalkCallback = std::function<bool(const TNWalkEntry& entry, TNErrorRef* error)>;

  // The process-wide instance.
  static std::shared_ptr<TNFileManager> defaultManager();

  // Removes the item and everything below it; links are removed, never followed.
  // A missing item is success.
  [[nodiscard]] bool removeItemAtURL(const URL& url, TNErrorRef* error) const;

  // class -1 leaves the data-protection class alone. An existing directory is
  // success; an existing item that is not a directory is a failure.
  [[nodiscard]] bool createDirectoryAtURL(const URL& url, bool withIntermediateDirectories, uint16_t mode,
                                          int32_t protectionClass, TNErrorRef* error) const;
  [[nodiscard]] bool createDirectoryAtURL(const URL& url, bool withIntermediateDirectories, uint16_t mode,
                                          TNErrorRef* error) const;

  [[nodiscard]] bool copyItemAtURL(const URL& src, const URL& dst, TNErrorRef* error) const;
  [[nodiscard]] bool copyItemIfExistsAtURL(const URL& src, const URL& dst, TNErrorRef* error) const;
  [[nodiscard]] bool moveItemAtURL(const URL& src, const URL& dst, TNErrorRef* error) const;
  [[nodiscard]] bool moveItemIfExistsAtURL(const URL& src, const URL& dst, TNErrorRef* error) const;
  // Gives the regular file at url an inode of its own when it shares one with
  // another name (a staged file hard-linked to an installed app's), so that a
  // change of its mode or content reaches no other name: a copy with its data
  // and metadata made beside it under a temporary name, then renamed over it.
  // Anything else (a file with one name, a link, a directory) is left as it
  // is. A failure leaves the file as it was, still shared.
  [[nodiscard]] bool breakHardLinkAtURL(const URL& url, TNErrorRef* error) const;
  [[nodiscard]] bool _copyItemAtURL(const URL& src, const URL& dst, bool failIfSrcMissing,
                                    TNErrorRef* error) const;
  [[nodiscard]] bool _moveItemAtURL(const URL& src, const URL& dst, bool failIfSrcMissing,
                                    TNErrorRef* error) const;

  // A new directory "temp.XXXXXX" (mode 0700) in parent; empty URL on failure.
  // The error slot is cleared first, so a success leaves it empty.
  [[nodiscard]] URL createTemporaryDirectoryInDirectoryURL(const URL& parent, TNErrorRef* error) const;

  // The entries of a directory in file-system order; a link at url is not followed.
  [[nodiscard]] std::optional<std::vector<URL>> urlsForItemsInDirectoryAtURL(const URL& url, bool ignoringSymlinks,
                                                                             TNErrorRef* error) const;

  [[nodiscard]] bool createSymbolicLinkAtURL(const URL& link, const URL& destination, TNErrorRef* error) const;
  // The link's whole content, as a file URL.
  [[nodiscard]] URL destinationOfSymbolicLinkAtURL(const URL& link, TNErrorRef* error) const;

  // Existence without following a link at the item.
  [[nodiscard]] bool itemExistsAtURL(const URL& url, TNErrorRef* error) const;
  bool itemExistsAtURL(const URL& url) const;
  // True only when the look fails with "not found".
  bool itemDoesNotExistAtURL(const URL& url) const;

  [[nodiscard]] bool dataProtectionClassOfItemAtURL(const URL& url, int32_t* protectionClass,
                                                    TNErrorRef* error) const;
  // With a predicate, the class is changed only when the predicate agrees
  // with the current class; a refusal is success.
  [[nodiscard]] bool setDataProtectionClassOfItemAtURL(const URL& url, int32_t protectionClass,
                                                       const ClassPredicate& predicate, TNErrorRef* error) const;
  // The same for name in the directory held at directoryFD, which a tree walk
  // holds at any depth; path names the item in errors.
  [[nodiscard]] bool setDataProtectionClassOfItemNamed(int directoryFD, const char* name, const std::string& path,
                                                       int32_t protectionClass, const ClassPredicate& predicate,
                                                       TNErrorRef* error) const;

  // Copies (doCopy) or moves the four store metadata items from one directory
  // to another; a missing item is passed over, one that is not a regular file
  // (a link, a directory) fails like a failed copy.
  [[nodiscard]] bool captureStoreDataFromDirectory(const URL& src, const URL& dst, bool doCopy,
                                                   bool failureIsFatal, TNErrorRef* error) const;

  [[nodiscard]] bool markBundleAsPlaceholder(const URL& bundle, TNErrorRef* error) const;
  bool bundleAtURLIsPlaceholder(const URL& bundle) const;
  [[nodiscard]] bool setInstallType(uint64_t installType, const URL& bundle, TNErrorRef* error) const;
  [[nodiscard]] std::optional<uint64_t> installTypeForBundle(const URL& bundle, TNErrorRef* error) const;
  [[nodiscard]] bool setUniqueInstallID(const std::string& installID, const URL& bundle, TNErrorRef* error) const;
  // A missing attribute fails with the POSIX error kErrnoNoAttribute, not logged.
  [[nodiscard]] std::optional<std::string> uniqueInstallIDForBundle(const URL& bundle, TNErrorRef* error) const;

  // Ownership walk and path containment (TNOwnershipWalk.cpp).

  // Gives every item below root the owner uid:gid, mode 0755 (directories) or
  // 0644 (the rest; links keep theirs), optionally no ACLs, and with
  // validateSymlinks refuses links that resolve outside root. Device nodes,
  // FIFOs and sockets are refused.
  [[nodiscard]] bool standardizeOwnershipAtURL(const URL& root, uint32_t uid, uint32_t gid, bool validateSymlinks,
                                               bool removeACLs, TNErrorRef* error) const;
  // The same walk with the guard's check and strictness. Each directory gets
  // its new owner, mode and access-control list before it is read, so nobody
  // can add to it from then on, even through a descriptor opened before.
  [[nodiscard]] bool standardizeOwnershipAtURL(const URL& root, uint32_t uid, uint32_t gid, bool validateSymlinks,
                                               bool removeACLs, const TNOwnershipWalkGuard& guard,
                                               TNErrorRef* error) const;
  // The child's real path when it lies inside base (after resolving links),
  // else an empty URL.
  URL realPathForURL(const URL& child, const URL& base) const;
  // The same, with base's own real path kept in *realBase (empty: not known
  // yet, filled here): who checks many children of one directory of its own
  // resolves that directory once.
  URL realPathForURL(const URL& child, const URL& base, URL* realBase) const;

  // Walks root by descriptor, not following links, not crossing devices;
  // directories come before and after their contents, and the callback sees a
  // directory before it is read. One descriptor per level is held, down to
  // kTNWalkMaxDepth levels.
  [[nodiscard]] bool _traverseDirectory(const URL& root, TNErrorRef* error, const WalkCallback& block) const;
  // The same with options. Without stopAtErrors the result is false only when
  // the root cannot be opened or the callback refuses.
  [[nodiscard]] bool _traverseDirectory(const URL& root, const TNWalkOptions& options, TNErrorRef* error,
                                        const WalkCallback& block) const;
  [[nodiscard]] bool _removeACLAtPath(const char* path, bool isDir, TNErrorRef* error) const;
  URL _realPathForURL(const URL& url, bool allowNonExistentPathComponents) const;
  URL _realPathWhatExistsInPath(const std::string& path) const;
  bool _validateSymlink(const std::string* path, uint32_t startingDepth, uint32_t* endingDepth) const;

  // Called with each item's path just before the walk opens it; tests use it
  // to change the tree under a running walk.
  static void setWalkOpenHookForTesting(std::function<void(const std::string& path)> hook);
};
