// The daemon's helper client against an in-process stand-in of the helper:
// one call per object over its own connection, replies passed on as the
// wrappers promise, layer failures logged once; with a time limit, the same
// answers in time and a clear error from a helper that never answers.
#include "library/helperclient/TNHelperServiceClient.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/ipc/PiporaListener.h"
#include "platform/ipc/PiporaService.h"
#include "tests/TestSupport.h"
#include "tests/library/helperclient/HelperStandIn.h"
#include "tests/platform/PiporaTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Both kinds of client: a plain one and one with a time limit that a helper
// answering at once never reaches.
struct ClientKind {
  const char* name;
  std::function<std::shared_ptr<TNHelperServiceClient>()> make;
};
const ClientKind kClientKinds[] = {
    {"plain", [] { return TNHelperServiceClient::init(); }},
    {"time-limited", [] { return TNHelperServiceClient::initWithTimeLimit(std::chrono::minutes(10), nullptr); }},
};

// Answers every operation with what the test put in.
class FakeHelper : public TavrinHelperServiceProtocol {
 public:
  URL stagedURL;
  PlistValue snapshot;
  TNErrorRef error;
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastClientUID{0};

  void migrateMobileContentWithCompletion(TNHelperErrorReply c) override { ++calls, c(error); }
  void migrateSystemAppDataWithCompletion(TNHelperErrorReply c) override { ++calls, c(error); }
  void wipeStagingRootWithCompletion(TNHelperErrorReply c) override { ++calls, c(error); }
  void stageItemAtURL(const URL&, const PlistValue& uid, TNHelperURLReply c) override {
    ++calls;
    lastClientUID = static_cast<uint32_t>(uid.int64Value(-1));
    c(stagedURL, error);
  }
  void makeSymlinkFromAppDataContainerToBundleForIdentifier(const PlistValue&, TNHelperErrorReply c) override {
    ++calls, c(error);
  }
  void createSafeHarborWithIdentifier(const PlistValue&, int32_t, const URL&, TNHelperErrorReply c) override {
    ++calls, c(error);
  }
  void createAppSnapshotWithBundleID(const PlistValue&, const URL&, bool, bool, TNHelperDictionaryReply c) override {
    ++calls, c(snapshot, error);
  }
  // Answers each identifier with linkErrors[identifier] (success when absent),
  // or a whole-request error, or a results array one item too short.
  std::map<std::string, TNErrorRef> linkErrors;
  bool shortAnswer = false;
  std::vector<size_t> batchSizes;
  void makeSymlinksFromAppDataContainersToBundlesForIdentifiers(const PlistValue& identifiers,
                                                                TNHelperItemsReply c) override {
    ++calls;
    PlistArray results;
    const PlistArray* items = identifiers.array();
    batchSizes.push_back(items ? items->size() : 0);
    for (const PlistValue& item : items ? *items : PlistArray()) {
      auto it = item.string() ? linkErrors.find(*item.string()) : linkErrors.end();
      results.emplace_back(it != linkErrors.end() ? PlistValue(it->second->toPlist()) : PlistValue(PlistDictionary()));
    }
    if (shortAnswer && !results.empty()) results.pop_back();
    c(error ? PlistValue() : PlistValue(std::move(results)), error);
  }
};

class FakeHelperDelegate : public KEPiporaListenerDelegate {
 public:
  explicit FakeHelperDelegate(std::shared_ptr<FakeHelper> helper) : helper_(std::move(helper)) {}
  std::atomic<bool> refuse{false};
  std::atomic<int> accepted{0};
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    if (refuse) return false;
    ++accepted;
    c->setExportedInterface(TavrinHelperServiceProtocol::table().interface());
    c->setExportedObject(
        std::make_shared<PiporaTableExport<TavrinHelperServiceProtocol>>(TavrinHelperServiceProtocol::table(), helper_));
    c->resume();
    return true;
  }

 private:
  std::shared_ptr<FakeHelper> helper_;
};

class TNHelperServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate_ = std::make_shared<FakeHelperDelegate>(helper_);
    listener_ = KEPiporaListener::initWithMachServiceName(kTavrinHelperServiceName);
    listener_->setDelegate(delegate_);
    TNErrorRef error;
    ASSERT_TRUE(listener_->resume(&error)) << error->description();
  }
  void TearDown() override { listener_->invalidate(); }

  static TNErrorRef someError(int64_t code) { return TNError::make("TNInstallerErrorDomain", code); }

  ScopedDeviceRoot root_;
  std::shared_ptr<FakeHelper> helper_ = std::make_shared<FakeHelper>();
  std::shared_ptr<FakeHelperDelegate> delegate_;
  std::shared_ptr<KEPiporaListener> listener_;
};

// Each boolean wrapper is YES on a nil reply error, NO with the reply's error
// otherwise, and leaves its object without a connection.
TEST_F(TNHelperServiceClientTest, BooleanWrappersPassTheReplyErrorOn) {
  using Call = std::function<bool(TNHelperServiceClient&, TNErrorRef*)>;
  const std::vector<Call> calls = {
      [](TNHelperServiceClient& c, TNErrorRef* e) { return c.migrateMobileContentWithError(e); },
      [](TNHelperServiceClient& c, TNErrorRef* e) { return c.migrateSystemAppDataWithError(e); },
      [](TNHelperServiceClient& c, TNErrorRef* e) { return c.wipeStagingRootWithError(e); },
      [](TNHelperServiceClient& c, TNErrorRef* e) {
        return c.makeSymlinkFromAppDataContainerToBundleForIdentifier("com.example.app", e);
      },
      [](TNHelperServiceClient& c, TNErrorRef* e) {
        return c.createSafeHarborWithIdentifier("com.example.app", 2, URL::fileURL("/tmp/harbor", true), e);
      },
  };
  for (const ClientKind& kind : kClientKinds) {
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(i));
      helper_->error = nullptr;
      auto client = kind.make();
      ASSERT_TRUE(client);
      TNErrorRef error;
      EXPECT_TRUE(calls[i](*client, &error));
      EXPECT_FALSE(error);
      EXPECT_FALSE(client->piporaConnection());

      helper_->error = someError(static_cast<int64_t>(100 + i));
      client = kind.make();
      ASSERT_TRUE(client);
      EXPECT_FALSE(calls[i](*client, &error));
      EXPECT_THAT(error, HasCode(100 + i));
      EXPECT_FALSE(client->piporaConnection());
    }
  }
}

// A staged URL that comes with an error is no staged URL; the client's uid crosses.
TEST_F(TNHelperServiceClientTest, StagedURLWithAnErrorGivesOnlyTheError) {
  for (const ClientKind& kind : kClientKinds) {
    SCOPED_TRACE(kind.name);
    helper_->stagedURL = URL::fileURL("/staging/temp.abcdef/app.zip");
    helper_->error = someError(107);
    TNErrorRef error;
    EXPECT_TRUE(kind.make()->stageItemAtURL(URL::fileURL("/tmp/app.zip"), 4000000000u, &error).empty());
    EXPECT_THAT(error, HasCode(107));
    EXPECT_EQ(helper_->lastClientUID.load(), 4000000000u);

    helper_->error = nullptr;
    error = nullptr;
    EXPECT_EQ(kind.make()->stageItemAtURL(URL::fileURL("/tmp/app.zip"), 501, &error), helper_->stagedURL);
    EXPECT_FALSE(error);
  }
}

// A snapshot dictionary that comes with an error is no dictionary.
TEST_F(TNHelperServiceClientTest, SnapshotWithAnErrorGivesOnlyTheError) {
  for (const ClientKind& kind : kClientKinds) {
    SCOPED_TRACE(kind.name);
    helper_->snapshot = PlistValue(PlistDictionary{{"DiskUsageBytes", 10}});
    helper_->error = someError(4);
    TNErrorRef error;
    EXPECT_FALSE(kind.make()->createAppSnapshotWithBundleID("com.example.app", URL::fileURL("/tmp/s", true), false,
                                                            false, &error));
    EXPECT_THAT(error, HasCode(4));

    helper_->error = nullptr;
    error = nullptr;
    auto result =
        kind.make()->createAppSnapshotWithBundleID("com.example.app", URL::fileURL("/tmp/s", true), true, true, &error);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->find("DiskUsageBytes"));
    EXPECT_EQ(result->find("DiskUsageBytes")->int64Value(), 10);
  }
}

// Many compatibility links: one connection, split into requests of at most
// kIdentifiersPerRequest; each identifier gets its own answer in order; a
// request refused as a whole, or answered with a wrong number of results,
// gives no answers and the error.
TEST_F(TNHelperServiceClientTest, ManyLinksShareOneConnectionAndKeepEachAnswer) {
  const size_t perRequest = TNHelperServiceClient::kIdentifiersPerRequest;
  std::vector<std::string> identifiers;
  for (size_t i = 0; i < perRequest + 3; ++i) identifiers.push_back("com.example.app" + std::to_string(i));
  helper_->linkErrors = {{"com.example.app1", someError(26)}, {identifiers.back(), someError(108)}};
  for (const ClientKind& kind : kClientKinds) {
    SCOPED_TRACE(kind.name);
    helper_->batchSizes.clear();
    const int acceptedBefore = delegate_->accepted.load();
    auto client = kind.make();
    ASSERT_TRUE(client);
    TNErrorRef error;
    std::optional<std::vector<TNErrorRef>> answers =
        client->makeSymlinksFromAppDataContainersToBundlesForIdentifiers(identifiers, &error);
    ASSERT_TRUE(answers) << (error ? error->description() : "");
    ASSERT_EQ(answers->size(), identifiers.size());
    for (size_t i = 0; i < identifiers.size(); ++i) {
      auto expected = helper_->linkErrors.find(identifiers[i]);
      if (expected == helper_->linkErrors.end())
        EXPECT_FALSE((*answers)[i]) << identifiers[i];
      else
        EXPECT_THAT((*answers)[i], HasCode(expected->second->code())) << identifiers[i];
    }
    EXPECT_EQ(helper_->batchSizes, (std::vector<size_t>{perRequest, 3}));
    EXPECT_EQ(delegate_->accepted.load() - acceptedBefore, 1);
    EXPECT_FALSE(client->piporaConnection());
  }

  const std::vector<std::string> few = {"com.example.a", "com.example.b"};
  struct Refusal {
    const char* name;
    bool shortAnswer;
    TNErrorRef error;
  };
  for (const Refusal& refusal : {Refusal{"refused", false, someError(25)}, Refusal{"short", true, nullptr}}) {
    SCOPED_TRACE(refusal.name);
    helper_->shortAnswer = refusal.shortAnswer;
    helper_->error = refusal.error;
    auto client = TNHelperServiceClient::init();
    ASSERT_TRUE(client);
    TNErrorRef error;
    EXPECT_FALSE(client->makeSymlinksFromAppDataContainersToBundlesForIdentifiers(few, &error));
    ASSERT_TRUE(error);
    if (refusal.error) {
      EXPECT_THAT(error, HasCode(25));
    }
    EXPECT_FALSE(client->piporaConnection());
  }
}

// A refused connection: NO with the layer's error, logged once.
TEST_F(TNHelperServiceClientTest, RefusedConnectionGivesTheLayersErrorLoggedOnce) {
  delegate_->refuse = true;
  for (const ClientKind& kind : kClientKinds) {
    SCOPED_TRACE(kind.name);
    ScopedLogCapture log;
    auto client = kind.make();
    ASSERT_TRUE(client);
    TNErrorRef error;
    EXPECT_FALSE(client->wipeStagingRootWithError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kGeneralErrorDomain);
    int lines = 0;
    for (const auto& line : log.lines()) lines += line.message == "Failed to setup remote proxy";
    EXPECT_EQ(lines, 1);
    EXPECT_FALSE(client->piporaConnection());
  }
  EXPECT_EQ(helper_->calls.load(), 0);
}

// A client serves one call: the second sends nothing and fails without an error.
TEST_F(TNHelperServiceClientTest, SecondCallThroughOneClientSendsNothing) {
  auto client = TNHelperServiceClient::init();
  ASSERT_TRUE(client);
  TNErrorRef error;
  EXPECT_TRUE(client->wipeStagingRootWithError(&error));
  EXPECT_FALSE(client->wipeStagingRootWithError(&error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(client->stageItemAtURL(URL::fileURL("/tmp/x"), 0, &error).empty());
  EXPECT_FALSE(error);
  EXPECT_EQ(helper_->calls.load(), 1);
}

// With nothing serving and nothing registered there is no client at all.
TEST(TNHelperServiceClientNoServiceTest, NoServiceGivesNoClient) {
  ScopedDeviceRoot root;
  EXPECT_FALSE(TNHelperServiceClient::init());
  TNErrorRef error;
  EXPECT_FALSE(TNHelperServiceClient::initWithTimeLimit(std::chrono::minutes(10), &error));
  EXPECT_FALSE(error);
}

// A helper that takes the call and never answers: past the time limit the
// call fails with ETIMEDOUT naming the operation and the limit, and the
// client lets the connection go; the answer that comes later reaches no one.
TEST(TNHelperServiceClientTimeLimitTest, HelperThatNeverAnswersTimesOut) {
  ScopedDeviceRoot root;
  auto helper = std::make_shared<HelperStandIn>();
  helper->neverAnswer = true;
  auto listener = ServeHelperStandIn(helper);
  ASSERT_TRUE(listener);
  using Call = bool (TNHelperServiceClient::*)(TNErrorRef*);
  const struct {
    Call call;
    const char* operation;
  } cases[] = {
      {&TNHelperServiceClient::migrateMobileContentWithError, "migrateMobileContentWithError:"},
      {&TNHelperServiceClient::migrateSystemAppDataWithError, "migrateSystemAppDataWithError:"},
      {&TNHelperServiceClient::wipeStagingRootWithError, "wipeStagingRootWithError:"},
  };
  size_t held = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    TNErrorRef error;
    // Long enough for the connection to an in-process listener.
    auto client = TNHelperServiceClient::initWithTimeLimit(250ms, &error);
    ASSERT_TRUE(client) << (error ? error->description() : "");
    EXPECT_FALSE(((*client).*c.call)(&error));
    EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ETIMEDOUT));
    ASSERT_TRUE(error && error->localizedDescription());
    EXPECT_THAT(*error->localizedDescription(), ::testing::HasSubstr(c.operation));
    EXPECT_THAT(*error->localizedDescription(), ::testing::HasSubstr("within 250 ms"));
    EXPECT_FALSE(client->piporaConnection());
    // The call was sent before the client stopped waiting.
    ASSERT_TRUE(helper->waitForHeld(++held));
  }
  helper->answerHeld();
  EXPECT_EQ(helper->wipeCalls.load(), 1);
  listener->invalidate();
}

// A helper that is started on demand and never gets to listening: the
// connection itself is given up at the limit, with an error that says so.
TEST(TNHelperServiceClientTimeLimitTest, HelperThatNeverListensTimesOut) {
  ScopedDeviceRoot root;
  // The started program says who it is through a pipe, then waits for good.
  std::string pipe = root("/started");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  WriteRegistryFile(PiporaServiceRegistryDirectory(), std::string(kTavrinHelperServiceName) + ".plist",
                    PlistValue(PlistDictionary{
                        {"Program", "/bin/sh"},
                        {"ProgramArguments", PlistArray{"sh", "-c", "echo $$ > '" + pipe + "'; exec sleep 600"}}}));
  TNErrorRef error;
  EXPECT_FALSE(TNHelperServiceClient::initWithTimeLimit(20ms, &error));
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ETIMEDOUT));
  ASSERT_TRUE(error && error->localizedDescription());
  EXPECT_THAT(*error->localizedDescription(), ::testing::HasSubstr("the connection within 20 ms"));
  // End the program this test started (by its id), which ends the attempt.
  std::ifstream in(pipe);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, SIGKILL), 0);
}

}  // namespace
