// One synchronous call of the helper's protocol per client object.
#include "library/helperclient/TNHelperServiceClient.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/log/Syslane.h"

// Shared with the call's callbacks: after a call that stopped waiting, the
// layer still runs one of them on the connection's queue (with the error of
// the invalidation), and they must find it there and leave it alone.
struct TNHelperServiceClient::Answer {
  // Guards the fields below. Callbacks write them through take() on the connection's queue, while
  // perform() and the result methods read them on the caller's thread.
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;  // a callback ran, or the caller stopped waiting
  TNErrorRef error;
  URL url;
  std::optional<PlistDictionary> dictionary;

  // Runs fill once, for the first callback; nothing after that.
  template <class F>
  void take(F&& fill) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    // Runs with the mutex held, so fill must not call take() on the same answer: std::mutex is not
    // recursive. Setting done only afterwards, under the same lock, means a waiter that sees it
    // also sees what fill stored.
    fill(*this);
    done = true;
    answered.notify_all();
  }
};

namespace {

// "wipeStagingRootWithError:" from "__50-[TNHelperServiceClient wipeStagingRootWithError:]_block_invoke".
std::string operationName(const std::string& blockName) {
  // In the example above the space is at index 27 and the bracket at 53, so 53 - 27 - 1 = 25
  // characters are taken from index 28. A name without that shape comes back whole, so the timeout
  // message still has something to show.
  size_t start = blockName.find(' ');
  size_t end = blockName.find(']');
  if (start == std::string::npos || end == std::string::npos || end <= start) return blockName;
  return blockName.substr(start + 1, end - start - 1);
}

TNErrorRef timedOutError(const std::string& what, std::chrono::milliseconds limit) {
  return TNError::posix(ETIMEDOUT, TNFormat("%s did not answer %s within %lld ms", kTavrinHelperServiceName,
                                            what.c_str(), static_cast<long long>(limit.count())));
}

// A client over a made connection, set up as every client is.
std::shared_ptr<TNHelperServiceClient> clientWithConnection(std::shared_ptr<KEPiporaConnection> connection) {
  // A connection that could not be made becomes a null client here, for both ways of creating one.
  if (!connection) return nullptr;
  auto client = std::make_shared<TNHelperServiceClient>();
  connection->setRemoteObjectInterface(TavrinHelperServiceProtocol::table().interface());
  // Neither event needs handling here, because a failed call reaches its caller through the
  // proxy's error handler in perform(). Interface and handlers are set before resume().
  connection->setInterruptionHandler([] {});
  connection->setInvalidationHandler([] {});
  connection->resume();
  client->setPiporaConnection(std::move(connection));
  return client;
}

// A connection made on a thread of its own, so that the caller can stop
// waiting for it; made too late, it is closed again by that thread.
struct ConnectionAttempt {
  std::mutex mutex;
  std::condition_variable made;
  // Means the attempt has ended, not that it succeeded: connection may still be null. At most one
  // of done and abandoned becomes true, since each side checks the other's flag under the mutex
  // before setting its own.
  bool done = false;
  bool abandoned = false;
  std::shared_ptr<KEPiporaConnection> connection;
};

}  // namespace

std::shared_ptr<TNHelperServiceClient> TNHelperServiceClient::init() {
  return clientWithConnection(KEPiporaConnection::initWithServiceName(kTavrinHelperServiceName));
}

std::shared_ptr<TNHelperServiceClient> TNHelperServiceClient::initWithTimeLimit(std::chrono::milliseconds timeLimit,
                                                                                TNErrorRef* error) {
  // Fixed before connecting, so connection and call share one budget: with a limit of 5000 ms, a
  // connection that takes 3000 ms leaves 2000 ms for the call. The steady clock keeps changes of
  // the system time out of it.
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  // Owned jointly with the detached thread, which may still use it long after this function has
  // returned.
  auto attempt = std::make_shared<ConnectionAttempt>();
  try {
    // Connecting can start the helper and wait until it listens, which a
    // helper that hangs on its way up never does.
    std::thread([attempt] {
      std::shared_ptr<KEPiporaConnection> connection =
          KEPiporaConnection::initWithServiceName(kTavrinHelperServiceName);
      std::unique_lock<std::mutex> lock(attempt->mutex);
      if (attempt->abandoned) {
        // Released first so that invalidating does not happen under the mutex; nobody else will
        // pick up this connection any more.
        lock.unlock();
        if (connection) connection->invalidate();
        return;
      }
      attempt->connection = std::move(connection);
      attempt->done = true;
      attempt->made.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Reached when the thread could not be started, so nothing is left running.
    TNSetError(error, TNError::posix(e.code().value(), TNFormat("no thread to connect to %s: %s",
                                                                kTavrinHelperServiceName, e.what())));
    return nullptr;
  }
  std::shared_ptr<KEPiporaConnection> connection;
  {
    std::unique_lock<std::mutex> lock(attempt->mutex);
    // The predicate is checked once more at the deadline, so an attempt that is done by then still
    // counts. On a timeout the lock is held until abandoned is set, which leaves the thread no gap
    // in which to store a connection that nobody would close.
    if (!attempt->made.wait_until(lock, deadline, [&] { return attempt->done; })) {
      attempt->abandoned = true;
      TNSetError(error, timedOutError("the connection", timeLimit));
      return nullptr;
    }
    connection = std::move(attempt->connection);
  }
  std::shared_ptr<TNHelperServiceClient> client = clientWithConnection(std::move(connection));
  // The attempt ended in time but without a connection: error stays untouched, unlike after a
  // timeout or a failed thread start.
  if (!client) return nullptr;
  // The deadline bounds the wait in perform(); the limit itself is kept only for the text of the
  // timeout error.
  client->deadline_ = deadline;
  client->timeLimit_ = timeLimit;
  return client;
}

void TNHelperServiceClient::_invalidateObject() {
  if (piporaConnection_) piporaConnection_->invalidate();
  // Dropping the pointer is what limits the object to one call: the next perform() finds no
  // connection and returns nullptr.
  piporaConnection_.reset();
}

std::shared_ptr<TNHelperServiceClient::Answer> TNHelperServiceClient::perform(const char* blockName,
                                                                              const Sender& send) {
  if (!piporaConnection_) return nullptr;
  auto answer = std::make_shared<Answer>();
  std::string name = blockName;
  // Captures the answer and the name by value because the layer may run this after perform() has
  // returned. Logging inside take() keeps the error caused by the invalidation out of the log once
  // an answer is in.
  auto layerError = [answer, name](TNErrorRef error) {
    answer->take([&](Answer& a) {
      TNLog(kSyslaneLevelError, name.c_str(), "Failed to setup remote proxy");
      a.error = std::move(error);
    });
  };
  if (!deadline_) {
    // Returns after the reply or the layer's error.
    send(*piporaConnection_->synchronousRemoteObjectProxyWithErrorHandler(layerError), answer);
  } else {
    // This proxy does not wait for the reply, so the waiting happens below. A reply that arrives
    // before the wait begins is not lost, as the predicate looks at done first.
    send(*piporaConnection_->remoteObjectProxyWithErrorHandler(layerError), answer);
    std::unique_lock<std::mutex> lock(answer->mutex);
    if (!answer->answered.wait_until(lock, *deadline_, [&] { return answer->done; })) {
      // Turns any later callback into a no-op. The error is written directly, since take() would
      // lock the mutex already held here.
      answer->done = true;
      answer->error = timedOutError(operationName(name), timeLimit_);
    }
  }
  // The answer's lock went out of scope above, so a callback set off by the invalidation can lock
  // the mutex, see done and leave.
  _invalidateObject();
  return answer;
}

TNHelperErrorReply TNHelperServiceClient::errorReplyInto(const std::shared_ptr<Answer>& answer) {
  return [answer](TNErrorRef e) { answer->take([&](Answer& a) { a.error = std::move(e); }); };
}

bool TNHelperServiceClient::booleanResult(const std::shared_ptr<Answer>& answer, TNErrorRef* error) {
  // No connection was there to send on: false, with error left as it was.
  if (!answer) return false;
  std::lock_guard<std::mutex> lock(answer->mutex);
  if (!answer->error) return true;
  TNSetError(error, answer->error);
  return false;
}

bool TNHelperServiceClient::migrateMobileContentWithError(TNErrorRef* error) {
  // The template argument picks the protocol operation at compile time. The block name serves the
  // log line and, cut down by operationName(), the timeout error.
  return callReplyingError<&TavrinHelperServiceProtocol::migrateMobileContentWithCompletion>(
      "__55-[TNHelperServiceClient migrateMobileContentWithError:]_block_invoke", error);
}

bool TNHelperServiceClient::migrateSystemAppDataWithError(TNErrorRef* error) {
  return callReplyingError<&TavrinHelperServiceProtocol::migrateSystemAppDataWithCompletion>(
      "__55-[TNHelperServiceClient migrateSystemAppDataWithError:]_block_invoke", error);
}

bool TNHelperServiceClient::wipeStagingRootWithError(TNErrorRef* error) {
  return callReplyingError<&TavrinHelperServiceProtocol::wipeStagingRootWithCompletion>(
      "__50-[TNHelperServiceClient wipeStagingRootWithError:]_block_invoke", error);
}

URL TNHelperServiceClient::stageItemAtURL(const URL& url, uint32_t clientUID, TNErrorRef* error) {
  std::shared_ptr<Answer> answer = perform(
      "__50-[TNHelperServiceClient stageItemAtURL:withError:]_block_invoke",
      [&](KEPiporaProxy& proxy, const std::shared_ptr<Answer>& a) {
        PiporaCall<&TavrinHelperServiceProtocol::stageItemAtURL>(
            proxy, url, PlistValue(static_cast<uint64_t>(clientUID)), TNHelperURLReply([a](URL staged, TNErrorRef e) {
              a->take([&](Answer& slot) {
                slot.error = std::move(e);
                // Tests slot.error because e has just been moved from. A URL that comes with an
                // error is dropped.
                if (!slot.error) slot.url = std::move(staged);
              });
            }));
      });
  if (!answer) return URL();
  std::lock_guard<std::mutex> lock(answer->mutex);
  // Success is judged by the URL, which is stored only without an error, so a timeout or a layer
  // error ends up here too.
  if (answer->url.empty()) TNSetError(error, answer->error);
  return answer->url;
}

bool TNHelperServiceClient::makeSymlinkFromAppDataContainerToBundleForIdentifier(const std::string& identifier,
                                                                                 TNErrorRef* error) {
  return callReplyingError<&TavrinHelperServiceProtocol::makeSymlinkFromAppDataContainerToBundleForIdentifier>(
      "__88-[TNHelperServiceClient makeSymlinkFromAppDataContainerToBundleForIdentifier:withError:]_block_invoke",
      error, PlistValue(identifier));
}

bool TNHelperServiceClient::createSafeHarborWithIdentifier(const std::string& identifier, int32_t containerType,
                                                           const URL& migrateDataFrom, TNErrorRef* error) {
  // The arguments after error are forwarded to the protocol method in this order, so they must
  // follow its parameter list.
  return callReplyingError<&TavrinHelperServiceProtocol::createSafeHarborWithIdentifier>(
      "__99-[TNHelperServiceClient createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:withError:]"
      "_block_invoke",
      error, PlistValue(identifier), containerType, migrateDataFrom);
}

std::optional<PlistDictionary> TNHelperServiceClient::createAppSnapshotWithBundleID(const std::string& bundleID,
                                                                                   const URL& snapshotToURL,
                                                                                   bool onlyV1AppIfPresent,
                                                                                   bool placeholderOnly,
                                                                                   TNErrorRef* error) {
  std::shared_ptr<Answer> answer = perform(
      "__114-[TNHelperServiceClient createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:"
      "placeholderOnly:withError:]_block_invoke",
      [&](KEPiporaProxy& proxy, const std::shared_ptr<Answer>& a) {
        PiporaCall<&TavrinHelperServiceProtocol::createAppSnapshotWithBundleID>(
            proxy, PlistValue(bundleID), snapshotToURL, onlyV1AppIfPresent, placeholderOnly,
            TNHelperDictionaryReply([a](PlistValue dictionary, TNErrorRef e) {
              a->take([&](Answer& slot) {
                slot.error = std::move(e);
                // Stays empty when the reply carries an error or a value that is not a dictionary.
                if (!slot.error && dictionary.dictionary()) slot.dictionary = *dictionary.dictionary();
              });
            }));
      });
  if (!answer) return std::nullopt;
  std::lock_guard<std::mutex> lock(answer->mutex);
  // Tests whether a dictionary was stored, not whether it has entries, so an empty one still
  // counts as success.
  if (!answer->dictionary) TNSetError(error, answer->error);
  return answer->dictionary;
}

// The requests sendSymlinksRequest sent that still wait for their answer.
struct TNHelperServiceClient::SentRequests {
  std::mutex mutex;
  std::condition_variable answered;
  size_t outstanding = 0;
};

bool TNHelperServiceClient::sendSymlinksRequest(const std::vector<std::string>& identifiers, LinkAnswers done,
                                                Delivery delivery) {
  static constexpr const char* kBlockName =
      "__97-[TNHelperServiceClient makeSymlinksFromAppDataContainersToBundlesForIdentifiers:withError:]_block_invoke";
  if (!piporaConnection_) return false;
  if (!sent_) sent_ = std::make_shared<SentRequests>();
  std::shared_ptr<SentRequests> sent = sent_;
  {
    std::lock_guard<std::mutex> lock(sent->mutex);
    ++sent->outstanding;
  }
  // The layer runs exactly one of the reply and the error handler.
  auto finish = [sent, done = std::move(done)](std::optional<std::vector<TNErrorRef>> answers, TNErrorRef error) {
    done(std::move(answers), std::move(error));
    std::lock_guard<std::mutex> lock(sent->mutex);
    --sent->outstanding;
    sent->answered.notify_all();
  };
  auto layerError = [finish](TNErrorRef error) {
    TNLog(kSyslaneLevelError, kBlockName, "Failed to setup remote proxy");
    finish(std::nullopt, std::move(error));
  };
  // A client with a time limit never waits here: finishSentRequests keeps the limit.
  auto proxy = delivery == Delivery::Wait && !deadline_
                   ? piporaConnection_->synchronousRemoteObjectProxyWithErrorHandler(layerError)
                   : piporaConnection_->remoteObjectProxyWithErrorHandler(layerError);
  PlistArray list;
  list.reserve(identifiers.size());
  for (const std::string& identifier : identifiers) list.emplace_back(identifier);
  const size_t count = identifiers.size();
  PiporaCall<&TavrinHelperServiceProtocol::makeSymlinksFromAppDataContainersToBundlesForIdentifiers>(
      *proxy, PlistValue(std::move(list)), TNHelperItemsReply([finish, count](PlistValue results, TNErrorRef error) {
        if (error) return finish(std::nullopt, std::move(error));
        const PlistArray* items = results.array();
        if (!items || items->size() != count) {
          return finish(std::nullopt,
                        TNError::make(kGeneralErrorDomain, kGeneralErrorPropertyListCorrupt,
                                      PlistDictionary{{kLocalizedDescriptionKey,
                                                       TNFormat("%s answered %llu results for %llu identifiers",
                                                                kTavrinHelperServiceName,
                                                                static_cast<unsigned long long>(items ? items->size() : 0),
                                                                static_cast<unsigned long long>(count))}}));
        }
        // An empty dictionary is an item that succeeded.
        std::vector<TNErrorRef> answers;
        answers.reserve(count);
        for (const PlistValue& item : *items) answers.push_back(TNError::fromPlist(item));
        finish(std::move(answers), nullptr);
      }));
  return true;
}

void TNHelperServiceClient::finishSentRequests() {
  if (sent_) {
    std::unique_lock<std::mutex> lock(sent_->mutex);
    auto allAnswered = [&] { return sent_->outstanding == 0; };
    if (deadline_) (void)sent_->answered.wait_until(lock, *deadline_, allAnswered);
    else sent_->answered.wait(lock, allAnswered);
  }
  // Past a time limit the rest are answered with the invalidation's error, on the queue.
  _invalidateObject();
  if (sent_) {
    std::unique_lock<std::mutex> lock(sent_->mutex);
    sent_->answered.wait(lock, [&] { return sent_->outstanding == 0; });
  }
}

std::optional<std::vector<TNErrorRef>> TNHelperServiceClient::makeSymlinksFromAppDataContainersToBundlesForIdentifiers(
    const std::vector<std::string>& identifiers, TNErrorRef* error) {
  if (!piporaConnection_) return std::nullopt;
  struct Chunk {
    std::optional<std::vector<TNErrorRef>> answers;
    TNErrorRef error;
  };
  auto chunks = std::make_shared<std::vector<Chunk>>((identifiers.size() + kIdentifiersPerRequest - 1) /
                                                     kIdentifiersPerRequest);
  auto mutex = std::make_shared<std::mutex>();
  for (size_t c = 0; c < chunks->size(); ++c) {
    auto begin = identifiers.begin() + ptrdiff_t(c * kIdentifiersPerRequest);
    auto end = identifiers.begin() + ptrdiff_t(std::min(identifiers.size(), (c + 1) * kIdentifiersPerRequest));
    (void)sendSymlinksRequest(
        std::vector<std::string>(begin, end),
        [chunks, mutex, c](std::optional<std::vector<TNErrorRef>> answers, TNErrorRef e) {
          std::lock_guard<std::mutex> lock(*mutex);
          (*chunks)[c] = Chunk{std::move(answers), std::move(e)};
        },
        c + 1 == chunks->size() ? Delivery::Wait : Delivery::Later);
  }
  finishSentRequests();
  std::lock_guard<std::mutex> lock(*mutex);
  std::vector<TNErrorRef> itemErrors;
  itemErrors.reserve(identifiers.size());
  for (Chunk& chunk : *chunks) {
    if (!chunk.answers) {
      TNSetError(error, chunk.error);
      return std::nullopt;
    }
    for (TNErrorRef& answer : *chunk.answers) itemErrors.push_back(std::move(answer));
  }
  return itemErrors;
}
