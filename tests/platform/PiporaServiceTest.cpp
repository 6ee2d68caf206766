// The service layer around connections: the entitlement registry's trust
// rules, sockets handed over by systemd, keep-alive transactions, event
// streams, value conversion and the SDK's extension-point table.
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "platform/ipc/PiporaEvents.h"
#include "platform/ipc/PiporaExtensionPoint.h"
#include "platform/ipc/PiporaObject.h"
#include "platform/ipc/PiporaRefusalLog.h"
#include "platform/ipc/Transaction.h"
#include "tests/ProcessSupport.h"
#include "tests/platform/PiporaTestSupport.h"

namespace {

constexpr const char* kService = "com.corvane.test.registry";

// Serves EchoProtocol in this process; entitlement lookups name this test program.
class PiporaRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = KEPiporaListener::initWithMachServiceName(kService);
    listener_->setDelegate(std::make_shared<EchoListenerDelegate>());
    ASSERT_TRUE(listener_->resume(nullptr));
  }
  void TearDown() override { listener_->invalidate(); }

  // What the server sees of this process's entitlement, over a fresh connection.
  PlistValue entitlementSeenByServer(const std::string& name) {
    auto c = KEPiporaConnection::initWithServiceName(kService);
    EXPECT_TRUE(c);
    if (!c) return {};
    c->setRemoteObjectInterface(EchoProtocol::table().interface());
    c->resume();
    PlistValue seen;
    auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([](TNErrorRef e) { ADD_FAILURE() << e->description(); });
    PiporaCall<&EchoProtocol::entitlement>(*proxy, PiporaValue(name), [&](PiporaValue v, TNErrorRef) { seen = v.plist(); });
    c->invalidate();
    return seen;
  }

  ScopedDeviceRoot root_;
  std::shared_ptr<KEPiporaListener> listener_;
};

// A registry file counts only when neither it nor its directory can be written
// by anyone but its owner, and it is a plain file.
TEST_F(PiporaRegistryTest, OnlyTrustedRegistryFilesGrant) {
  const std::string dir = PiporaEntitlementRegistryDirectory();
  const PlistDictionary grant{{"com.corvane.test.allowed", PlistValue(true)}};
  RegisterEntitlements(SelfExecutablePath(), grant);
  EXPECT_EQ(entitlementSeenByServer("com.corvane.test.allowed"), PlistValue(true));
  EXPECT_TRUE(entitlementSeenByServer("com.corvane.test.other").isNull());

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  const std::string file = dir + "/test.plist";
  const Case cases[] = {
      {"group-writable file", [&] { chmod(file.c_str(), 0664); }, [&] { chmod(file.c_str(), 0644); }},
      {"world-writable file", [&] { chmod(file.c_str(), 0646); }, [&] { chmod(file.c_str(), 0644); }},
      {"world-writable directory", [&] { chmod(dir.c_str(), 0777); }, [&] { chmod(dir.c_str(), 0755); }},
      {"file is a link",
       [&] {
         rename(file.c_str(), (root_.path() + "/elsewhere.plist").c_str());
         symlink((root_.path() + "/elsewhere.plist").c_str(), file.c_str());
       },
       [&] {
         unlink(file.c_str());
         rename((root_.path() + "/elsewhere.plist").c_str(), file.c_str());
       }},
  };
  for (const Case& c : cases) {
    c.spoil();
    EXPECT_TRUE(entitlementSeenByServer("com.corvane.test.allowed").isNull()) << c.name;
    c.mend();
    EXPECT_EQ(entitlementSeenByServer("com.corvane.test.allowed"), PlistValue(true)) << c.name;
  }
}

// An entry gives its entitlements only to the users it names, by number or
// by name; an entry naming no one (or only others), and an entry in the form
// that named no users at all, give nothing.
TEST_F(PiporaRegistryTest, EntriesGrantOnlyTheirUsers) {
  const PlistDictionary grant{{"com.corvane.test.allowed", PlistValue(true)}};
  struct passwd* me = getpwuid(geteuid());
  ASSERT_TRUE(me);
  struct Case {
    const char* name;
    PlistValue entry;
    bool granted;
  };
  auto withUsers = [&](PlistArray users) {
    return PlistValue(PlistDictionary{{kPiporaRegistryUsersKey, PlistValue(std::move(users))},
                                      {kPiporaRegistryEntitlementsKey, PlistValue(grant)}});
  };
  const Case cases[] = {
      {"this user by number", withUsers({PlistValue(static_cast<unsigned long long>(geteuid()))}), true},
      {"this user by name among others", withUsers({PlistValue(4242), PlistValue(me->pw_name)}), true},
      {"another user only", withUsers({PlistValue(static_cast<unsigned long long>(geteuid() + 1))}), false},
      {"no users", withUsers({}), false},
      {"an unknown user name", withUsers({PlistValue("no-such-user-here")}), false},
      {"entitlements without users", PlistValue(grant), false},
  };
  for (const Case& c : cases) {
    WriteRegistryFile(PiporaEntitlementRegistryDirectory(), "test.plist",
                      PlistValue(PlistDictionary{{SelfExecutablePath(), c.entry}}));
    EXPECT_EQ(entitlementSeenByServer("com.corvane.test.allowed"), c.granted ? PlistValue(true) : PlistValue())
        << c.name;
  }
}

// Each request is judged by the program that wrote it: a second request of the
// registered program is granted, but not a request its process sends after it
// ran another program, nor one that another process sends on a socket it was
// passed, whether the program that connected holds the entitlement or not.
TEST_F(PiporaRegistryTest, EachRequestIsJudgedByTheProgramThatWroteIt) {
  const std::string registered = InstallProgramCopy(kPiporaPeerTool, "registered-peer");
  RegisterEntitlements(registered, {{"com.corvane.test.allowed", PlistValue(true)}});
  const std::vector<std::string> ask = {"entitlement:reply:", "com.corvane.test.allowed"};
  // program --service kService then the words given, each list of asks spliced in.
  auto command = [&](const std::string& program, std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> argv = {program, "--service", kService};
    for (auto& part : parts) argv.insert(argv.end(), part.begin(), part.end());
    return argv;
  };
  const std::string& other = kPiporaPeerTool;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool firstGranted;  // for a run that asks once before the request judged ("FIRST", then "SECOND")
    bool granted;
  };
  const Case cases[] = {
      {"the registered program asks twice", command(registered, {{"call", "--repeat", "2"}, ask}), false, true},
      {"it runs another program between two requests",
       command(registered, {{"ask-then-exec"}, ask, {"--", other, "call-on", "3"}, ask}), true, false},
      {"it passes its socket to another program",
       command(registered, {{"pass-on", "--", other, "call-received", "3"}, ask}), false, false},
      {"a program that holds nothing passes its socket to the registered one",
       command(other, {{"pass-on", "--", registered, "call-received", "3"}, ask}), false, false},
  };
  for (const Case& c : cases) {
    ChildProcess peer(c.argv[0], c.argv, {"TAVRIN_DEVICE_ROOT=" + root_.path()});
    std::string text = peer.allOutput();
    if (c.firstGranted) {
      size_t second = text.find("SECOND\n");
      ASSERT_NE(second, std::string::npos) << c.name << ": " << text;
      PeerOutcome first = ParsePeerOutput(text.substr(0, second));
      ASSERT_TRUE(first.reply) << c.name << ": " << text;
      EXPECT_EQ(first.reply->find("Result") ? *first.reply->find("Result") : PlistValue(), PlistValue(true))
          << c.name << ": the first request was not granted";
      text = text.substr(second);
    }
    PeerOutcome judged = ParsePeerOutput(text);
    ASSERT_TRUE(judged.reply) << c.name << ": " << text;
    const PlistValue* result = judged.reply->find("Result");
    EXPECT_EQ(result && *result == PlistValue(true), c.granted) << c.name << ": " << text;
  }
}

// A file owned by another user is not believed (needs root to make one).
TEST_F(PiporaRegistryTest, RegistryFileOfAnotherUserIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  RegisterEntitlements(SelfExecutablePath(), {{"com.corvane.test.allowed", PlistValue(true)}});
  ASSERT_EQ(chown((PiporaEntitlementRegistryDirectory() + "/test.plist").c_str(), 4242, 4242), 0);
  EXPECT_TRUE(entitlementSeenByServer("com.corvane.test.allowed").isNull());
}

// A listener takes a socket handed over through LISTEN_FDS instead of binding
// its own: here it could not bind, since this test holds the service's lock.
TEST(PiporaActivationTest, ListenerTakesAnInheritedSocket) {
  ScopedDeviceRoot root;
  const std::string name = "com.corvane.test.activated";
  std::string dir = PiporaRuntimeDirectory();
  std::filesystem::create_directories(dir);
  int lock = open((dir + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/" + name;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(s, 16), 0);

  std::string server = std::string(TN_BINARY_DIR) + "/tools/tavrin-test-server";
  ChildProcess p("/bin/sh",
                 {"sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=" + name + " exec " + server +
                                  " --service " + name},
                 {"TAVRIN_DEVICE_ROOT=" + root.path()}, s);
  close(s);
  ASSERT_TRUE(p.waitForLine("READY"));
  TNErrorRef error;
  auto c = KEPiporaConnection::initWithServiceName(name, &error);
  ASSERT_TRUE(c) << error->description();
  c->resume();
  // Any answer will do: it comes from the server behind the handed-over socket.
  PiporaSelector probe;
  probe.name = "checkCapabilities:withOptions:completion:";
  probe.arguments = {PiporaKind::Object, PiporaKind::Object};
  probe.hasReply = true;
  probe.replyArguments = {PiporaKind::Object, PiporaKind::Error};
  bool answered = false;
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([](TNErrorRef e) { ADD_FAILURE() << e->description(); });
  proxy->invoke(probe, {PiporaValue(), PiporaValue()}, [&](PiporaArguments r) { answered = r.size() == 2; });
  EXPECT_TRUE(answered);
  close(lock);
}

// A user's first refusal of an interval is logged as it comes, the rest only
// counted, and each user's count told in one line once the interval ended; a
// new interval starts afresh.
TEST(PiporaRefusalLogTest, OneLinePerUserAndIntervalThenASummary) {
  ScopedLogCapture capture;
  auto now = std::chrono::steady_clock::now();
  auto log = PiporaRefusalLog::create("test", "connection attempts", std::chrono::seconds(60));
  log->setClockForTesting([&] { return now; });
  for (int i = 0; i < 3000; ++i) log->refuse(7, "refused " + std::to_string(i));
  log->refuse(8, "refused the other");
  log->flushEnded();
  EXPECT_THAT(capture.messages(), ::testing::ElementsAre("refused 0", "refused the other"));
  now += std::chrono::seconds(61);
  log->flushEnded();
  EXPECT_THAT(capture.messages(), ::testing::ElementsAre("refused 0", "refused the other",
                                                         "Refused 2999 more connection attempts from uid 7 in the "
                                                         "last 60 seconds"));
  log->refuse(7, "refused again");
  EXPECT_EQ(capture.messages().back(), "refused again");
}

// Transactions nest; SIGTERM waits until the last one ends, then the process
// exits with status 0.
TEST(PiporaTransactionTest, TerminationWaitsForTransactions) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from threads";
#endif
  long before = KEPiporaTransaction::openTransactionCount();
  KEPiporaTransaction::beginTransaction();
  {
    PiporaTransactionScope inner;
    EXPECT_EQ(KEPiporaTransaction::openTransactionCount(), before + 2);
  }
  KEPiporaTransaction::endTransaction();
  EXPECT_EQ(KEPiporaTransaction::openTransactionCount(), before);

  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KEPiporaTransaction::deferTerminationWhileTransactionsOpen();
    KEPiporaTransaction::beginTransaction();
    KEPiporaTransaction::beginTransaction();
    char b;
    (void)!write(fromChild[1], "r", 1);
    if (read(toChild[0], &b, 1) != 1) _exit(7);
    KEPiporaTransaction::endTransaction();
    (void)!write(fromChild[1], "a", 1);  // still alive with one transaction open
    if (read(toChild[0], &b, 1) != 1) _exit(7);
    KEPiporaTransaction::endTransaction();
    for (;;) pause();
  }
  close(toChild[0]);
  close(fromChild[1]);
  char b = 0;
  ASSERT_EQ(read(fromChild[0], &b, 1), 1);
  ASSERT_EQ(kill(child, SIGTERM), 0);
  ASSERT_EQ(write(toChild[1], "1", 1), 1);
  ASSERT_EQ(read(fromChild[0], &b, 1), 1);
  EXPECT_EQ(b, 'a');
  ASSERT_EQ(write(toChild[1], "2", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A posted event reaches the subscribed handler on its queue, with its name and
// values; the posting tool does the same from another process.
TEST(PiporaEventTest, PostedEventsReachTheHandler) {
  ScopedDeviceRoot root;
  const std::string stream = "com.corvane.cryerd.matching";
  auto queue = WorkQueue::createSerial("events");
  std::mutex m;
  std::condition_variable cv;
  std::vector<PlistDictionary> events;
  ASSERT_TRUE(PiporaSetEventStreamHandler(stream, queue, [&](const PlistDictionary& e) {
    EXPECT_TRUE(queue->isCurrent());
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
    cv.notify_all();
  }, nullptr));
  ASSERT_TRUE(PiporaPostEvent(stream, "in.process", {{"K", "V"}}, nullptr));
  ChildProcess tool(std::string(TN_BINARY_DIR) + "/tools/pipora-post-event",
                    {"pipora-post-event", stream, "com.corvane.mobile.disk_image_mounted",
                     "DiskImageMountPath=/Developer"},
                    {"TAVRIN_DEVICE_ROOT=" + root.path()});
  EXPECT_EQ(tool.exitStatus(), 0);
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return events.size() == 2; });
  }
  EXPECT_EQ(*events[0].string(kPiporaEventKeyName), "in.process");
  EXPECT_EQ(*events[1].string(kPiporaEventKeyName), "com.corvane.mobile.disk_image_mounted");
  EXPECT_EQ(*events[1].dictionary(kPiporaEventKeyUserInfo)->string("DiskImageMountPath"), "/Developer");
  PiporaRemoveEventStreamHandler(stream);
  // With nobody subscribed, posting still succeeds.
  EXPECT_TRUE(PiporaPostEvent(stream, "unheard", {}, nullptr));
  EXPECT_TRUE(PiporaPostEvent("com.corvane.never.subscribed", "unheard", {}, nullptr));
  EXPECT_FALSE(PiporaPostEvent("../escape", "x", {}, nullptr));
}

// Every property-list value has a layer form and comes back equal.
TEST(PiporaObjectTest, ConversionRoundTrips) {
  const std::vector<PlistValue> cases = {
      PlistValue(true), PlistValue(-5), PlistValue(UINT64_MAX), PlistValue(INT64_MIN), PlistValue(2.5),
      PlistValue("text"), PlistValue(PlistData{0, 255}), PlistValue(PlistDate{86400.0}),
      PlistValue(PlistArray{PlistValue(1), PlistValue("x")}),
      PlistValue(PlistDictionary{{"a", PlistValue(PlistDictionary{{"b", PlistValue(PlistArray{})}})}}),
  };
  for (const PlistValue& v : cases) {
    PiporaObjectRef o = PiporaObjectFromPlist(v);
    ASSERT_TRUE(o) << v.description();
    EXPECT_EQ(PlistFromPiporaObject(o), v) << v.description();
  }
  EXPECT_EQ(PiporaObjectFromPlist(PlistValue()), nullptr);
  EXPECT_TRUE(PlistFromPiporaObject(nullptr).isNull());
  EXPECT_EQ(PiporaObjectFromPlist(PlistValue(UINT64_MAX))->type(), PiporaObjectType::UInt64);
  EXPECT_EQ(PiporaObjectFromPlist(PlistValue(7))->type(), PiporaObjectType::Int64);
  EXPECT_EQ(PiporaObjectFromPlist(PlistValue(PlistDate{0}))->dateNanoseconds(), 978307200LL * 1000000000LL);
}

// Known points give their definition, a non-dictionary one as it is;
// unknown, malformed or escaping identifiers give nothing.
TEST(PiporaExtensionPointTest, DefinitionsByIdentifier) {
  ScopedDeviceRoot root;
  const std::string dir = PiporaExtensionPointDirectory();
  WriteRegistryFile(dir, "com.corvane.glimmet.plist",
                    PlistValue(PlistDictionary{{"KEExtensionAttributes", PlistValue(PlistDictionary{{"X", "1"}})}}));
  WriteRegistryFile(dir, "com.corvane.broken.plist", PlistValue(PlistArray{"not", "a", "dictionary"}));
  WriteRegistryFile(root.path(), "secret.plist", PlistValue(PlistDictionary{{"Secret", "1"}}));
  PiporaObjectRef glimmet = pipora_copy_extension_sdk_entry("com.corvane.glimmet");
  ASSERT_TRUE(glimmet);
  EXPECT_EQ(PlistFromPiporaObject(glimmet).dictionary()->dictionary("KEExtensionAttributes")->string("X")[0], "1");
  PiporaObjectRef broken = pipora_copy_extension_sdk_entry("com.corvane.broken");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->type(), PiporaObjectType::Array);
  for (const char* bad : {"com.corvane.unknown", "", "../../../secret", "a/b", ".hidden"})
    EXPECT_EQ(pipora_copy_extension_sdk_entry(bad), nullptr) << bad;
  EXPECT_EQ(pipora_copy_extension_sdk_entry(nullptr), nullptr);
}

}  // namespace
