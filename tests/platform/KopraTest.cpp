// The archive copier over real zip archives (tools/make-zip-fixtures.py):
// hostile archives refused with their error and nothing outside the
// destination, benign ones unpacked whole, modes and attributes as they may
// be, the bounds and their settings, and the operation table and callbacks.
#include "platform/kopra/Kopra.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <map>

#include "platform/defaults/UserDefaults.h"
#include "tests/FileTestSupport.h"
#include "tests/ZipFixtures.h"

namespace {

using filetest::exists;
using filetest::lstatOf;
using filetest::readFile;
using zipfixtures::archive;
using zipfixtures::ExpectNothingOutside;

// What the callbacks heard.
struct Recorder {
  std::vector<std::string> fatal;
  std::vector<std::pair<std::string, int>> fatalFiles;
  std::vector<std::pair<std::string, int>> fileErrors;
  int answer = kKopraActionQuit;

  static int fileError(const char* path, int err, void* context) {
    auto* r = static_cast<Recorder*>(context);
    r->fileErrors.emplace_back(path, err);
    return r->answer;
  }
  static void fatalError(const char* message, void* context) { static_cast<Recorder*>(context)->fatal.push_back(message); }
  static void fatalFileError(const char* path, int err, void* context) {
    static_cast<Recorder*>(context)->fatalFiles.emplace_back(path, err);
  }
  std::string fatalText() const {
    std::string all;
    for (const std::string& m : fatal) all += m + "\n";
    return all;
  }
};

class KopraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = filetest::makeTempDir();
    ASSERT_FALSE(work_.empty());
    operations_ = KopraFileOperationsCreateDefault();
    ASSERT_NE(operations_, nullptr);
  }
  void TearDown() override {
    KopraFileOperationsFree(operations_);
    filetest::removeTree(work_);
  }

  std::string dest() const { return work_ + "/dest"; }

  int extract(const std::string& source, Recorder& recorder, const KopraLimits* limits = nullptr,
              const PlistDictionary* options = nullptr) {
    KopraCopier* copier = KopraCopierCreate(operations_);
    EXPECT_NE(copier, nullptr);
    if (!copier) return -100;
    KopraCopierSetFileErrorHandler(copier, Recorder::fileError);
    KopraCopierSetFatalErrorHandler(copier, Recorder::fatalError);
    KopraCopierSetFatalFileErrorHandler(copier, Recorder::fatalFileError);
    KopraCopierSetUserData(copier, &recorder);
    if (limits) KopraCopierSetLimits(copier, *limits);
    PlistDictionary defaults{{kKopraOptionExtractZipArchive, true}, {kKopraOptionCopyExtendedAttributes, true},
                             {kKopraOptionCopyResources, true}};
    int result = KopraCopierCopy(copier, source.c_str(), dest().c_str(), options ? *options : defaults);
    KopraCopierFree(copier);
    return result;
  }

  std::string work_;
  KopraFileOperations* operations_ = nullptr;
};

// Every hostile archive stops the copy with its error number, says why, and
// leaves nothing outside the destination.
TEST_F(KopraTest, HostileArchivesAreRefusedAndNothingLandsOutside) {
  KopraLimits small = KopraDefaultLimits();
  small.maxEntryCount = 10;
  KopraLimits tight = KopraDefaultLimits();
  tight.maxUncompressedBytes = 1 << 20;
  KopraLimits ratio = KopraDefaultLimits();
  ratio.maxCompressionRatio = 100;
  ratio.compressionRatioFloor = 1 << 20;
  struct Case {
    const char* archive;
    int err;
    const char* why;
    const KopraLimits* limits = nullptr;
  };
  const std::vector<Case> cases = {
      {"dotdot.zip", EXDEV, "leaves the destination"},
      {"dotdot-nested.zip", EXDEV, "leaves the destination"},
      {"absolute.zip", EXDEV, "is absolute"},
      {"long-name.zip", ENAMETOOLONG, "longer than 1024 bytes"},
      {"link-out-absolute.zip", EXDEV, "points outside the destination (/etc)"},
      {"link-out-relative.zip", EXDEV, "points outside the destination (../../outside)"},
      {"link-chain.zip", EXDEV, "points outside the destination (a/b/l/../../y)"},
      {"write-through-link.zip", ELOOP, "would be written through a symbolic link"},
      {"write-onto-link.zip", EEXIST, "two entries named l"},
      {"duplicate.zip", EEXIST, "two entries named a.txt"},
      {"duplicate-spelled.zip", EEXIST, "two entries named dir/x"},
      {"duplicate-dir.zip", EEXIST, "two entries named d"},
      {"file-as-dir.zip", ENOTDIR, "lies below an entry that is not a directory"},
      {"char-device.zip", EPERM, "is a character device"},
      {"block-device.zip", EPERM, "is a block device"},
      {"socket.zip", EPERM, "is a socket"},
      // A hard link cannot be written in a zip; an archive that holds one is
      // of another format, which is not read at all.
      {"hard-link-tar.zip", EINVAL, "is not a zip archive"},
      // Without its central directory an archive is not read as far as it goes.
      {"truncated.zip", EBADMSG, "is a truncated zip archive"},
      {"not-a-zip.zip", EINVAL, "is not a zip archive"},
      {"corrupt-data.zip", EBADMSG, "Cannot unpack an entry of"},
      // Names and link targets are taken as UTF-8 whatever the archive says.
      {"utf8-flag-invalid-name.zip", EINVAL, "holds an entry whose name is not valid UTF-8"},
      {"unflagged-invalid-name.zip", EINVAL, "holds an entry whose name is not valid UTF-8"},
      {"utf8-flag-invalid-target.zip", EINVAL, "The target of the link Verknüpfung is not valid UTF-8"},
      {"size-lie.zip", EBADMSG, "The entry lie holds more data than the 1024 bytes its header declares"},
      {"many-entries.zip", EFBIG, "more than 10 entries", &small},
      {"big-stored.zip", EFBIG, "unpacks to more than 1048576 bytes", &tight},
      {"ratio-bomb.zip", EFBIG, "unpacks to more than 100 times its size", &ratio},
      // The built-in bounds alone stop 256 MiB of zeros from a quarter megabyte.
      {"default-ratio-bomb.zip", EFBIG, "unpacks to more than 200 times its size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    Recorder recorder;
    EXPECT_NE(extract(archive(c.archive), recorder, c.limits), 0);
    ASSERT_FALSE(recorder.fatalFiles.empty());
    EXPECT_EQ(recorder.fatalFiles.back().second, c.err) << strerror(recorder.fatalFiles.back().second);
    EXPECT_NE(recorder.fatalText().find(c.why), std::string::npos) << recorder.fatalText();
    ExpectNothingOutside(work_);
    EXPECT_FALSE(exists("/tn-kopra-absolute-evil"));
    filetest::removeTree(dest());
  }
}

// The zip reader knows no FIFOs: a FIFO entry arrives as an empty regular
// file, so no FIFO is ever made.
TEST_F(KopraTest, FIFOEntryBecomesAnEmptyFile) {
  Recorder recorder;
  ASSERT_EQ(extract(archive("fifo.zip"), recorder), 0) << recorder.fatalText();
  struct stat st = lstatOf(dest() + "/fifo");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

// What was unpacked before the refusal stays in the destination.
TEST_F(KopraTest, EntriesBeforeARefusalStay) {
  Recorder recorder;
  EXPECT_NE(extract(archive("dotdot.zip"), recorder), 0);
  EXPECT_EQ(readFile(dest() + "/ok"), "ok");
}

// Archives made by zip and by bsdtar unpack whole: contents, executable
// bits, times, and links that stay inside kept as links.
TEST_F(KopraTest, BenignArchivesUnpackWholeWithTheirLinks) {
  for (const char* name : {"benign-zip.zip", "benign-bsdtar.zip"}) {
    SCOPED_TRACE(name);
    Recorder recorder;
    ASSERT_EQ(extract(archive(name), recorder), 0) << recorder.fatalText();
    std::string app = dest() + "/Payload/Good.app";
    EXPECT_EQ(readFile(app + "/Info.plist"), "<plist/>\n");
    EXPECT_EQ(lstatOf(app + "/Info.plist").st_mtime, 1577934246);
    EXPECT_EQ(lstatOf(app + "/exe").st_mode & 07777, 0755u);
    std::string versions = app + "/Frameworks/F.framework/Versions";
    EXPECT_EQ(std::filesystem::read_symlink(versions + "/Current").string(), "A");
    EXPECT_EQ(std::filesystem::read_symlink(app + "/Frameworks/F.framework/F").string(), "Versions/Current/F");
    EXPECT_EQ(std::filesystem::read_symlink(versions + "/A/InfoLink").string(), "../../Info.plist");
    EXPECT_EQ(readFile(app + "/Frameworks/F.framework/F"), "framework");
    EXPECT_TRUE(recorder.fileErrors.empty());
    ExpectNothingOutside(work_);
    filetest::removeTree(dest());
  }
}

// Names, folders and link targets that are not ASCII unpack as they are
// written in the archive, flagged as UTF-8 or not, and a companion metadata
// entry still finds its file.
TEST_F(KopraTest, UTF8NamesUnpack) {
  Recorder recorder;
  ASSERT_EQ(extract(archive("utf8-names.zip"), recorder), 0) << recorder.fatalText();
  const std::string app = dest() + "/Payload/Å.app";
  EXPECT_EQ(readFile(app + "/日本語.lproj/Localizable.strings"), "\"k\" = \"v\";\n");
  EXPECT_EQ(readFile(app + "/Ü.png"), "\x89PNG\r\n");
  EXPECT_EQ(std::filesystem::read_symlink(app + "/Bild").string(), "Ü.png");
  EXPECT_EQ(std::filesystem::read_symlink(app + "/Ärger").string(), "Ü.png");
  EXPECT_EQ(std::filesystem::read_symlink(app + "/Sprache").string(), "日本語.lproj/Localizable.strings");
  EXPECT_EQ(readFile(app + "/Sprache"), "\"k\" = \"v\";\n");
  char value[8] = {};
  ssize_t length = lgetxattr((app + "/Ü.png").c_str(), "user.com.example.note", value, sizeof value);
  bool attributesWork = length >= 0 || errno != ENOTSUP;
  if (attributesWork) {
    ASSERT_EQ(length, 2);
    EXPECT_EQ(std::string(value, 2), "ü");
  }
  EXPECT_FALSE(exists(dest() + "/__MACOSX"));
  ExpectNothingOutside(work_);
  filetest::removeTree(dest());

  Recorder unflagged;
  ASSERT_EQ(extract(archive("unflagged-utf8-name.zip"), unflagged), 0) << unflagged.fatalText();
  EXPECT_EQ(readFile(dest() + "/unflagged-Ü.txt"), "x");
}

// The SHA-256 digest of a file's bytes as read back from disk.
std::string sha256OfFile(const std::string& path) {
  std::string bytes = readFile(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

struct DigestRecorder {
  struct Heard {
    std::string sha256;
    struct stat status;
  };
  std::map<std::string, Heard> files;
  static void heard(const char* path, const unsigned char* sha256, const struct stat* status, void* context) {
    static_cast<DigestRecorder*>(context)->files[path] = {std::string(reinterpret_cast<const char*>(sha256), 32),
                                                          *status};
  }
};

// With a digest handler, every regular file unpacked whole is reported once
// with the digest of what is on disk and the status it has after the copy,
// small files and large ones (hashed on the copier's own thread) alike;
// folders and links are not; a copy that fails reports nothing.
TEST_F(KopraTest, DigestsOfEveryFileWrittenWhole) {
  auto copy = [&](const std::string& source, DigestRecorder& digests) {
    KopraCopier* copier = KopraCopierCreate(operations_);
    EXPECT_NE(copier, nullptr);
    if (!copier) return -100;
    KopraCopierSetFileDigestHandler(copier, DigestRecorder::heard);
    KopraCopierSetUserData(copier, &digests);
    PlistDictionary options{{kKopraOptionExtractZipArchive, true}, {kKopraOptionCopyExtendedAttributes, true}};
    int result = KopraCopierCopy(copier, source.c_str(), dest().c_str(), options);
    KopraCopierFree(copier);
    return result;
  };
  DigestRecorder digests;
  ASSERT_EQ(copy(archive("digests.zip"), digests), 0);
  std::vector<std::string> names;
  for (const auto& [path, heard] : digests.files) {
    names.push_back(path);
    SCOPED_TRACE(path);
    EXPECT_EQ(heard.sha256, sha256OfFile(dest() + "/" + path));
    struct stat now = lstatOf(dest() + "/" + path);
    EXPECT_EQ(heard.status.st_ino, now.st_ino);
    EXPECT_EQ(heard.status.st_size, now.st_size);
    EXPECT_EQ(heard.status.st_ctim.tv_sec, now.st_ctim.tv_sec);
    EXPECT_EQ(heard.status.st_ctim.tv_nsec, now.st_ctim.tv_nsec);
    EXPECT_EQ(heard.status.st_mode, now.st_mode);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "d/big2.bin", "d/small.txt", "empty"}));
  filetest::removeTree(dest());

  DigestRecorder refused;
  EXPECT_NE(copy(archive("dotdot.zip"), refused), 0);
  EXPECT_TRUE(refused.files.empty());
}

// An entry's data stops at the size its header declares: the copy is refused
// as soon as more arrives, and nothing past that size is written.
TEST_F(KopraTest, EntryIsNotWrittenPastItsDeclaredSize) {
  Recorder recorder;
  EXPECT_NE(extract(archive("size-lie.zip"), recorder), 0);
  ASSERT_FALSE(recorder.fatalFiles.empty());
  EXPECT_EQ(recorder.fatalFiles.back(), std::make_pair(dest() + "/lie", EBADMSG));
  struct stat st {};
  if (lstat((dest() + "/lie").c_str(), &st) == 0) {
    EXPECT_LE(st.st_size, 1024);
  }
}

// Set-id and sticky bits go, nothing is writable by others, and the owner can
// always read and write what was unpacked.
TEST_F(KopraTest, ModesLoseSetIdStickyAndOthersWrite) {
  Recorder recorder;
  ASSERT_EQ(extract(archive("modes.zip"), recorder), 0) << recorder.fatalText();
  const std::map<std::string, mode_t> expected = {
      {"setuid", 0755}, {"setgid", 0755}, {"world-writable", 0664}, {"sticky-dir", 0775}, {"no-access", 0600}};
  for (const auto& [name, mode] : expected)
    EXPECT_EQ(lstatOf(dest() + "/" + name).st_mode & 07777, mode) << name;
}

// Attributes of the companion metadata are restored in the "user." namespace
// only: other namespaces and the data-protection label stay out, and the
// metadata entry itself is no file.
TEST_F(KopraTest, OnlyUserAttributesAreRestored) {
  Recorder recorder;
  ASSERT_EQ(extract(archive("attributes.zip"), recorder), 0) << recorder.fatalText();
  std::string file = dest() + "/file";
  EXPECT_EQ(readFile(file), "data");
  char names[1024];
  ssize_t length = llistxattr(file.c_str(), names, sizeof names);
  if (length < 0 && errno == ENOTSUP) GTEST_SKIP() << "no extended attributes on this file system";
  ASSERT_GE(length, 0);
  std::set<std::string> got;
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(strlen(names + at)) + 1) got.insert(names + at);
  EXPECT_EQ(got, (std::set<std::string>{"user.com.example.note", "user.kept"}));
  char value[16] = {};
  EXPECT_EQ(lgetxattr(file.c_str(), "user.com.example.note", value, sizeof value), 2);
  EXPECT_STREQ(value, "v1");
  EXPECT_FALSE(exists(dest() + "/__MACOSX"));
}

// A write that fails goes to the file-error callback, whose answer decides:
// quit stops the copy, continue leaves the item and goes on.
TEST_F(KopraTest, FileErrorsAskTheCallback) {
  for (int answer : {kKopraActionQuit, kKopraActionContinue}) {
    SCOPED_TRACE(answer);
    Recorder recorder;
    recorder.answer = answer;
    int result = extract(archive("bad-metadata.zip"), recorder);
    ASSERT_EQ(recorder.fileErrors.size(), 1u);
    EXPECT_EQ(recorder.fileErrors[0], std::make_pair(dest() + "/file", EBADMSG));
    if (answer == kKopraActionQuit) {
      EXPECT_NE(result, 0);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(readFile(dest() + "/file"), "data");
    }
    filetest::removeTree(dest());
  }
}

// Every file is opened through the table's open, with the flags that keep a
// replacement from leaving the destination; its failure is a file error.
TEST_F(KopraTest, FilesAreOpenedThroughTheTable) {
  static std::vector<std::string> opened;
  static int failWith = 0;
  opened.clear();
  KopraFileOperationsSetOpen(operations_, [](int dir, const char* name, int flags, mode_t mode) {
    opened.push_back(name);
    EXPECT_EQ(flags & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW);
    if (failWith) {
      errno = failWith;
      return -1;
    }
    return KopraDefaultOpen(dir, name, flags, mode);
  });
  Recorder recorder;
  ASSERT_EQ(extract(archive("benign-zip.zip"), recorder), 0);
  EXPECT_EQ(std::set<std::string>(opened.begin(), opened.end()), (std::set<std::string>{"Info.plist", "exe", "F"}));

  filetest::removeTree(dest());
  failWith = ENOSPC;
  Recorder failing;
  EXPECT_NE(extract(archive("benign-zip.zip"), failing), 0);
  ASSERT_EQ(failing.fileErrors.size(), 1u);
  EXPECT_EQ(failing.fileErrors[0].second, ENOSPC);
  failWith = 0;
}

// The copy makes its destination: an existing one, or a copy that is not a
// zip extraction, is refused before anything is read.
TEST_F(KopraTest, DestinationAndOptionsAreChecked) {
  filetest::makeDir(dest());
  Recorder exists;
  EXPECT_NE(extract(archive("benign-zip.zip"), exists), 0);
  ASSERT_EQ(exists.fatalFiles.size(), 1u);
  EXPECT_EQ(exists.fatalFiles[0], std::make_pair(dest(), EEXIST));
  rmdir(dest().c_str());

  PlistDictionary plainCopy{{kKopraOptionCopyExtendedAttributes, true}};
  Recorder refused;
  EXPECT_NE(extract(archive("benign-zip.zip"), refused, nullptr, &plainCopy), 0);
  ASSERT_EQ(refused.fatalFiles.size(), 1u);
  EXPECT_EQ(refused.fatalFiles[0].second, ENOTSUP);
  EXPECT_FALSE(filetest::exists(dest()));
}

// The bounds come from the copier's settings, each built-in value replaced
// only by a positive setting.
TEST(KopraLimitsTest, BoundsComeFromSettings) {
  ScopedDeviceRoot root;
  KopraLimits builtIn = KopraDefaultLimits();
  EXPECT_EQ(builtIn.maxUncompressedBytes, uint64_t(16) << 30);
  EXPECT_EQ(builtIn.maxEntryCount, 500000u);
  EXPECT_EQ(builtIn.maxPathLength, 1024u);
  EXPECT_EQ(builtIn.maxCompressionRatio, 200u);
  EXPECT_EQ(builtIn.compressionRatioFloor, uint64_t(64) << 20);
  UserDefaults settings(kKopraDefaultsSuite);
  ASSERT_TRUE(settings.setObject("MaxEntryCount", 5));
  ASSERT_TRUE(settings.setObject("MaxPathLength", -3));
  ASSERT_TRUE(settings.setObject("MaxCompressionRatio", "lots"));
  KopraLimits set = KopraDefaultLimits();
  EXPECT_EQ(set.maxEntryCount, 5u);
  EXPECT_EQ(set.maxPathLength, 1024u);
  EXPECT_EQ(set.maxCompressionRatio, 200u);
}

// The file controls change nothing on Linux and refuse only a descriptor
// that is not open for writing.
TEST(KopraFileControlTest, AcceptWritableDescriptorsOnly) {
  std::string dir = filetest::makeTempDir();
  int writable = open((dir + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int readable = open((dir + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  for (KopraFileControl control :
       {KopraFileControl::StaticContent, KopraFileControl::NoCache, KopraFileControl::SingleWriter}) {
    EXPECT_EQ(KopraSetFileControl(writable, control, 1), 0);
    errno = 0;
    EXPECT_EQ(KopraSetFileControl(readable, control, 1), -1);
    EXPECT_EQ(errno, EBADF);
  }
  close(writable);
  close(readable);
  filetest::removeTree(dir);
}

}  // namespace
