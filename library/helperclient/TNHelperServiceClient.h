// The daemon's client of the privileged helper service: one object makes one
// synchronous call over a connection of its own and then lets it go (a call
// for many items may be sent as a few requests on that one connection). A
// client made with a time limit stops waiting once the limit has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "library/helperclient/TavrinHelperServiceProtocol.h"

class TNHelperServiceClient {
 public:
  // A client with a fresh, resumed connection to the helper; nullptr when no
  // connection can be made (callers treat that as a failure without an error).
  static std::shared_ptr<TNHelperServiceClient> init();
  // The same, but connecting (which may start the helper) and the one call
  // together take at most timeLimit. Past it the caller gets a POSIX-domain
  // ETIMEDOUT error naming the operation and the limit: from here when the
  // connection was not made in time (nullptr and the error), from the call
  // otherwise. The helper may still finish the work; its answer is dropped.
  static std::shared_ptr<TNHelperServiceClient> initWithTimeLimit(std::chrono::milliseconds timeLimit,
                                                                  TNErrorRef* error);

  std::shared_ptr<KEPiporaConnection> piporaConnection() const { return piporaConnection_; }
  void setPiporaConnection(std::shared_ptr<KEPiporaConnection> connection) {
    piporaConnection_ = std::move(connection);
  }

  // Each makes exactly one call and then invalidates the connection; a second
  // call through the same object sends nothing and fails without an error.
  [[nodiscard]] bool migrateMobileContentWithError(TNErrorRef* error);
  [[nodiscard]] bool migrateSystemAppDataWithError(TNErrorRef* error);
  [[nodiscard]] bool wipeStagingRootWithError(TNErrorRef* error);
  // clientUID: the requesting client's user id from the kernel's peer credentials.
  [[nodiscard]] URL stageItemAtURL(const URL& url, uint32_t clientUID, TNErrorRef* error);
  [[nodiscard]] bool makeSymlinkFromAppDataContainerToBundleForIdentifier(const std::string& identifier,
                                                                          TNErrorRef* error);
  [[nodiscard]] bool createSafeHarborWithIdentifier(const std::string& identifier, int32_t containerType,
                                                    const URL& migrateDataFrom, TNErrorRef* error);
  [[nodiscard]] std::optional<PlistDictionary> createAppSnapshotWithBundleID(const std::string& bundleID,
                                                                            const URL& snapshotToURL,
                                                                            bool onlyV1AppIfPresent,
                                                                            bool placeholderOnly,
                                                                            TNErrorRef* error);
  // The compatibility links of many identifiers, in requests of at most
  // kIdentifiersPerRequest on this object's one connection: for each
  // identifier, in order, what its own call would have answered (nil: done).
  // Nothing, and the error when there is one, when a request as a whole failed
  // or was answered with another number of results.
  [[nodiscard]] std::optional<std::vector<TNErrorRef>> makeSymlinksFromAppDataContainersToBundlesForIdentifiers(
      const std::vector<std::string>& identifiers, TNErrorRef* error);
  // The same, one request at a time, for a caller that goes on meanwhile:
  // done runs exactly once, with each identifier's answer in order, or
  // nothing and the request's error. Any number of requests may be sent (each
  // of at most kIdentifiersPerRequest); without waitForAnswer done runs later
  // on the connection's queue; with it, it has run when this returns, and so
  // have those of the requests sent before (their answers come first; this
  // thread reads them itself, needing no other). finishSentRequests waits for
  // every done (up to the time limit, past which the rest get the
  // invalidation's error) and lets the connection go. False, done not called,
  // when there is no connection.
  using LinkAnswers = std::function<void(std::optional<std::vector<TNErrorRef>> answers, TNErrorRef error)>;
  enum class Delivery { Later, Wait };
  bool sendSymlinksRequest(const std::vector<std::string>& identifiers, LinkAnswers done,
                           Delivery delivery = Delivery::Later);
  void finishSentRequests();
  // Keeps each request far below the service layer's frame bound, whatever
  // the identifiers' length.
  static constexpr size_t kIdentifiersPerRequest = 2048;

  void _invalidateObject();

 private:
  // What one call's callbacks leave behind (defined with the calls).
  struct Answer;
  using Sender = std::function<void(KEPiporaProxy& proxy, const std::shared_ptr<Answer>& answer)>;

  // Sends one call through send and waits for its answer, up to the deadline
  // when the client has one; the connection is gone afterwards. nullptr when
  // there was no connection to send on.
  std::shared_ptr<Answer> perform(const char* blockName, const Sender& send);
  static TNHelperErrorReply errorReplyInto(const std::shared_ptr<Answer>& answer);
  // YES on an answer without an error; NO, and the error when there is one, otherwise.
  static bool booleanResult(const std::shared_ptr<Answer>& answer, TNErrorRef* error);

  // One call of operation M whose reply is an error alone.
  template <auto M, class... A>
  bool callReplyingError(const char* blockName, TNErrorRef* error, A&&... args) {
    std::shared_ptr<Answer> answer = perform(blockName, [&](KEPiporaProxy& proxy, const std::shared_ptr<Answer>& a) {
      PiporaCall<M>(proxy, std::forward<A>(args)..., errorReplyInto(a));
    });
    return booleanResult(answer, error);
  }

  std::shared_ptr<KEPiporaConnection> piporaConnection_;
  struct SentRequests;
  std::shared_ptr<SentRequests> sent_;
  // Set by initWithTimeLimit only.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds timeLimit_{0};
};
