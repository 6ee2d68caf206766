// Shared pieces of the installer tests: a client connection whose progress
// reports a test can read, an installer over a per-install directory made by
// hand (as the helper makes it), and small tree helpers.
#pragma once

#include <sys/socket.h>
#include <sys/xattr.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "daemon/install/TNInstaller.h"
#include "daemon/service/TNClientConnection.h"
#include "library/base/TNErrors.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/dataprotection/DataProtection.h"
#include "platform/vitrel/Vitrel.h"
#include "tests/BundleTestSupport.h"
#include "tests/FileTestSupport.h"

namespace installtest {

// The client's side: records the statuses and percents of reportProgress:.
class ProgressRecorder : public TavrinDelegateProtocol {
 public:
  void reportProgress(const PiporaValue& progress) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const PlistDictionary* d = progress.dictionary();
    const PlistValue* status = d ? d->find("Status") : nullptr;
    const PlistValue* percent = d ? d->find(kTNCallbackPercentCompleteKey) : nullptr;
    reports_.emplace_back(status && status->string() ? *status->string() : "", percent ? percent->uint64Value() : 999);
    cv_.notify_all();
  }
  void enumerateAppDictionary(const PiporaValue&, TNErrorRef) override {}
  void delegateMessageDeliveryComplete() override {}
  // Waits until n reports have arrived.
  std::vector<std::pair<std::string, uint64_t>> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return reports_.size() >= n; });
    return reports_;
  }
  // Waits until a report with the status has arrived; every report so far.
  std::vector<std::pair<std::string, uint64_t>> waitForStatus(const std::string& status) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] {
      return std::any_of(reports_.begin(), reports_.end(), [&](const auto& report) { return report.first == status; });
    });
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, uint64_t>> reports_;
};

// A TNClientConnection serving one end of a socket pair, its client at the other.
struct ClientPair {
  std::shared_ptr<KEPiporaConnection> server, client;
  std::shared_ptr<TNClientConnection> connection = std::make_shared<TNClientConnection>();
  std::shared_ptr<ProgressRecorder> recorder = std::make_shared<ProgressRecorder>();
  ClientPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server = KEPiporaConnection::connectionWithSocket(sv[0], kTavrinServiceName);
    client = KEPiporaConnection::connectionWithSocket(sv[1], kTavrinServiceName);
    server->setExportedInterface(TavrinProtocol::table().interface());
    server->setExportedObject(connection);
    server->setRemoteObjectInterface(TavrinDelegateProtocol::table().interface());
    connection->setPiporaConnection(server);
    client->setExportedInterface(TavrinDelegateProtocol::table().interface());
    client->setExportedObject(
        std::make_shared<PiporaTableExport<TavrinDelegateProtocol>>(TavrinDelegateProtocol::table(), recorder));
    server->resume();
    client->resume();
  }
  ~ClientPair() {
    server->invalidate();
    client->invalidate();
  }
};

// A device root with the staging root, and per-install directories made as
// the helper makes them.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    stagingRoot_ = TNGlobalConfiguration::sharedInstance()->stagingRoot().path();
    ASSERT_TRUE(filetest::exists(stagingRoot_));
    VitrelSetModeForTesting(VitrelTestMode::Grant);
  }
  void TearDown() override {
    DataProtectionSetDeviceLockedForTesting(false);
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // A new per-install directory.
  std::string perInstallDirectory() {
    std::string dir = stagingRoot_ + "/temp.XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    return dir;
  }
  // An installer whose staged item is path (as after staging).
  std::shared_ptr<TNInstaller> installerFor(const std::string& path) {
    auto installer = TNInstaller::installerForURL(URL::fileURL(path), PlistDictionary(), pair_.connection);
    return installer;
  }
  // An installer of the staged item at path, inspected and unpacked.
  std::shared_ptr<TNInstaller> extractedInstaller(const std::string& path) {
    auto installer = installerFor(path);
    TNErrorRef error;
    EXPECT_TRUE(installer->_setupPackageStateWithError(&error)) << (error ? error->description() : "");
    EXPECT_TRUE(installer->_extractPackageWithError(&error)) << (error ? error->description() : "");
    return installer;
  }

  ScopedDeviceRoot root_;
  ClientPair pair_;
  std::string stagingRoot_;
};

inline bundle_test::BundleSpec App(const std::string& name, const std::string& identifier) {
  return bundle_test::BundleSpec{name, identifier};
}

// The extended-attribute names of an item, without following a link.
inline std::set<std::string> AttributeNames(const std::string& path) {
  std::set<std::string> names;
  char buffer[4096];
  ssize_t length = llistxattr(path.c_str(), buffer, sizeof buffer);
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(strlen(buffer + at)) + 1) names.insert(buffer + at);
  return names;
}

}  // namespace installtest
