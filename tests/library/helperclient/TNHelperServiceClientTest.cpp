// The daemon's helper client against an in-process stand-in of the helper:
// one call per object over its own connection, replies passed on as the
// wrappers promise, layer failures logged once.
#include "library/helperclient/TNHelperServiceClient.h"

#include <unistd.h>

#include "platform/ipc/PiporaListener.h"
#include "tests/TestSupport.h"

namespace {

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
};

class FakeHelperDelegate : public KEPiporaListenerDelegate {
 public:
  explicit FakeHelperDelegate(std::shared_ptr<FakeHelper> helper) : helper_(std::move(helper)) {}
  std::atomic<bool> refuse{false};
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    if (refuse) return false;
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
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    helper_->error = nullptr;
    auto client = TNHelperServiceClient::init();
    ASSERT_TRUE(client);
    TNErrorRef error;
    EXPECT_TRUE(calls[i](*client, &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(client->piporaConnection());

    helper_->error = someError(static_cast<int64_t>(100 + i));
    client = TNHelperServiceClient::init();
    ASSERT_TRUE(client);
    EXPECT_FALSE(calls[i](*client, &error));
    EXPECT_THAT(error, HasCode(100 + i));
    EXPECT_FALSE(client->piporaConnection());
  }
}

// A staged URL that comes with an error is no staged URL; the client's uid crosses.
TEST_F(TNHelperServiceClientTest, StagedURLWithAnErrorGivesOnlyTheError) {
  helper_->stagedURL = URL::fileURL("/staging/temp.abcdef/app.zip");
  helper_->error = someError(107);
  TNErrorRef error;
  EXPECT_TRUE(TNHelperServiceClient::init()->stageItemAtURL(URL::fileURL("/tmp/app.zip"), 4000000000u, &error).empty());
  EXPECT_THAT(error, HasCode(107));
  EXPECT_EQ(helper_->lastClientUID.load(), 4000000000u);

  helper_->error = nullptr;
  error = nullptr;
  EXPECT_EQ(TNHelperServiceClient::init()->stageItemAtURL(URL::fileURL("/tmp/app.zip"), 501, &error),
            helper_->stagedURL);
  EXPECT_FALSE(error);
}

// A snapshot dictionary that comes with an error is no dictionary.
TEST_F(TNHelperServiceClientTest, SnapshotWithAnErrorGivesOnlyTheError) {
  helper_->snapshot = PlistValue(PlistDictionary{{"DiskUsageBytes", 10}});
  helper_->error = someError(4);
  TNErrorRef error;
  EXPECT_FALSE(TNHelperServiceClient::init()->createAppSnapshotWithBundleID("com.example.app", URL::fileURL("/tmp/s", true),
                                                                            false, false, &error));
  EXPECT_THAT(error, HasCode(4));

  helper_->error = nullptr;
  error = nullptr;
  auto result = TNHelperServiceClient::init()->createAppSnapshotWithBundleID("com.example.app",
                                                                              URL::fileURL("/tmp/s", true), true, true,
                                                                              &error);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->find("DiskUsageBytes"));
  EXPECT_EQ(result->find("DiskUsageBytes")->int64Value(), 10);
}

// A refused connection: NO with the layer's error, logged once.
TEST_F(TNHelperServiceClientTest, RefusedConnectionGivesTheLayersErrorLoggedOnce) {
  delegate_->refuse = true;
  ScopedLogCapture log;
  auto client = TNHelperServiceClient::init();
  ASSERT_TRUE(client);
  TNErrorRef error;
  EXPECT_FALSE(client->wipeStagingRootWithError(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kGeneralErrorDomain);
  int lines = 0;
  for (const auto& line : log.lines()) lines += line.message == "Failed to setup remote proxy";
  EXPECT_EQ(lines, 1);
  EXPECT_FALSE(client->piporaConnection());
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
}

}  // namespace
