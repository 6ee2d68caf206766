// Error constructors, their log lines, the crash report and the value helpers.
#include "library/base/TNErrors.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crash/CrashAnnotation.h"
#include "tests/TestSupport.h"

namespace {

// Checks how installer errors are built, logged and described, how loosely typed property-list
// values are read, and what an uncaught exception leaves behind. Most tests run a table of cases
// through one function, with SCOPED_TRACE naming the failing row. The logging tests install a
// handle and then a fresh capture per case, so a line count belongs to that case alone. The death
// tests crash in a forked child and then read, in the parent, the report file the child wrote
// below a shared temporary root.
const char* kSite = "-[TNFileManager removeItemAtURL:error:]";

}  // namespace

// The user information holds exactly what the constructor and the site put in,
// the constructor's own entries winning over the site's.
TEST(TNErrors, CreateErrorUserInformation) {
  TNErrorRef underlying = TNError::posix(ENOENT);
  // The function name and line entries collide with what the constructor writes and must lose to
  // kSite and 42. The other two entries have no rival in the constructor and must come through
  // unchanged.
  PlistDictionary extra{{"LegacyErrorString", "PackageExtractionFailed"},
                        {"FunctionName", "spoofed"},
                        {"SourceFileLine", 1},
                        {"PathArgument", "/tmp/x"}};
  struct Case {
    const char* name;
    const char* format;
    const PlistDictionary* extra;
    TNErrorRef underlying;
    const char* description;  // nullptr: no description
  } cases[] = {
      {"bare", nullptr, nullptr, nullptr, nullptr},
      {"message", "Failed to open %s: %d", nullptr, nullptr, "Failed to open /a: 2"},
      {"extra overwritten", "x %@", &extra, nullptr, "x /a"},
      {"underlying", nullptr, nullptr, underlying, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both formats receive the same two arguments: "Failed to open %s: %d" uses both and gives
    // "Failed to open /a: 2", while "x %@" takes only "/a" and leaves the 2 unused.
    TNErrorRef e = c.format ? _CreateError(kSite, 42, TNInstallerErrorDomain, 25, c.underlying, c.extra,
                                           c.format, "/a", 2)
                            : _CreateError(kSite, 42, TNInstallerErrorDomain, 25, c.underlying, c.extra,
                                           nullptr);
    ASSERT_TRUE(e);
    EXPECT_THAT(e, HasDomainAndCode(TNInstallerErrorDomain, 25));
    if (c.description) EXPECT_THAT(e, HasDescription(c.description));
    else EXPECT_EQ(e->localizedDescription(), nullptr);
    EXPECT_THAT(e, HasUserInfoString(TNFunctionNameErrorKey, kSite));
    const PlistValue* line = e->userInfo().find(TNSourceFileLineErrorKey);
    // ASSERT rather than EXPECT, because line is dereferenced just below and find may have given
    // null.
    ASSERT_TRUE(line && line->isInteger());
    EXPECT_EQ(line->int64Value(), 42);
    // In the rows without an underlying error this also checks that none is made up.
    EXPECT_EQ(e->underlyingError(), c.underlying);
    if (c.extra) {
      EXPECT_THAT(e, HasUserInfoString("LegacyErrorString", "PackageExtractionFailed"));
      EXPECT_THAT(e, HasUserInfoString(TNPathArgumentErrorKey, "/tmp/x"));
    }
  }
}

// A site's own description survives when it gives no format: only the keys
// the constructor writes are replaced.
TEST(TNErrors, SiteDescriptionKeptWithoutFormat) {
  PlistDictionary extra{{kLocalizedDescriptionKey, "from the site"}};
  EXPECT_THAT(_CreateError(kSite, 1, TNInstallerErrorDomain, 4, nullptr, &extra, nullptr),
              HasDescription("from the site"));
  // The same dictionary with a format: the formatted text now takes the description key, so "from
  // the site" gives way to "new".
  EXPECT_THAT(_CreateError(kSite, 1, TNInstallerErrorDomain, 4, nullptr, &extra, "new"),
              HasDescription("new"));
}

// The logging form writes one error-level line under the site's function
// name, in the two shapes; a missing description prints "(null)".
TEST(TNErrors, CreateAndLogErrorLineTexts) {
  // Notice level admits error lines, so the line of each case reaches the capture.
  ScopedLogHandle handle(SyslaneHandle::open("test", kSyslaneLevelNotice));
  TNErrorRef posix = TNError::posix(ENOENT, "open of /x failed: No such file or directory");
  // Built with the non-logging form and without a format, so it has no description. As an
  // underlying error it must print as "(Other:7 (null))".
  TNErrorRef silent = _CreateError("f", 1, "Other", 7, nullptr, nullptr, nullptr);
  struct Case {
    const char* name;
    const char* format;
    TNErrorRef underlying;
    std::string line;
  } cases[] = {
      {"plain", "Could not install %@", nullptr, "77: Could not install x"},
      {"no message", nullptr, nullptr, "77: (null)"},
      {"underlying", "Could not install %@", posix,
       "77: Could not install x (POSIXErrorDomain:2 open of /x failed: No such file or directory)"},
      {"underlying without message", nullptr, silent, "77: (null) (Other:7 (null))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture;
    TNErrorRef e = c.format ? _CreateAndLogError(kSite, 77, TNInstallerErrorDomain, 3, c.underlying,
                                                 nullptr, c.format, std::string("x"))
                            : _CreateAndLogError(kSite, 77, TNInstallerErrorDomain, 3, c.underlying,
                                                 nullptr, nullptr);
    ASSERT_TRUE(e);
    auto lines = capture.lines();
    // Must hold before lines[0] is read; it also catches an underlying error being logged as a
    // line of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kSyslaneLevelError);
    EXPECT_EQ(lines[0].function, kSite);
    EXPECT_EQ(lines[0].message, c.line);
  }
}

// Only the logging form logs, and only when the handle admits errors (or
// there is no handle at all).
TEST(TNErrors, LoggingFollowsTheHandleLevel) {
  struct Case {
    const char* name;
    bool hasHandle;
    // Not used when hasHandle is false. The 2 in the last row is a level too low to let errors
    // through, so that row expects no line.
    int level;
    bool logging;
    size_t lines;
  } cases[] = {
      {"non-logging form", true, kSyslaneLevelDebug, false, 0},
      {"no handle", false, 0, true, 1},
      {"handle at notice", true, kSyslaneLevelNotice, true, 1},
      {"handle at error", true, kSyslaneLevelError, true, 1},
      {"handle below error", true, 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogHandle handle(c.hasHandle ? SyslaneHandle::open("test", c.level) : nullptr);
    ScopedLogCapture capture;
    TNErrorRef e = c.logging ? _CreateAndLogError(kSite, 1, TNInstallerErrorDomain, 4, nullptr, nullptr, "m")
                             : _CreateError(kSite, 1, TNInstallerErrorDomain, 4, nullptr, nullptr, "m");
    // The caller gets its error whether or not the handle let the line out.
    EXPECT_THAT(e, HasCode(4));
    EXPECT_EQ(capture.lines().size(), c.lines);
  }
}

// POSIX-domain errors carry the failing call's error number as their code.
TEST(TNErrors, PosixCodeIsTheErrno) {
  ScopedDeviceRoot root;
  std::string missing = root.path() + "/missing";
  ASSERT_EQ(open(missing.c_str(), O_RDONLY), -1);
  // errno is read right after the failed open, before another call can overwrite it. ENOENT is 2,
  // and with no text passed in, the description is the system's message for that number.
  TNErrorRef e = TNError::posix(errno);
  EXPECT_THAT(e, HasDomainAndCode(kPOSIXErrorDomain, 2));
  EXPECT_THAT(e, HasDescription("No such file or directory"));

  std::string file = root.path() + "/file";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // attributes are queried.
  std::ofstream(file) << "x";
  char buf[8];
  ASSERT_EQ(getxattr(file.c_str(), "user.absent", buf, sizeof buf), -1);
  // A file system without extended attributes fails with ENOTSUP before it can report a missing
  // attribute, so the number expected below could not appear.
  if (errno == ENOTSUP) GTEST_SKIP() << "no extended attributes on " << root.path();
  EXPECT_THAT(TNError::posix(errno), HasDomainAndCode(kPOSIXErrorDomain, kErrnoNoAttribute));
}

// The result is a ready-made one-entry dictionary, under the same key that the first test passes
// as site information.
TEST(TNErrors, LegacyInfo) {
  PlistDictionary info = TNLegacyInfo("AppBlacklisted");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(*info.string("LegacyErrorString"), "AppBlacklisted");
}

// TNBooleanValue: numbers (booleans among them) give their value, anything else the default.
TEST(TNErrors, BooleanValue) {
  // The numeric rows set a default opposite to the expected result, so returning the default
  // cannot pass. 0.5 must read as true, which rules out truncating to an integer first, and the
  // text "YES" is not parsed: it yields whichever default is given.
  struct Case {
    PlistValue value;
    bool defaultValue;
    bool expected;
  } cases[] = {
      {PlistValue("YES"), false, false}, {PlistValue("YES"), true, true},
      {PlistValue(0), true, false},      {PlistValue(2), false, true},
      {PlistValue(true), false, true},   {PlistValue(false), true, false},
      {PlistValue(0.5), false, true},    {PlistValue(), true, true},
      {PlistValue(PlistArray{PlistValue(true)}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.description());
    EXPECT_EQ(TNBooleanValue(&c.value, c.defaultValue), c.expected);
  }
  EXPECT_TRUE(TNBooleanValue(nullptr, true));
  EXPECT_FALSE(TNBooleanValue(nullptr, false));
}

// Nil and a null pointer count as empty and give true, so a true result does not promise that
// there is an array to walk. A bare string gives false even when strings are asked for. T::Integer
// stands for numbers in general, so true, 3 and 2.5 all match.
TEST(TNErrors, ArrayContainsOnlyClass) {
  using T = PlistValue::Type;
  struct Case {
    const char* name;
    PlistValue value;
    T type;
    bool expected;
  } cases[] = {
      {"empty array", PlistValue(PlistArray{}), T::String, true},
      {"nil", PlistValue(), T::String, true},
      {"all strings", PlistValue(PlistArray{"a", "b"}), T::String, true},
      {"number among strings", PlistValue(PlistArray{"a", 1, "b"}), T::String, false},
      {"booleans are numbers", PlistValue(PlistArray{true, 3, 2.5}), T::Integer, true},
      {"not a collection", PlistValue("a"), T::String, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TNArrayContainsOnlyClass(&c.value, c.type), c.expected);
  }
  EXPECT_TRUE(TNArrayContainsOnlyClass(nullptr, T::String));
}

// A single value of the right type is wrapped, so 7 becomes {7}. An array with one wrong element
// is refused whole, not filtered.
TEST(TNErrors, ArrayifyThing) {
  using T = PlistValue::Type;
  PlistArray strings{"a", "b"};
  struct Case {
    const char* name;
    PlistValue value;
    T type;
    // nullopt means refused or nil, while an empty array comes back as an empty array, so callers
    // must tell the two apart.
    std::optional<PlistArray> expected;
  } cases[] = {
      {"nil", PlistValue(), T::String, std::nullopt},
      {"single string", PlistValue("a"), T::String, PlistArray{"a"}},
      {"array of the class", PlistValue(strings), T::String, strings},
      {"number among strings", PlistValue(PlistArray{"a", 1}), T::String, std::nullopt},
      {"dictionary", PlistValue(PlistDictionary{{"a", "b"}}), T::String, std::nullopt},
      {"wrong class", PlistValue(7), T::String, std::nullopt},
      {"number", PlistValue(7), T::Integer, PlistArray{7}},
      {"empty array", PlistValue(PlistArray{}), T::String, PlistArray{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TNArrayifyThing(&c.value, c.type), c.expected);
  }
  EXPECT_EQ(TNArrayifyThing(nullptr, T::String), std::nullopt);
}

// Strings pass through, numbers become their text (true gives "1"), and nil gives no string at
// all.
TEST(TNErrors, StringifyObject) {
  struct Case {
    PlistValue value;
    std::optional<std::string> expected;
  } cases[] = {
      {PlistValue(), std::nullopt},
      {PlistValue("plain"), "plain"},
      {PlistValue("with space"), "with space"},  // unchanged, never quoted
      {PlistValue(5), "5"},
      {PlistValue(true), "1"},
      {PlistValue(-1.5), "-1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.description());
    EXPECT_EQ(TNStringifyObject(&c.value), c.expected);
  }
  EXPECT_EQ(TNStringifyObject(nullptr), std::nullopt);
  PlistValue array(PlistArray{"a"});
  // Values that are neither strings nor numbers fall back to their description. Comparing with
  // description() keeps this check independent of how arrays are printed.
  EXPECT_EQ(TNStringifyObject(&array), array.description());
}

// The report's parts come in order, each only when it exists.
TEST(TNErrors, CrashReportText) {
  TNException withAll("TNInvalidArgumentException", "bad thing");
  std::string text = TNCrashReportText(withAll, "worker");
  // rfind with position 0 can only match at the very start, so a result of 0 means the text begins
  // with this heading.
  EXPECT_EQ(text.rfind("** INTERNAL ERROR: Uncaught Exception **\nException: <worker> "
                       "TNInvalidArgumentException: bad thing\nStack:\n",
                       0),
            0u)
      << text;
  // front() on an empty vector would be undefined, so the stack must be known to have symbols
  // first.
  ASSERT_FALSE(withAll.callStackSymbols().empty());
  EXPECT_NE(text.find(withAll.callStackSymbols().front()), std::string::npos);
  EXPECT_NE(text.back(), '\n');  // symbols are joined, not terminated

  struct Case {
    const char* name;
    // An empty thread drops "<t> " and an empty exception name drops "N: ", but an empty reason
    // still leaves "N: " with its trailing space.
    std::string exceptionName, reason, thread;
    std::string head;
  } cases[] = {
      {"no thread name", "N", "r", "", "Exception: N: r\nStack:\n"},
      {"no exception name", "", "r", "t", "Exception: <t> r\nStack:\n"},
      {"no reason", "N", "", "", "Exception: N: \nStack:\n"},
      {"nothing", "", "", "", "Exception: \nStack:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t = TNCrashReportText(TNException(c.exceptionName, c.reason), c.thread);
    // The stack differs from run to run, so the text is cut after the "Stack:" line; 8 is the
    // length of "\nStack:\n". If that marker were missing, npos + 8 would wrap to 7 and the short
    // piece would fail the comparison.
    EXPECT_EQ(t.substr(0, t.find("\nStack:\n") + 8),
              "** INTERNAL ERROR: Uncaught Exception **\n" + c.head);
  }
}

// A caught standard exception is described by its readable class name.
TEST(TNErrors, ExceptionFromStandardException) {
  try {
    throw std::out_of_range("index 9");
  } catch (const std::exception& e) {
    // Caught by reference, the object keeps its dynamic type, so the name is std::out_of_range and
    // not std::exception.
    TNException t = TNException::fromStd(e);
    EXPECT_EQ(t.name(), "std::out_of_range");
    EXPECT_EQ(t.reason(), "index 9");
  }
  TNException own("Mine", "why");
  // An exception that is already a TNException keeps the name it was given instead of getting its
  // class name.
  EXPECT_EQ(TNException::fromStd(own).name(), "Mine");
}

namespace {
// Gives full paths in whatever order readdir returns them. A directory that cannot be opened gives
// an empty list, which the caller's size check then reports.
std::vector<std::string> crashFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The length test comes first so that size() - 6 cannot wrap on short names such as "." and
      // "..". A file called just ".crash" is left out too.
      if (n.size() > 6 && n.substr(n.size() - 6) == ".crash") out.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  return out;
}
// An unreadable file gives an empty string, so the heading checks fail instead of the test
// crashing.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Forks at the statement so that the child shares this test's device root.
struct FastDeathTests {
  // The initializer saves the flag before the body overwrites it, and the destructor restores it
  // even when an ASSERT leaves the test early. Under the threadsafe style the child would run the
  // test again from its start and make a root of its own.
  FastDeathTests() : saved(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "fast"); }
  ~FastDeathTests() { GTEST_FLAG_SET(death_test_style, saved); }
  std::string saved;
};
}  // namespace

// The crash report goes to standard error and to the process's crash-report
// file below the device root, heading first, and the process aborts.
TEST(TNErrorsDeathTest, CrashOnExceptionWritesTheReport) {
  FastDeathTests fast;
  ScopedDeviceRoot root;
  CrashAnnotationSetReportPathForTesting("");
  std::string dir = root("/private/var/mobile/Library/Logs/CrashReporter");
  // The last argument is a regular expression matched against the child's standard error, hence
  // the escaped asterisks. It also requires that no "<...>" thread mark stands before the
  // exception name on the main thread.
  EXPECT_EXIT(TNCrashOnException(TNException("TNTestException", "it broke")),
              ::testing::KilledBySignal(SIGABRT),
              "\\*\\* INTERNAL ERROR: Uncaught Exception \\*\\*\nException: TNTestException: it broke\nStack:\n");
  auto files = crashFiles(dir);
  // The root is new for this test, so the one file can only be the child's report.
  ASSERT_EQ(files.size(), 1u);
  std::string report = readAll(files[0]);
  EXPECT_EQ(report.rfind("** INTERNAL ERROR: Uncaught Exception **\nException: TNTestException: it broke\nStack:\n", 0),
            0u)
      << report;
}

// A thread with a name of its own shows it in the report.
TEST(TNErrorsDeathTest, CrashReportNamesTheThread) {
  FastDeathTests fast;
  ScopedDeviceRoot root;
  std::string path = root.path() + "/named.crash";
  // Set before the fork, so the child inherits the path and the parent knows which file to read.
  CrashAnnotationSetReportPathForTesting(path);
  EXPECT_EXIT(
      {
        std::thread t([] {
          // The thread is started inside the child, because fork copies only the calling thread.
          // Linux limits thread names to 15 characters, and "installer-7" has 11.
          pthread_setname_np(pthread_self(), "installer-7");
          // The abort ends the whole child process, not just this thread, so the join below does
          // not return.
          TNCrashOnException(TNException("E", "r"));
        });
        t.join();
      },
      ::testing::KilledBySignal(SIGABRT), "Exception: <installer-7> E: r\n");
  // The path is process-wide, so later tests in this run would otherwise keep using this test's
  // file.
  CrashAnnotationSetReportPathForTesting("");
  EXPECT_EQ(readAll(path).rfind("** INTERNAL ERROR: Uncaught Exception **\nException: <installer-7> E: r\nStack:\n", 0),
            0u);
}
