// The client tool's output forms, against the test server: progress as plain
// lines off a terminal and as a bar on one (a pseudo-terminal), every callback
// and reply as JSON lines with --json, the forms for a person (tables, an
// uninstall's lines, one error line on standard error with the package's
// paths shown as the user gave them), option faults, the copy of an
// install's package, and the usage texts.
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/service/TavrinProtocol.h"
#include "platform/lanvora/Lanvora.h"
#include "tests/ProcessSupport.h"
#include "tests/TestSupport.h"
#include "tests/daemon/service/TavrinClientSupport.h"

namespace {

class TavrinClientToolTest : public TavrinTestServerTest {
 protected:
  struct Run {
    int exitCode = -1;
    int signal = 0;
    std::vector<std::string> out;  // standard output's lines
    std::string err;               // standard error
  };

  // Runs the program to its end, its standard error in a file of its own.
  Run runBoth(const std::string& program, const std::vector<std::string>& args) {
    std::string errFile = root_.path() + "/client.stderr";
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>\"" + errFile + "\"", program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p("/bin/sh", argv, env());
    (void)p.allOutput();
    int status = p.exitStatus();
    Run r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = p.lines();
    std::ifstream in(errFile);
    std::stringstream text;
    text << in.rdbuf();
    r.err = text.str();
    return r;
  }

  struct TerminalRun {
    int exitCode = -1;
    std::string text;
  };

  // Runs the program with a pseudo-terminal of 80 columns as its standard
  // input, output and error, output processing off so the text is as written.
  TerminalRun runOnTerminal(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TAVRIN_DEVICE_ROOT=", 0) != 0) envStrings.push_back(*e);
    for (const std::string& e : env()) envStrings.push_back(e);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      struct termios t;
      if (tcgetattr(STDOUT_FILENO, &t) == 0) {
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        (void)tcsetattr(STDOUT_FILENO, TCSANOW, &t);
      }
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    TerminalRun r;
    if (pid < 0) {
      ADD_FAILURE() << "forkpty failed";
      return r;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once the program and its descriptors are gone
      r.text.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
};

const char* kIds = "<array><string>com.example.a</string></array>";

// Raw progress dictionaries for the test server's uninstall to send: the
// percent falls, goes missing and overshoots.
const char* kUninstallProgress =
    "<dict><key>Progress</key><array>"
    "<dict><key>Status</key><string>RemovingApplication</string><key>PercentComplete</key><integer>60</integer></dict>"
    "<dict><key>Status</key><string>Lower</string><key>PercentComplete</key><integer>20</integer></dict>"
    "<dict><key>Status</key><string>NoPercent</string></dict>"
    "<dict><key>Status</key><string>GeneratingApplicationMap</string><key>PercentComplete</key><integer>150</integer></dict>"
    "</array></dict>";

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Off a terminal each report is one line of what the daemon sent, the
// percent as it came; the last callback and the reply follow, the reply as
// what was removed, or with --xml whole.
TEST_F(TavrinClientToolTest, PlainProgressLinesOffATerminal) {
  std::string program = client("plain", allowed("UninstallForLanvora"));
  for (bool xml : {false, true}) {
    SCOPED_TRACE(xml ? "--xml" : "default");
    std::vector<std::string> args = {"uninstallIdentifiers", kIds, kUninstallProgress};
    if (xml) args.insert(args.begin(), "--xml");
    ClientResult r = run(program, args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.progress(), ::testing::ElementsAre("RemovingApplication 60", "Lower 20", "NoPercent (null)",
                                                     "GeneratingApplicationMap 150"));
    for (const std::string& line : r.lines) EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    int lastProgress = r.indexOf("reportProgress: GeneratingApplicationMap");
    EXPECT_LT(lastProgress, r.indexOf("delegateMessageDeliveryComplete"));
    EXPECT_LT(r.indexOf("delegateMessageDeliveryComplete"), r.indexOf(xml ? "reply:" : "removed com.example.a"));
    if (xml) {
      ASSERT_TRUE(r.result());
      EXPECT_TRUE(r.result()->array("UninstalledAppInfoArray"));
    }
  }
}

// On a terminal the reports redraw one bar in place, its percent never
// falling and never above 100, each with the step's name; the bar ends at
// 100% "done" on its own line before the reply, and the last callback is not
// shown. A failed request's bar ends with "failed" where it stopped.
TEST_F(TavrinClientToolTest, ProgressBarOnATerminal) {
  std::string program = client("terminal", allowed("UninstallForLanvora"));
  TerminalRun r = runOnTerminal(program, {"uninstallIdentifiers", kIds, kUninstallProgress});
  EXPECT_EQ(r.exitCode, 0) << r.text;
  EXPECT_EQ(r.text.find("reportProgress:"), std::string::npos) << r.text;
  std::vector<std::string> lines = SplitLines(r.text);
  ASSERT_GE(lines.size(), 2u) << r.text;

  ASSERT_FALSE(lines[0].empty());
  EXPECT_EQ(lines[0][0], '\r') << "the bar starts at the line's start";
  std::vector<std::string> frames;
  for (size_t at = 1, next; at <= lines[0].size(); at = next + 1) {
    next = lines[0].find('\r', at);
    if (next == std::string::npos) next = lines[0].size();
    frames.push_back(lines[0].substr(at, next - at));
  }
  const std::regex frame(R"(\[(#*)(-*)\] +([0-9]+)% (\S+) *)");
  struct Shown {
    int percent;
    std::string status;
  };
  std::vector<Shown> shown;
  for (const std::string& f : frames) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f, m, frame)) << "frame \"" << f << "\"";
    EXPECT_LT(f.size(), 80u) << "a frame that fills the last column wraps";
    size_t bar = m[1].length() + m[2].length();
    int percent = std::stoi(m[3]);
    EXPECT_EQ(static_cast<size_t>(m[1].length()), bar * static_cast<size_t>(percent) / 100) << f;
    shown.push_back({percent, m[4]});
  }
  ASSERT_EQ(shown.size(), 5u) << r.text;
  const Shown expected[] = {{60, "RemovingApplication"}, {60, "Lower"}, {60, "NoPercent"},
                            {100, "GeneratingApplicationMap"}, {100, "done"}};
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(shown[k].percent, expected[k].percent) << k;
    EXPECT_EQ(shown[k].status, expected[k].status) << k;
  }
  EXPECT_EQ(lines[1], "removed com.example.a");
  EXPECT_EQ(r.text.find("delegateMessageDeliveryComplete"), std::string::npos) << r.text;

  // A failed install: the bar keeps its percent and says "failed"; the error
  // line follows on a line of its own.
  std::string installer = client("terminal-installer", allowed("InstallForLanvora"));
  TerminalRun failed = runOnTerminal(
      installer, {"--move", "installURL", "/packages/App.zip",
                  "<dict><key>Progress</key><array><array><string>ExtractingPackage</string><integer>15</integer>"
                  "</array></array><key>Error</key><dict><key>Domain</key><string>TNInstallerErrorDomain</string>"
                  "<key>Code</key><integer>3</integer><key>UserInfo</key><dict><key>LocalizedDescription</key>"
                  "<string>refused</string></dict></dict></dict>"});
  EXPECT_EQ(failed.exitCode, 1) << failed.text;
  std::vector<std::string> failedLines = SplitLines(failed.text);
  ASSERT_EQ(failedLines.size(), 2u) << failed.text;
  std::string lastFrame = failedLines[0].substr(failedLines[0].rfind('\r') + 1);
  lastFrame.erase(lastFrame.find_last_not_of(' ') + 1);
  EXPECT_EQ(lastFrame, "[####--------------------------]  15% failed");
  EXPECT_EQ(failedLines[1], "error: refused (TNInstallerErrorDomain 3)");

  // A script asking for JSON on a terminal gets JSON lines, never the bar.
  TerminalRun json = runOnTerminal(program, {"--json", "uninstallIdentifiers", kIds, kUninstallProgress});
  EXPECT_EQ(json.text.find('\r'), std::string::npos) << json.text;
  EXPECT_EQ(SplitLines(json.text).at(0),
            R"({"event":"reportProgress","Progress":{"Status":"RemovingApplication","PercentComplete":60}})");
}

// With --json every callback and the reply is one JSON object a line, named by
// its "event"; a reply's dates and data come out in their "$" forms.
TEST_F(TavrinClientToolTest, JSONLinesForEveryCallbackAndReply) {
  std::string program = client("json", allowed(PlistArray{"UninstallForLanvora", "EnumerateInstalledAppsForLanvora",
                                                          "CopyInstalledAppsForLanvora"}));
  std::string unentitled = client("json-unentitled", PlistDictionary{});
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> lines;  // a line ending in "..." is a prefix
  };
  const std::vector<Case> cases = {
      {"uninstall with progress",
       program,
       {"--json", "uninstallIdentifiers", kIds,
        "<dict><key>Progress</key><array><dict><key>Status</key><string>RemovingApplication</string>"
        "<key>PercentComplete</key><integer>50</integer></dict></array></dict>"},
       0,
       {R"({"event":"reportProgress","Progress":{"Status":"RemovingApplication","PercentComplete":50}})",
        R"({"event":"delegateMessageDeliveryComplete"})",
        R"({"event":"reply","Result":{"UninstalledAppInfoArray":[{"ZCBundleIdentifier":"com.example.a"}]}})"}},
      {"enumeration records",
       program,
       {"--json", "enumerateInstalledAppsWithOptions",
        "<dict><key>Records</key><array>"
        "<dict><key>ZCBundleIdentifier</key><string>com.example.a</string>"
        "<key>Installed</key><date>2020-01-01T00:00:00Z</date></dict>"
        "<dict><key>ZCBundleIdentifier</key><string>com.example.b</string></dict></array></dict>"},
       0,
       {R"({"event":"enumerateAppDictionary","Record":{"ZCBundleIdentifier":"com.example.a","Installed":{"$date":"2020-01-01T00:00:00Z"}}})",
        R"({"event":"enumerateAppDictionary","Record":{"ZCBundleIdentifier":"com.example.b"}})",
        R"({"event":"delegateMessageDeliveryComplete"})", R"({"event":"reply"})"}},
      {"error reply", unentitled, {"--json", "fetchInstalledAppsWithOptions", "nil"}, 1,
       {R"({"event":"reply","Error":{...)"}},
      {"one-way operation", unentitled, {"--json", "dieForTesting"}, 0,
       {R"({"event":"sent","ServiceRunning":true})"}},
  };
  for (const Case& c : cases) {
    ClientResult r = run(c.program, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    ASSERT_EQ(r.lines.size(), c.lines.size()) << c.name << ": " << ::testing::PrintToString(r.lines);
    for (size_t k = 0; k < c.lines.size(); ++k) {
      const std::string& want = c.lines[k];
      if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
        EXPECT_THAT(r.lines[k], ::testing::StartsWith(want.substr(0, want.size() - 3))) << c.name;
      else
        EXPECT_EQ(r.lines[k], want) << c.name;
    }
  }

  // The test server echoes the options it was given in its reply.
  ClientResult r = run(program, {"--json", "fetchInstalledAppsWithOptions",
                                 "<dict>"
                                 "<key>When</key><date>2024-02-29T12:34:56Z</date>"
                                 "<key>Before1970</key><date>1969-12-31T23:59:59Z</date>"
                                 "<key>Early</key><date>0001-01-01T00:00:00Z</date>"
                                 "<key>Bytes</key><data>AAEC/w==</data>"
                                 "<key>Empty</key><data></data>"
                                 "<key>$date</key><string>not a date</string>"
                                 "<key>Text</key><string>a\"b\\c\n\t\x7f</string>"
                                 "<key>Big</key><integer>18446744073709551615</integer>"
                                 "<key>Negative</key><integer>-5</integer>"
                                 "<key>Real</key><real>0.1</real>"
                                 "<key>Yes</key><true/>"
                                 "<key>List</key><array><false/><dict/></array>"
                                 "</dict>"});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.lines.size(), 1u) << ::testing::PrintToString(r.lines);
  EXPECT_THAT(r.lines[0], ::testing::StartsWith(R"j({"event":"reply","Result":{"ClientName":"json (pid )j"));
  EXPECT_THAT(r.lines[0], ::testing::EndsWith(
                              R"j()","Options":{"When":{"$date":"2024-02-29T12:34:56Z"},)j"
                              R"j("Before1970":{"$date":"1969-12-31T23:59:59Z"},)j"
                              R"j("Early":{"$date":"0001-01-01T00:00:00Z"},)j"
                              R"j("Bytes":{"$data":"AAEC/w=="},"Empty":{"$data":""},)j"
                              R"j("$$date":"not a date","Text":"a\"b\\c\n\t\u007f",)j"
                              R"j("Big":18446744073709551615,"Negative":-5,"Real":0.1,"Yes":true,)j"
                              R"j("List":[false,{}]}}})j"));
}

// An argument named a URL takes a path (made absolute) or a file URL and is
// sent as a URL; inline XML or nil still sends any other value. (--move
// hands the paths over as they are; without it an install copies first.)
TEST_F(TavrinClientToolTest, URLArgumentForms) {
  std::string program = client("urls", allowed("InstallForLanvora"));
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  struct Case {
    std::string argument;
    std::optional<std::string> sent;  // the server's "PackageURL"; nullopt for none
  };
  const std::vector<Case> cases = {
      {"pkg/App.zip", "file://" + std::string(cwd) + "/pkg/App.zip"},
      {"/packages/App.zip", "file:///packages/App.zip"},
      {"/packages/App/", "file:///packages/App/"},
      {"file:///packages/App.zip", "file:///packages/App.zip"},
      {"<string>/packages/App.zip</string>", "/packages/App.zip"},
      {"nil", std::nullopt},
  };
  for (const Case& c : cases) {
    ClientResult r = run(program, {"--move", "installURL", c.argument, "nil"});
    EXPECT_EQ(r.exitCode, 0) << c.argument;
    ASSERT_TRUE(r.result()) << c.argument;
    const std::string* sent = r.result()->string("PackageURL");
    if (c.sent) {
      ASSERT_TRUE(sent) << c.argument;
      EXPECT_EQ(*sent, *c.sent);
    } else {
      EXPECT_FALSE(sent) << c.argument;
    }
  }
}

// The usage text names every operation of the protocol with as many
// arguments as it takes and its entitlement value, and documents the
// options, the JSON forms and the exit statuses.
TEST_F(TavrinClientToolTest, UsageNamesEveryOperation) {
  std::string program = client("usage", std::nullopt);
  ClientResult help = run(program, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const PiporaSelector& s : TavrinProtocol::table().protocol().selectors) {
    std::string label = s.name.substr(0, s.name.find(':'));
    int at = help.indexOf("  " + label + (s.arguments.empty() ? "" : " "));
    ASSERT_GE(at, 0) << label;
    std::istringstream words(help.lines[static_cast<size_t>(at)]);
    std::vector<std::string> synopsis;
    for (std::string w; words >> w;) synopsis.push_back(w);
    EXPECT_EQ(synopsis.size(), s.arguments.size() + 1) << help.lines[static_cast<size_t>(at)];
    ASSERT_LT(static_cast<size_t>(at) + 1, help.lines.size());
    EXPECT_THAT(help.lines[static_cast<size_t>(at) + 1],
                ::testing::HasSubstr(s.requiredEntitlement.empty() ? "no entitlement" : s.requiredEntitlement));
  }
  for (const char* line : {"  installURL URL(url) OPTIONS", "  listSafeHarborsOfType TYPE(number) OPTIONS",
                           "  registerSafeHarborAtPath PATH IDENTIFIER TYPE(number) OPTIONS",
                           "  snapshotGMAppInCompanionAppID COMPANION_APP_ID URL(url) OPTIONS",
                           "  fetchInstalledDeveloperAppsWithMountPath MOUNT_PATH", "  dieForTesting"})
    EXPECT_GE(help.indexOf(line), 0) << line;
  std::string text;
  for (const std::string& l : help.lines) text += l + "\n";
  for (const char* needle : {"--service NAME", "--fd N", "--json", "--xml", "--move", "--list", "--version",
                             "{\"$date\":", "{\"$data\":", "\"registryJournalEntry\"", "\n  0 ", "\n  1 ",
                             "\n  2 ", "\n  64 ", "\n  66 ", "\n  install PACKAGE ", "\n  uninstall IDENTIFIER... ",
                             "\n  list ", "\n  usage IDENTIFIER... ", "\n  TAVRIN_DEVICE_ROOT ", "\n  TMPDIR "})
    EXPECT_THAT(text, ::testing::HasSubstr(needle));

  // Without an operation the synopsis goes to standard error with status 64.
  ClientResult bare = run(program, {});
  EXPECT_EQ(bare.exitCode, 64);
  EXPECT_TRUE(bare.lines.empty());

  // OPERATION --help: its forms (a short word's among them), and the keys of
  // the options it reads.
  const std::map<std::string, std::vector<std::string>> keys = {
      {"installURL", {"PackageType", "SkipBlacklist", "VerifyForMigrator", "AllowInstallLocalProvisioned",
                      "IsUserInitiated", "DowngradeToPlaceholder"}},
      {"uninstallIdentifiers", {"UserDataOnly", "Placeholder", "ParallelPlaceholderOnlyIfExists",
                                "UninstallParallelPlaceholder", "UninstallPlaceholdersOnly"}},
      {"fetchDiskUsageForIdentifiers", {"StaticDiskUsage", "DynamicDiskUsage", "SharedDiskUsage"}},
      {"fetchInstalledAppsWithOptions", {"UserRequestedAppDBRebuild"}},
      {"snapshotGMAppInCompanionAppID", {"MaxGMVersion", "CreatePlaceholderOption"}},
      {"updateAppDataProtectionWithOptions", {"UpdateSystemAppDataContainerDataProtection"}},
  };
  for (const PiporaSelector& s : TavrinProtocol::table().protocol().selectors) {
    std::string label = s.name.substr(0, s.name.find(':'));
    ClientResult one = run(program, {label, "--help"});
    EXPECT_EQ(one.exitCode, 0) << label;
    ASSERT_FALSE(one.lines.empty()) << label;
    EXPECT_THAT(one.lines[0], ::testing::StartsWith("usage: tavrin-client [OPTION...] " + label)) << label;
    std::string all;
    for (const std::string& l : one.lines) all += l + "\n";
    EXPECT_THAT(all, ::testing::HasSubstr(s.requiredEntitlement.empty() ? "needs no entitlement"
                                                                        : "needs the value " + s.requiredEntitlement));
    auto it = keys.find(label);
    // Each key begins a line of its own, its meaning after it or on the next line.
    for (const std::string& key : it == keys.end() ? std::vector<std::string>{} : it->second)
      EXPECT_TRUE(all.find("\n  " + key + " ") != std::string::npos || all.find("\n  " + key + "\n") != std::string::npos)
          << label << ": " << key;
  }
  for (const char* word : {"install", "uninstall", "list", "usage"}) {
    ClientResult one = run(program, {word, "--help"});
    EXPECT_EQ(one.exitCode, 0) << word;
    EXPECT_GE(one.indexOf(std::string("       tavrin-client [OPTION...] ") + word), 0) << word;
  }
}

// Each line as wanted: exactly, or as a prefix where the wanted line ends in "...".
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what << ": " << ::testing::PrintToString(got);
  for (size_t k = 0; k < want.size(); ++k) {
    const std::string& w = want[k];
    if (w.size() > 3 && w.compare(w.size() - 3, 3, "...") == 0)
      EXPECT_THAT(got[k], ::testing::StartsWith(w.substr(0, w.size() - 3))) << what;
    else
      EXPECT_EQ(got[k], w) << what;
  }
}

// An error's property list for the test server to reply with.
std::string ErrorOption(const std::string& description, const char* legacy = nullptr,
                        const std::string& underlying = "") {
  auto escape = [](std::string s) {
    for (size_t at = 0; (at = s.find('&', at)) != std::string::npos; at += 5) s.replace(at, 1, "&amp;");
    for (size_t at = 0; (at = s.find('<', at)) != std::string::npos; at += 4) s.replace(at, 1, "&lt;");
    return s;
  };
  std::string info = "<key>LocalizedDescription</key><string>" + escape(description) + "</string>";
  if (legacy) info += "<key>LegacyErrorString</key><string>" + std::string(legacy) + "</string>";
  std::string error = "<key>Domain</key><string>TNInstallerErrorDomain</string><key>Code</key><integer>3</integer>"
                      "<key>UserInfo</key><dict>" + info + "</dict>";
  if (!underlying.empty())
    error += "<key>Underlying</key><dict><key>Domain</key><string>POSIXErrorDomain</string><key>Code</key>"
             "<integer>2</integer><key>UserInfo</key><dict><key>LocalizedDescription</key><string>" +
             escape(underlying) + "</string></dict></dict>";
  return "<dict><key>Error</key><dict>" + error + "</dict></dict>";
}

// The forms a person reads by default: what an uninstall removed and what it
// did not (status 1 then, but not for a script's --json), small tables for
// the uninstalled apps, disk usage and safe harbors, "done" for a reply
// without a result, and an error as one line on standard error alone.
TEST_F(TavrinClientToolTest, OutputFormsForAPerson) {
  std::string program = client("person", allowed(PlistArray{"UninstallForLanvora", "LookupUninstalled",
                                                            "ClearUninstalled", "CopyDiskUsageForLanvora",
                                                            "CopySafeHarbors", "InstallForLanvora"}));
  std::string unentitled = client("person-unentitled", PlistDictionary{});
  const std::vector<std::string> kUninstalling = {"reportProgress: RemovingApplication 50",
                                                  "delegateMessageDeliveryComplete"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> out;
    std::string err;  // a prefix of standard error; empty: nothing there
  };
  const std::vector<Case> cases = {
      {"uninstall, short word", program, {"uninstall", "com.example.a", "com.example.b"}, 0,
       with(kUninstalling, {"removed com.example.a", "removed com.example.b"}), ""},
      {"uninstall of an identifier not installed", program, {"uninstall", "com.example.a", "com.example.b.missing"}, 1,
       with(kUninstalling, {"removed com.example.a",
                            "not removed com.example.b.missing: not installed, or it could not be removed (the "
                            "daemon's log says which)"}),
       ""},
      {"uninstall of nothing installed, for a script", program,
       {"--json", "uninstall", "com.example.b.missing"}, 0,
       {R"({"event":"reportProgress","Progress":{"Status":"RemovingApplication","PercentComplete":50}})",
        R"({"event":"delegateMessageDeliveryComplete"})", R"({"event":"reply","Result":{"UninstalledAppInfoArray":[]}})"},
       ""},
      {"a bare identifier for an array", program, {"uninstallIdentifiers", "com.example.a", "nil"}, 0,
       with(kUninstalling, {"removed com.example.a"}), ""},
      {"uninstall with options is not judged", program,
       {"uninstallIdentifiers", "com.example.a",
        "<dict><key>UserDataOnly</key><true/><key>Removed</key><array/></dict>"},
       0, with(kUninstalling, {"reply: no app named as removed"}), ""},
      {"uninstalled apps", program,
       {"lookupUninstalledWithOptions",
        "<dict><key>Reply</key><dict><key>com.example.b</key><date>2024-02-29T12:34:56Z</date>"
        "<key>com.example.a</key><date>2020-01-01T00:00:00Z</date></dict></dict>"},
       0,
       {"reply: 2 uninstalled apps", "IDENTIFIER     UNINSTALLED", "com.example.a  2020-01-01T00:00:00Z",
        "com.example.b  2024-02-29T12:34:56Z"},
       ""},
      {"no uninstalled apps", program, {"lookupUninstalledWithOptions", "<dict><key>Reply</key><dict/></dict>"}, 0,
       {"reply: no uninstalled apps"}, ""},
      {"disk usage, an asked app without figures", program,
       {"fetchDiskUsageForIdentifiers", "<array><string>com.example.a</string><string>com.example.b</string></array>",
        "<dict><key>Reply</key><dict><key>com.example.a</key><dict><key>StaticDiskUsage</key><integer>2048</integer>"
        "<key>DynamicDiskUsage</key><integer>512</integer></dict></dict></dict>"},
       0, {"reply: disk usage of 1 app", "IDENTIFIER     BUNDLE   DATA", "com.example.a  2.0 KiB  512 B",
           "com.example.b  -        -"},
       ""},
      {"safe harbors", program,
       {"listSafeHarborsOfType", "2",
        "<dict><key>Reply</key><dict><key>com.example.kept</key><dict><key>HarborPathKey</key>"
        "<string>/private/var/containers/Data/Application/1234</string></dict></dict></dict>"},
       0,
       {"reply: 1 safe harbor of content class 2", "IDENTIFIER        PATH",
        "com.example.kept  /private/var/containers/Data/Application/1234"},
       ""},
      {"no safe harbors", program, {"listSafeHarborsOfType", "4", "<dict><key>Reply</key><dict/></dict>"}, 0,
       {"reply: no safe harbors of content class 4"}, ""},
      {"a reply without a result", program, {"clearUninstalledIdentifiers", "com.example.a", "nil"}, 0,
       {"reply: done"}, ""},
      {"an error, on standard error alone", unentitled, {"lookupUninstalledWithOptions", "nil"}, 1, {},
       "error: Process person-unentitled (pid "},
      {"an error with its underlying error", program,
       {"--move", "installURL", "/packages/App.zip", ErrorOption("Could not read it", "PackageInspectionFailed",
                                                                 "open: No such file or directory")},
       1, {"delegateMessageDeliveryComplete"},
       "error: Could not read it (TNInstallerErrorDomain 3, PackageInspectionFailed): open: No such file or "
       "directory\n"},
      {"an underlying error the message already tells", program,
       {"--move", "installURL", "/packages/App.zip",
        ErrorOption("Failed: Error Domain=POSIXErrorDomain Code=2 \"open: gone\" UserInfo={FunctionName=f, "
                    "Nested={a=b}}", nullptr, "open: gone")},
       1, {"delegateMessageDeliveryComplete"}, "error: Failed: open: gone (TNInstallerErrorDomain 3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = runBoth(c.program, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    ExpectLines(r.out, c.out, c.name);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
  }
}

// A path into the daemon's staging copy of a package, or into the client's
// own copy, is shown by the package as the user gave it; anything else that
// only looks like one is left as it is.
TEST_F(TavrinClientToolTest, ErrorLineShowsPathsByThePackage) {
  std::string program = client("paths", allowed("InstallForLanvora"));
  std::string packages = root_.path() + "/packages";
  std::filesystem::create_directories(packages + "/Sample");
  std::ofstream(packages + "/Hello.zip") << "PK";
  std::ofstream(packages + "/Sample/Info.plist") << "<plist/>";
  const std::string zip = packages + "/Hello.zip";
  const std::string bundle = packages + "/Sample";
  const std::string staging =
      root_.path() + "/private/var/tavrind/Library/Caches/com.corvane.mobile.tavrind.staging/temp.AbC123";
  struct Case {
    const char* name;
    std::string package;
    std::string message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"inside the unpacked archive", zip, "Failed to read " + staging + "/extracted/Payload/Hello.app/Info.plist",
       "Failed to read " + zip + "/Payload/Hello.app/Info.plist"},
      {"the staged archive", zip, "Cannot open " + staging + "/Hello.zip: gone", "Cannot open " + zip + ": gone"},
      {"the unpacked folder as a URL", zip, "Nothing in file://" + staging + "/extracted.", "Nothing in " + zip + "."},
      {"the archive set aside", zip, "Moved " + staging + "/extracted.package", "Moved " + zip},
      {"the client's copy", zip, "Could not access item to be installed at $PACKAGE",
       "Could not access item to be installed at " + zip},
      {"a bundle directory moved in under its name", bundle,
       "Bad executable at \"" + staging + "/extracted/Sample.app/Sample\"", "Bad executable at \"" + bundle + "/Sample\""},
      {"not a temporary folder's name", zip, "Odd " + staging.substr(0, staging.size() - 1) + "/extracted",
       "Odd " + staging.substr(0, staging.size() - 1) + "/extracted"},
      {"another item of the staging folder", zip, "Odd " + staging + "/extractedX/y", "Odd " + staging + "/extractedX/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = runBoth(program, {"installURL", c.package, ErrorOption(c.message)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: " + c.shown + " (TNInstallerErrorDomain 3)\n");
  }
}

// Option faults end with status 64 and one line that names the fault, and
// nothing is asked of the service.
TEST_F(TavrinClientToolTest, OptionFaults) {
  std::string program = client("faults", allowed(PlistArray{"UninstallForLanvora", "CopyInstalledAppsForLanvora"}));
  struct Case {
    std::vector<std::string> args;
    std::string line;  // a prefix of standard error's one line
  };
  const std::vector<Case> cases = {
      {{"--fd", "abc", "list"}, "tavrin-client: --fd takes a descriptor number, not \"abc\""},
      {{"--fd", "-5", "list"}, "tavrin-client: --fd takes a descriptor number, not \"-5\""},
      {{"--fd", "7x", "list"}, "tavrin-client: --fd takes a descriptor number, not \"7x\""},
      {{"--fd", "977", "list"}, "tavrin-client: --fd 977: Bad file descriptor"},
      {{"--fd"}, "tavrin-client: --fd needs a value"},
      {{"--service"}, "tavrin-client: --service needs a value"},
      {{"--json", "--xml", "list"}, "tavrin-client: --json and --xml exclude each other"},
      {{"--xml", "--json", "--registry-journal"}, "tavrin-client: --json and --xml exclude each other"},
      {{"--bogus", "list"}, "tavrin-client: unknown option --bogus"},
      {{"-x"}, "tavrin-client: unknown option -x"},
      {{"--move", "uninstall", "com.example.a"}, "tavrin-client: --move is for an install only"},
      {{"--registry-journal", "list"}, "tavrin-client: --registry-journal takes no operation"},
      {{"uninstall"}, "tavrin-client: uninstall takes one or more arguments: uninstall IDENTIFIER..."},
      {{"install", "a.zip", "b.zip"}, "tavrin-client: install takes one argument: install PACKAGE"},
      {{"list", "nil"}, "tavrin-client: list takes no arguments: list"},
      {{"nosuchoperation"}, "tavrin-client: no operation nosuchoperation"},
      {{"uninstallIdentifiers", "com.example.a"}, "tavrin-client: uninstallIdentifiers:withOptions:completion: takes 2"},
      {{"listSafeHarborsOfType", "two", "nil"}, "tavrin-client: argument 1: not a number: two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run r = runBoth(program, c.args);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_TRUE(r.out.empty()) << ::testing::PrintToString(r.out);
    EXPECT_THAT(r.err, ::testing::StartsWith(c.line));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The test server heard from none of them.
  for (const std::string& line : server_->lines()) EXPECT_EQ(line.find("faults (pid"), std::string::npos) << line;
}

// --json --registry-journal prints each call of the journal as one object a
// line, oldest first, like every other --json output.
TEST_F(TavrinClientToolTest, RegistryJournalAsJSONLines) {
  std::shared_ptr<RGApplicationWorkspace> workspace = RGApplicationWorkspace::defaultWorkspace();
  ASSERT_TRUE(workspace->registerApplicationDictionary(
      PlistDictionary{{"ZCBundleIdentifier", "com.example.dev"}, {"Path", "/Developer/Applications/Dev.app"}}));
  ASSERT_TRUE(workspace->unregisterApplication(URL::fileURL("/Developer/Applications/Dev.app", true)));
  std::string program = client("journal", std::nullopt);
  Run r = runBoth(program, {"--json", "--registry-journal"});
  EXPECT_EQ(r.exitCode, 0);
  ExpectLines(r.out,
              {R"({"event":"registryJournalEntry","Operation":"register","ZCBundleIdentifier":"com.example.dev",)"
               R"("Path":"/Developer/Applications/Dev.app","Accepted":true})",
               R"({"event":"registryJournalEntry","Operation":"unregister","ZCBundleIdentifier":"com.example.dev",)"
               R"("Path":"/Developer/Applications/Dev.app","Accepted":true})"},
              "journal");
}

// Short words are operations of the protocol: install, list and usage as the
// service receives them.
TEST_F(TavrinClientToolTest, ShortWordsMapOntoOperations) {
  std::string program =
      client("words", allowed(PlistArray{"InstallForLanvora", "CopyInstalledAppsForLanvora", "CopyDiskUsageForLanvora"}));
  std::filesystem::create_directories(root_.path() + "/packages");
  std::ofstream(root_.path() + "/packages/App.zip") << "PK";
  ClientResult installed = run(program, {"--xml", "install", root_.path() + "/packages/App.zip"});
  EXPECT_EQ(installed.exitCode, 0);
  ASSERT_TRUE(installed.result());
  EXPECT_THAT(*installed.result()->string("PackageURL"), ::testing::EndsWith("/App.zip"));
  ClientResult listed = run(program, {"--xml", "list"});
  EXPECT_EQ(listed.exitCode, 0);
  ASSERT_TRUE(listed.result());
  EXPECT_THAT(*listed.result()->string("ClientName"), ::testing::StartsWith("words (pid "));
  EXPECT_FALSE(listed.result()->contains("Options"));  // nil options
  ClientResult usage = run(program, {"--xml", "usage", "com.example.a"});
  EXPECT_EQ(usage.exitCode, 0);
  ASSERT_TRUE(usage.result());
  const PlistDictionary* figures = usage.result()->dictionary("com.example.a");
  ASSERT_TRUE(figures) << ::testing::PrintToString(usage.lines);
  for (const char* kind : {"StaticDiskUsage", "DynamicDiskUsage", "SharedDiskUsage"})
    EXPECT_TRUE(figures->contains(kind)) << kind;
}

// What a package folder holds besides the package: the folders the client
// made for its copies.
std::vector<std::string> CopyFoldersIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".tavrin-client.", 0) == 0) found.push_back(entry.path().string());
  return found;
}

// An install hands over a copy in a folder of the client's own beside the
// package (a file or a whole tree), never the package itself, and removes the
// copy afterwards, also when the install failed; --move hands over the package.
TEST_F(TavrinClientToolTest, InstallHandsOverACopy) {
  namespace fs = std::filesystem;
  std::string program = client("copier", allowed("InstallForLanvora"));
  std::string packages = root_.path() + "/packages";
  fs::create_directories(packages + "/Tree/Payload/App.app");
  std::ofstream(packages + "/App.zip") << "PK zip bytes";
  std::ofstream(packages + "/Tree/Payload/App.app/App") << "code";
  fs::permissions(packages + "/Tree/Payload/App.app/App", fs::perms::owner_all);
  fs::create_symlink("App", packages + "/Tree/Payload/App.app/Link");
  struct Case {
    const char* name;
    std::string package;
    std::string options;
  };
  const std::vector<Case> cases = {
      {"zip archive", packages + "/App.zip", "nil"},
      {"directory tree", packages + "/Tree", "nil"},
      {"failed install", packages + "/App.zip", ErrorOption("refused")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientResult r = run(program, {"--xml", "installURL", c.package, c.options});
    if (c.options == "nil") {
      EXPECT_EQ(r.exitCode, 0);
      ASSERT_TRUE(r.result());
      std::string sent = *r.result()->string("PackageURL");
      EXPECT_THAT(sent, ::testing::StartsWith("file://" + packages + "/.tavrin-client."));
      EXPECT_THAT(sent, ::testing::EndsWith("/" + fs::path(c.package).filename().string() +
                                            (fs::is_directory(c.package) ? "/" : "")));
      EXPECT_EQ(r.result()->find("PackageExisted")->boolValue(), true);
    } else {
      EXPECT_EQ(r.exitCode, 1);
    }
    EXPECT_TRUE(CopyFoldersIn(packages).empty()) << ::testing::PrintToString(CopyFoldersIn(packages));
  }
  // The packages are as they were.
  std::ifstream zip(packages + "/App.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(zip), {}), "PK zip bytes");
  EXPECT_TRUE(fs::is_symlink(packages + "/Tree/Payload/App.app/Link"));

  ClientResult moved = run(program, {"--xml", "--move", "installURL", packages + "/App.zip", "nil"});
  ASSERT_TRUE(moved.result());
  EXPECT_EQ(*moved.result()->string("PackageURL"), "file://" + packages + "/App.zip");

  // A package that is not there cannot be copied: status 66, one line.
  Run missing = runBoth(program, {"install", packages + "/Missing.zip"});
  EXPECT_EQ(missing.exitCode, 66);
  EXPECT_THAT(missing.err, ::testing::StartsWith("tavrin-client: cannot copy the package: " + packages +
                                                 "/Missing.zip: No such file or directory"));
}

// A client ended by a signal while its install runs removes its copy first,
// then ends as the signal says; the package stays.
TEST_F(TavrinClientToolTest, InterruptedInstallRemovesTheCopy) {
  std::string program = client("interrupted", allowed("InstallForLanvora"));
  std::string packages = root_.path() + "/packages";
  std::filesystem::create_directories(packages);
  std::ofstream(packages + "/App.zip") << "PK";
  int round = 0;
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ChildProcess p(program,
                   {program, "installURL", packages + "/App.zip", "<dict><key>WaitForClientToLeave</key><true/></dict>"},
                   env());
    // This round's install is waiting once the server said so for the round's time.
    int seen = 0;
    ++round;
    ASSERT_TRUE(server_->waitForLine([&](const std::string& l) { return l == "WAITING" && ++seen == round; }));
    EXPECT_EQ(CopyFoldersIn(packages).size(), 1u);
    kill(p.pid(), signal);
    (void)p.allOutput();
    int status = p.exitStatus();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_TRUE(CopyFoldersIn(packages).empty());
    EXPECT_TRUE(std::filesystem::exists(packages + "/App.zip"));
  }
}

}  // namespace
