// The client tool's output forms, against the test server: progress as plain
// lines off a terminal and as a bar on one (a pseudo-terminal), every callback
// and reply as JSON lines with --json, and a usage text naming every operation.
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/service/TavrinProtocol.h"
#include "tests/ProcessSupport.h"
#include "tests/TestSupport.h"
#include "tests/daemon/service/TavrinClientSupport.h"

namespace {

class TavrinClientToolTest : public TavrinTestServerTest {
 protected:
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
// percent as it came; the last callback and the reply follow.
TEST_F(TavrinClientToolTest, PlainProgressLinesOffATerminal) {
  std::string program = client("plain", allowed("UninstallForLanvora"));
  ClientResult r = run(program, {"uninstallIdentifiers", kIds, kUninstallProgress});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.progress(), ::testing::ElementsAre("RemovingApplication 60", "Lower 20", "NoPercent (null)",
                                                   "GeneratingApplicationMap 150"));
  for (const std::string& line : r.lines) EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  int lastProgress = r.indexOf("reportProgress: GeneratingApplicationMap");
  EXPECT_LT(lastProgress, r.indexOf("delegateMessageDeliveryComplete"));
  EXPECT_LT(r.indexOf("delegateMessageDeliveryComplete"), r.indexOf("reply:"));
  ASSERT_TRUE(r.result());
  EXPECT_TRUE(r.result()->array("UninstalledAppInfoArray"));
}

// On a terminal the reports redraw one bar in place, its percent never
// falling and never above 100, each with the step's name; the bar ends on its
// own line before the last callback and the reply, which print as off a terminal.
TEST_F(TavrinClientToolTest, ProgressBarOnATerminal) {
  std::string program = client("terminal", allowed("UninstallForLanvora"));
  TerminalRun r = runOnTerminal(program, {"uninstallIdentifiers", kIds, kUninstallProgress});
  EXPECT_EQ(r.exitCode, 0) << r.text;
  EXPECT_EQ(r.text.find("reportProgress:"), std::string::npos) << r.text;
  std::vector<std::string> lines = SplitLines(r.text);
  ASSERT_GE(lines.size(), 3u) << r.text;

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
  ASSERT_EQ(shown.size(), 4u) << r.text;
  const Shown expected[] = {{60, "RemovingApplication"}, {60, "Lower"}, {60, "NoPercent"},
                            {100, "GeneratingApplicationMap"}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(shown[k].percent, expected[k].percent) << k;
    EXPECT_EQ(shown[k].status, expected[k].status) << k;
  }
  EXPECT_EQ(lines[1], "delegateMessageDeliveryComplete");
  ClientResult reply = Parse(r.exitCode, r.text);
  ASSERT_TRUE(reply.result()) << r.text;
  EXPECT_TRUE(reply.result()->array("UninstalledAppInfoArray"));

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
// sent as a URL; inline XML or nil still sends any other value.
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
    ClientResult r = run(program, {"installURL", c.argument, "nil"});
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
  for (const char* needle : {"--service NAME", "--fd N", "--json", "--xml", "--list", "{\"$date\":", "{\"$data\":",
                             "\n  0 ", "\n  1 ", "\n  2 ", "\n  64 "})
    EXPECT_THAT(text, ::testing::HasSubstr(needle));

  // Without an operation the usage goes to standard error with status 64.
  ClientResult bare = run(program, {});
  EXPECT_EQ(bare.exitCode, 64);
  EXPECT_TRUE(bare.lines.empty());
}

}  // namespace
