// The code-signing state of an executable bundle over signed, ad-hoc and
// re-signed fixture bundles: validate once, the cache (bound to the
// executable it was made for), placeholders, built-in frameworks, identifier
// mismatches, pushes, internal validation and the data-container decision.
#include "library/codesign/TNCodeSigningState.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "library/codesign/TNCodeSigningVerifier.h"
#include "library/base/TNErrors.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/holdara/Holdara.h"
#include "platform/ksv/libksv.h"
#include "platform/plist/PlistSerialization.h"
#include "tests/TestSupport.h"
#include "tests/platform/KSVFixtures.h"

namespace {

// A bundle as the state sees it; the facts are set by each test.
struct FakeSubject : TNCodeSigningSubject {
  std::string id;
  std::string path;  // bundle directory
  std::string executable;
  // Type 4 is judged as a user app: internal validation does not apply to it, so an ad-hoc
  // signature fails unless a device switch allows it.
  uint8_t type = 4;
  bool placeholder = false;
  // Ends up in the pushed options under kTNHDMDataContainerClassKey; the default shows there as 2.
  int32_t dataClass = 2;
  // When unset, the pushed options have no parent key at all.
  std::optional<std::string> extensionParent;

  std::string identifier() const override { return id; }
  URL bundleURL() const override { return URL::fileURL(path, true); }
  // Cuts at the last slash, so "/r/staging/Platform.app" gives "/r/staging". The path must not end
  // in a slash, or the bundle directory would be returned as its own parent.
  URL bundleParentDirectoryURL() const override { return URL::fileURL(path.substr(0, path.rfind('/')), true); }
  URL executableURL() const override { return URL::fileURL(path + "/" + executable); }
  uint8_t bundleType() const override { return type; }
  bool isPlaceholder() const override { return placeholder; }
  int32_t dataContainerContentClass() override { return dataClass; }
  std::optional<std::string> appExtensionParentBundleID() const override { return extensionParent; }
  std::string description() const override { return path; }
};

// Gives each test its own device root and counts what the state does beneath its interface. The
// three counters tell apart answers kept in memory (nothing moves), answers from the cache (a
// read) and real validations. Tests that install their own container manager hook replace the
// counting one, so the cache counters stand still from there on.
class TNCodeSigningStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KSV_REQUIRE_FIXTURES();
    root_ = std::make_unique<ksvtest::DeviceRootWithAnchors>();
    // Dropped after the new root exists, so the next sharedInstance() is built for this root and
    // not for that of an earlier test.
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    // Count the library's validations, still running the real one.
    TNCodeSigningVerifier::setLibraryForTesting(
        [this](const std::string& path, const PlistDictionary& options, std::optional<PlistDictionary>* info) {
          // Counted before the call, so failed validations count as well as successful ones.
          validations_++;
          return KSVValidateSignatureAndCopyInfo(path, &options, info);
        });
    // The hook runs at each step it is told of: returning nullptr lets the step go on, while
    // returning an error makes it fail, as the failure tests below use it.
    HDMContainerManager::defaultManager()->setTestHook([this](HDMStep step) -> TNErrorRef {
      if (step == HDMStep::CodeSigningRead) cacheReads_++;
      if (step == HDMStep::CodeSigningWrite) cacheWrites_++;
      return nullptr;
    });
  }
  void TearDown() override {
    // The installed functions capture this fixture, so they must be gone before it is destroyed;
    // otherwise a later call would use a dead object.
    TNCodeSigningVerifier::setLibraryForTesting(nullptr);
    if (auto manager = HDMContainerManager::defaultManager()) {
      manager->setTestHook(nullptr);
      manager->failStepForTesting(HDMStep::CodeSigningWrite, nullptr);
    }
    // The answers are set through global functions and would otherwise carry over into the next
    // test.
    SentiqResetForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    root_.reset();
  }

  // A copy of a fixture bundle at dir/name (dir below the device root).
  FakeSubject bundleAt(const std::string& fixture, const std::string& dir, const std::string& id) {
    std::string parent = root_->path() + "/" + dir;
    // A run without output counts as success. EXPECT is used because ASSERT cannot appear in a
    // function that returns a value. cp puts the fixture below the parent under its own name,
    // which the path below relies on.
    EXPECT_EQ(ksvtest::run("mkdir -p " + parent + " && cp -a " + ksvtest::fixtures() + "/apps/" + fixture + " " + parent + "/"), "");
    FakeSubject s;
    s.id = id;
    s.path = parent + "/" + fixture;
    // The executable is named like the bundle up to the first dot: "Platform.app" gives
    // "Platform".
    s.executable = fixture.substr(0, fixture.find('.'));
    return s;
  }
  // Rewrites the bundle's Info.plist identifier and signs it again with tn-sign.
  void resign(const FakeSubject& s, const std::string& plistIdentifier, const std::string& signingIdentifier,
              const std::string& signer, const std::string& entitlements = "") {
    // The Info.plist is replaced as a whole, so it must name the executable again. It is written
    // before signing, since changing it afterwards would no longer match what was signed. The
    // subject's own id is not touched; callers pass the matching one to bundleAt.
    PlistDictionary info{{"ZCBundleExecutable", s.executable}, {"ZCBundleIdentifier", plistIdentifier},
                         {"ZCBundleVersion", "1.0"}};
    PlistData bytes;
    ASSERT_TRUE(PlistEncodeXML(PlistValue(info), &bytes, nullptr));
    ksvtest::writeBytes(s.path + "/Info.plist", bytes);
    std::string fx = ksvtest::fixtures();
    std::string command = std::string(TN_BINARY_DIR) + "/tools/tn-sign --bundle " + s.path + " --identifier " +
                          signingIdentifier;
    // An empty signer leaves out certificate and key, which makes the signature ad-hoc.
    if (!signer.empty()) command += " --cert " + fx + "/certs/" + signer + ".pem --key " + fx + "/certs/" + signer + ".key";
    if (!entitlements.empty()) command += " --entitlements " + fx + "/ents/" + entitlements + ".plist";
    ASSERT_EQ(ksvtest::run(command + " >/dev/null"), "");
  }
  std::optional<PlistDictionary> cachedRecord(const std::string& id) {
    uint64_t code = 0;
    // Asks the container manager directly, so what is stored can be checked without going through
    // TNCodeSigningState. A failed read and an entry that is no dictionary both give nullopt.
    auto v = container_copy_code_signing_info_for_identifier(id.c_str(), &code);
    if (!v || !v->dictionary()) return std::nullopt;
    // Returned by value, so the caller's copy does not depend on v.
    return *v->dictionary();
  }
  std::optional<PlistDictionary> cachedOptions(const std::string& id) {
    uint64_t code = 0;
    auto v = container_copy_code_signing_options_for_identifier(id.c_str(), &code);
    if (!v || !v->dictionary()) return std::nullopt;
    return *v->dictionary();
  }

  // Created in SetUp and released as the last step of TearDown, after the configuration built for
  // it has been reset.
  std::unique_ptr<ksvtest::DeviceRootWithAnchors> root_;
  std::atomic<int> validations_{0};
  std::atomic<int> cacheReads_{0};
  std::atomic<int> cacheWrites_{0};  // The container manager lets only the daemon's user (here: this process) write.
  // As a member it is in place before SetUp and lasts until after TearDown, so it covers every
  // cache write of a test.
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
};

// Verified once: later calls answer the same record without validating,
// whatever they ask for.
TEST_F(TNCodeSigningStateTest, VerifiedBundleIsNotValidatedAgain) {
  FakeSubject app = bundleAt("Platform.app", "staging", "com.example.platform");
  TNCodeSigningState state;
  TNErrorRef error;
  // The last flag set to true leaves the cache out, so this record has to come from a validation.
  TNCodeSigningInfoRef record = state.codeSigningInfoByValidatingResources(app, true, false, true, &error);
  ASSERT_TRUE(record) << error->description();
  EXPECT_EQ(state.codeSignatureVerificationState(), TNCodeSignatureVerificationStateVerified);
  EXPECT_EQ(record->signerIdentity(), "Fixture Platform Signing");
  EXPECT_EQ(state.codeDirectoryHash().size(), 20u);
  EXPECT_EQ(validations_, 1);

  ScopedLogCapture log;
  // Even with the flag to ignore the cache set, a verified state answers from memory. The
  // comparison is on the reference itself, not on the record's contents.
  EXPECT_EQ(state.codeSigningInfoByValidatingResources(app, true, true, true, &error), record);
  EXPECT_EQ(state.codeSigningInfoByValidatingResources(app, false, false, false, &error), record);
  EXPECT_EQ(validations_, 1);
  // Zero reads show that the later answers came from the state object and not from the cache.
  EXPECT_EQ(cacheReads_, 0);
  EXPECT_TRUE(log.contains("Returning previously obtained code signing info for com.example.platform"));
}

// Pushed, the record comes back from the cache for the same executable (state
// 5, read again on every ask); with the cache ignored it is verified.
TEST_F(TNCodeSigningStateTest, CachedRecordRoundTrip) {
  FakeSubject app = bundleAt("Platform.app", "staging", "com.example.platform");
  TNCodeSigningState first;
  TNErrorRef error;
  ASSERT_TRUE(first.codeSigningInfoByValidatingResources(app, false, false, true, &error));
  // Only works as a real push because the state was verified just before; other states return true
  // without writing.
  ASSERT_TRUE(first.updateHDMWithCodeSigningInfoWithError(app, &error)) << error->description();
  std::optional<PlistDictionary> stored = cachedRecord("com.example.platform");
  ASSERT_TRUE(stored);
  // The pointer refers into stored, which therefore has to stay alive while the hash is compared.
  const PlistData* hash = stored->data(kTNCodeSigningInfoCodeDirectoryHashKey);
  ASSERT_TRUE(hash);
  // This hash binds the cached record to one executable; a later reader compares it with the hash
  // of the executable it finds.
  EXPECT_EQ(*hash, first.codeDirectoryHash());
  EXPECT_EQ(cachedOptions("com.example.platform"), (PlistDictionary{{kTNHDMDataContainerClassKey, int64_t(2)}}));

  // The installed copy, moved into its container, reads the cache.
  FakeSubject installed = bundleAt("Platform.app", "containers/X", "com.example.platform");
  TNCodeSigningState second;
  int before = validations_;
  // The copy lies in another directory, but identifier and executable are the same. The path plays
  // no part in the match, so the record is accepted.
  TNCodeSigningInfoRef cached = second.codeSigningInfoByValidatingResources(installed, true, true, false, &error);
  ASSERT_TRUE(cached);
  // Compared by contents, since the second state rebuilt its record from the stored dictionary and
  // holds a different object.
  EXPECT_EQ(*cached, *first.codeSigningInfo());
  EXPECT_EQ(second.codeSignatureVerificationState(), TNCodeSignatureVerificationStateFromCache);
  int reads = cacheReads_;
  EXPECT_TRUE(second.codeSigningInfoByValidatingResources(installed, false, false, false, &error));
  // Unlike a verified state, one filled from the cache is not final: every further ask costs one
  // more read, but still no validation.
  EXPECT_EQ(cacheReads_, reads + 1);
  EXPECT_EQ(validations_, before);
  // State 5 is not pushed.
  int writes = cacheWrites_;
  // Success without a write: the record came from the cache, so there is nothing new to store.
  EXPECT_TRUE(second.updateHDMWithCodeSigningInfoWithError(installed, &error));
  EXPECT_EQ(cacheWrites_, writes);

  // Ignoring the cache moves the same object from the cache state to the verified state, at the
  // price of one validation.
  EXPECT_TRUE(second.codeSigningInfoByValidatingResources(installed, false, false, true, &error));
  EXPECT_EQ(second.codeSignatureVerificationState(), TNCodeSignatureVerificationStateVerified);
  EXPECT_EQ(validations_, before + 1);
}

// A bundle elsewhere that reuses the installed app's identifier does not
// inherit its record: its own executable is validated (and, ad-hoc signed as
// a user app, fails); one signed by a trusted signer with other entitlements
// gets its own entitlements.
TEST_F(TNCodeSigningStateTest, ReusedIdentifierIsValidatedItself) {
  FakeSubject app = bundleAt("Platform.app", "staging", "com.example.platform");
  TNCodeSigningState installed;
  TNErrorRef error;
  ASSERT_TRUE(installed.codeSigningInfoByValidatingResources(app, false, false, true, &error));
  ASSERT_TRUE(installed.updateHDMWithCodeSigningInfoWithError(app, &error));

  FakeSubject adHoc = bundleAt("AdHoc.app", "elsewhere", "com.example.platform");
  // Signed without a certificate but under the installed app's identifier, so the cache lookup
  // finds an entry and only the executable's hash can tell the two apart.
  resign(adHoc, "com.example.platform", "com.example.platform", "", "platform");
  TNCodeSigningState impostor;
  ScopedLogCapture log;
  int before = validations_;
  // The cache may be used here, yet the entry is refused, and the validation that follows fails on
  // the ad-hoc signature instead of falling back to the cached record.
  EXPECT_FALSE(impostor.codeSigningInfoByValidatingResources(adHoc, false, false, false, &error));
  EXPECT_EQ(validations_, before + 1);
  EXPECT_EQ(impostor.codeSignatureVerificationState(), TNCodeSignatureVerificationStateFailed);
  EXPECT_THAT(error, HasCode(13));
  bool refused = false;
  // rfind with position 0 tests for a prefix; the rest of the message names the path and is not
  // compared.
  for (const std::string& m : log.messages())
    refused |= m.rfind("Cached code signing info for com.example.platform was not made for the executable at", 0) == 0;
  EXPECT_TRUE(refused);

  FakeSubject other = bundleAt("TwoOrgs.app", "elsewhere2", "com.example.platform");
  // Signed without an entitlements file, so the record must come back with none, although an entry
  // for the same identifier is in the cache.
  resign(other, "com.example.platform", "com.example.platform", "two-orgs-leaf");
  TNCodeSigningState second;
  TNCodeSigningInfoRef record = second.codeSigningInfoByValidatingResources(other, false, false, false, &error);
  ASSERT_TRUE(record) << error->description();
  EXPECT_EQ(second.codeSignatureVerificationState(), TNCodeSignatureVerificationStateVerified);
  EXPECT_EQ(record->signerIdentity(), "Fixture Two Orgs");
  EXPECT_FALSE(record->entitlements());
}

// The library's hash of the executable, which decides whether a cached record
// is used, is read inside the process-wide signature mutex like every other
// call of the library.
TEST_F(TNCodeSigningStateTest, CachedRecordCheckHoldsTheSignatureMutex) {
  FakeSubject app = bundleAt("Platform.app", "staging", "com.example.platform");
  TNCodeSigningState first;
  TNErrorRef error;
  ASSERT_TRUE(first.codeSigningInfoByValidatingResources(app, false, false, true, &error));
  ASSERT_TRUE(first.updateHDMWithCodeSigningInfoWithError(app, &error)) << error->description();

  int calls = 0;
  // Starts as true and is only ever cleared, so it would also pass if the hook never ran; the
  // check that calls is 1 rules that out.
  bool heldDuringCall = true;
  TNCodeSigningVerifier::setCodeDirectoryHashLibraryForTesting(
      [&](const std::string& path, std::vector<uint8_t>* hash) {
        ++calls;
        // Asked from another thread: a lock taken there means nobody holds it.
        std::thread probe([&] {
          // Calling try_lock on a std::mutex that the same thread already holds is undefined,
          // which is why a second thread has to ask.
          std::mutex& m = TNCodeSigningVerifier::signatureMutexForTesting();
          if (m.try_lock()) {
            heldDuringCall = false;
            m.unlock();
          }
        });
        // Joining before going on makes the probe's write to heldDuringCall visible here, so a
        // plain bool is enough.
        probe.join();
        // The real hash is passed on, so it still matches the stored one and the cached record is
        // accepted.
        return KSVCopyCodeDirectoryHash(path, hash);
      });
  TNCodeSigningState second;
  TNCodeSigningInfoRef cached = second.codeSigningInfoByValidatingResources(app, false, false, false, &error);
  // Removed before the first ASSERT, because a failing ASSERT returns at once and would leave a
  // hook behind that refers to this test's locals.
  TNCodeSigningVerifier::setCodeDirectoryHashLibraryForTesting(nullptr);
  ASSERT_TRUE(cached);
  EXPECT_EQ(second.codeSignatureVerificationState(), TNCodeSignatureVerificationStateFromCache);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(heldDuringCall);
}

// A record from the cache is looked up again at each ask, but its executable
// is hashed again only once it changed, whichever bundle object asks: the
// same file is taken at its hash, another one written in its place is hashed
// and no longer gets the record.
TEST_F(TNCodeSigningStateTest, CachedRecordAskedAgainHashesOnlyAChangedExecutable) {
  FakeSubject app = bundleAt("Platform.app", "staging", "com.example.platform");
  TNCodeSigningState first;
  TNErrorRef error;
  ASSERT_TRUE(first.codeSigningInfoByValidatingResources(app, false, false, true, &error));
  ASSERT_TRUE(first.updateHDMWithCodeSigningInfoWithError(app, &error)) << error->description();
  FakeSubject other = bundleAt("AdHoc.app", "elsewhere", "com.example.platform");
  resign(other, "com.example.platform", "com.example.platform", "", "platform");

  int hashes = 0;
  TNCodeSigningVerifier::setCodeDirectoryHashLibraryForTesting([&](const std::string& path, std::vector<uint8_t>* hash) {
    ++hashes;
    return KSVCopyCodeDirectoryHash(path, hash);
  });
  TNCodeSigningState second;
  ASSERT_TRUE(second.codeSigningInfoByValidatingResources(app, false, false, false, &error));
  int reads = cacheReads_;
  ASSERT_TRUE(second.codeSigningInfoByValidatingResources(app, false, false, false, &error));
  EXPECT_EQ(second.codeSignatureVerificationState(), TNCodeSignatureVerificationStateFromCache);
  EXPECT_EQ(cacheReads_, reads + 1);
  TNCodeSigningState third;  // as the next walk's bundle object
  ASSERT_TRUE(third.codeSigningInfoByValidatingResources(app, false, false, false, &error));
  EXPECT_EQ(third.codeSignatureVerificationState(), TNCodeSignatureVerificationStateFromCache);
  EXPECT_EQ(hashes, 1);

  // Written over in place: the same file, other content.
  std::filesystem::copy_file(other.path + "/" + other.executable, app.path + "/" + app.executable,
                             std::filesystem::copy_options::overwrite_existing);
  ScopedLogCapture log;
  (void)second.codeSigningInfoByValidatingResources(app, false, false, false, &error);
  TNCodeSigningVerifier::setCodeDirectoryHashLibraryForTesting(nullptr);
  EXPECT_EQ(hashes, 2);
  EXPECT_NE(second.codeSignatureVerificationState(), TNCodeSignatureVerificationStateFromCache);
  bool refused = false;
  for (const std::string& m : log.messages())
    refused |= m.rfind("Cached code signing info for com.example.platform was not made for the executable at", 0) == 0;
  EXPECT_TRUE(refused);
}

// The cache is not trusted for a record without a hash (as an older entry, or
// a placeholder's), and an unreadable cache means a validation, logged.
TEST_F(TNCodeSigningStateTest, UnboundOrUnreadableCacheMeansValidation) {
  FakeSubject app = bundleAt("Platform.app", "staging", "com.example.platform");
  // The signer name differs from the real one, so the identity read below shows which source the
  // record came from.
  TNCodeSigningInfoRef forged = TNCodeSigningInfo::initWithSignerIdentity(
      "Forged", "Forged", "com.example.platform", PlistDictionary{{"platform-application", true}}, false, false,
      false, false);
  // Written straight to the container manager, because the state's own push would add the
  // executable's hash. The plain dictionary form has no such key.
  ASSERT_EQ(container_set_code_signing_info_for_identifier("com.example.platform",
                                                           PlistValue(forged->dictionaryRepresentation()),
                                                           PlistValue(PlistDictionary{})),
            uint64_t(kHDMStatusSuccess));
  TNCodeSigningState state;
  TNErrorRef error;
  TNCodeSigningInfoRef record = state.codeSigningInfoByValidatingResources(app, false, false, false, &error);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->signerIdentity(), "Fixture Platform Signing");
  EXPECT_EQ(validations_, 1);

  // Replaces the counting hook and fails only the read step; the reading error must not reach the
  // caller, who still gets a record.
  HDMContainerManager::defaultManager()->setTestHook([](HDMStep step) -> TNErrorRef {
    return step == HDMStep::CodeSigningRead ? TNError::posix(EIO) : nullptr;
  });
  ScopedLogCapture log;
  TNCodeSigningState again;
  EXPECT_TRUE(again.codeSigningInfoByValidatingResources(app, false, false, false, &error));
  // One validation for each of the two states: the first because its entry had no hash, the second
  // because the entry could not be read.
  EXPECT_EQ(validations_, 2);
  bool logged = false;
  for (const std::string& m : log.messages()) logged |= m.rfind("Failed to get code signing info for com.example.platform: ", 0) == 0;
  EXPECT_TRUE(logged);
}

// A valid signature under another identifier: code 77, state 6, the
// executable loses its execute bits; later calls answer the same error.
TEST_F(TNCodeSigningStateTest, SigningIdentifierMismatch) {
  FakeSubject app = bundleAt("Platform.app", "staging", "com.example.mismatch");
  // The Info.plist and the subject agree on one identifier while the signature carries another, so
  // the signature itself is valid and only the comparison of the two fails.
  resign(app, "com.example.mismatch", "com.example.platform", "platform-leaf");
  // Sets the execute bits first, so their absence later is the work of the check and not of the
  // fixture's own mode.
  ASSERT_EQ(chmod(app.executableURL().path().c_str(), 0755), 0);
  TNCodeSigningState state;
  TNErrorRef error;
  EXPECT_FALSE(state.codeSigningInfoByValidatingResources(app, false, false, true, &error));
  EXPECT_EQ(state.codeSignatureVerificationState(), TNCodeSignatureVerificationStateIdentifierMismatch);
  EXPECT_THAT(error, HasCode(77));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "MismatchedBundleIDSigningIdentifier"));
  EXPECT_THAT(error, HasDescription("Code signing identifier (com.example.platform) does not match bundle identifier "
                                    "(com.example.mismatch) for " + app.path));
  struct stat st {};
  ASSERT_EQ(stat(app.executableURL().path().c_str(), &st), 0);
  // The mask drops the file type bits. From 0755 the three execute bits (0111) are taken away,
  // which leaves 0644; read and write bits stay.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  TNErrorRef again;
  // Other flags and a fresh error variable make no difference: the same error object comes back,
  // and the validation count stays at 1.
  EXPECT_FALSE(state.codeSigningInfoByValidatingResources(app, true, true, false, &again));
  EXPECT_EQ(again, error);
  EXPECT_EQ(validations_, 1);
  EXPECT_EQ(state.codeSigningInfoError(), error);
}

// A failed validation is final and answered again as it was.
TEST_F(TNCodeSigningStateTest, FailedValidationIsFinal) {
  FakeSubject app = bundleAt("Untrusted.app", "staging", "com.example.untrusted");
  TNCodeSigningState state;
  TNErrorRef error;
  EXPECT_FALSE(state.codeSigningInfoByValidatingResources(app, false, false, true, &error));
  EXPECT_EQ(state.codeSignatureVerificationState(), TNCodeSignatureVerificationStateFailed);
  EXPECT_THAT(error, HasCode(13));
  TNErrorRef again;
  EXPECT_FALSE(state.codeSigningInfoByValidatingResources(app, false, false, false, &again));
  // The kept error is handed out again, not an equal one made anew by a second validation.
  EXPECT_EQ(again, error);
  EXPECT_EQ(validations_, 1);
  // Not pushed, logged, success.
  ScopedLogCapture log;
  EXPECT_TRUE(state.updateHDMWithCodeSigningInfoWithError(app, &again));
  // The message prints the state as a number; 3 is the failed state checked above.
  EXPECT_TRUE(log.contains("Not pushing signing info to HDM because state was 3"));
  EXPECT_EQ(cacheWrites_, 0);
}

// A placeholder gets the fixed identity and its file's entitlements without
// the verifier; its push says so, and it carries no executable hash.
TEST_F(TNCodeSigningStateTest, PlaceholderIdentity) {
  FakeSubject app = bundleAt("Platform.app", "staging", "com.example.platform");
  // Only the flag changes; the bundle keeps its valid signature. That no validation is counted
  // below therefore shows that the placeholder path goes round the verifier.
  app.placeholder = true;
  PlistData bytes;
  ASSERT_TRUE(PlistEncodeXML(PlistValue(PlistDictionary{{"com.corvane.private.security.no-container", true}}), &bytes,
                             nullptr));
  ksvtest::writeBytes(app.path + "/PlaceholderEntitlements.plist", bytes);
  TNCodeSigningState state;
  TNErrorRef error;
  TNCodeSigningInfoRef record = state.codeSigningInfoByValidatingResources(app, true, true, true, &error);
  ASSERT_TRUE(record);
  EXPECT_EQ(state.codeSignatureVerificationState(), TNCodeSignatureVerificationStatePlaceholder);
  // All flags are true except the ad-hoc one, and the identifier is the bundle's own, since no
  // signature is read that could supply it.
  EXPECT_EQ(*record, *TNCodeSigningInfo::initWithSignerIdentity(
                         "Unsigned Placeholder", "Unsigned Placeholder", "com.example.platform",
                         PlistDictionary{{"com.corvane.private.security.no-container", true}}, true, true, false,
                         true));
  EXPECT_EQ(validations_, 0);
  // A type 4 bundle normally needs a container; the no-container entitlement from the
  // placeholder's file turns that round.
  EXPECT_FALSE(state.needsDataContainer(app));

  // The state keeps its record, but the options are taken from the subject at the time of the
  // push, so these later changes of type, class and parent show up in them.
  app.type = 7;
  app.dataClass = 4;
  app.extensionParent = "com.example.parent";
  ASSERT_TRUE(state.updateHDMWithCodeSigningInfoWithError(app, &error));
  EXPECT_EQ(cachedOptions("com.example.platform"),
            (PlistDictionary{{kTNHDMDataContainerClassKey, int64_t(4)},
                             {kTNHDMParentBundleIDKey, "com.example.parent"},
                             {kTNHDMPlaceholderEntitlementsKey, true}}));
  std::optional<PlistDictionary> stored = cachedRecord("com.example.platform");
  ASSERT_TRUE(stored);
  // Without a hash the entry can never match an executable, which is what the last part of this
  // test relies on.
  EXPECT_FALSE(stored->find(kTNCodeSigningInfoCodeDirectoryHashKey));

  // The real app later does not take the placeholder's entitlements from the cache.
  app.placeholder = false;
  app.type = 4;
  // A new state object is needed, as the old one already holds the placeholder's record. It may
  // use the cache, and still ends up verified.
  TNCodeSigningState real;
  record = real.codeSigningInfoByValidatingResources(app, false, false, false, &error);
  ASSERT_TRUE(record);
  EXPECT_EQ(real.codeSignatureVerificationState(), TNCodeSignatureVerificationStateVerified);
  EXPECT_EQ(record->signerIdentity(), "Fixture Platform Signing");
}

// A built-in framework without its executable: code 71 on every call, state
// 4, nothing pushed; a framework in state 2 is not pushed either.
TEST_F(TNCodeSigningStateTest, BuiltInFrameworks) {
  auto config = TNGlobalConfiguration::sharedInstance();
  std::string frameworks = config->allFrameworksDirectories().front().path();
  // bundleAt puts the device root in front again, so the root and the slash after it are cut off:
  // with root "/r", "/r/a/b" becomes "a/b".
  std::string rel = frameworks.substr(root_->path().size() + 1);
  FakeSubject missing = bundleAt("Platform.app", rel, "com.example.platform");
  missing.type = 8;
  ASSERT_EQ(unlink(missing.executableURL().path().c_str()), 0);
  TNCodeSigningState state;
  // Asked twice because this state is not final like a failed one: the answer has to be the same
  // each time, with the error going to the caller.
  for (int i = 0; i < 2; i++) {
    TNErrorRef error;
    EXPECT_FALSE(state.codeSigningInfoByValidatingResources(missing, false, false, false, &error));
    EXPECT_THAT(error, HasCode(71));
    EXPECT_THAT(error, HasDescription("Built in framework is expectedly missing its bundle executable."));
    EXPECT_EQ(state.codeSignatureVerificationState(), TNCodeSignatureVerificationStateMissingFrameworkExecutable);
    // The error is returned but not kept, unlike after a failed validation or an identifier
    // mismatch.
    EXPECT_EQ(state.codeSigningInfoError(), nullptr);
  }
  TNErrorRef error;
  EXPECT_TRUE(state.updateHDMWithCodeSigningInfoWithError(missing, &error));

  // An ad-hoc framework there is internal: ad-hoc is allowed, and it is never pushed.
  FakeSubject adHoc = bundleAt("AdHoc.app", rel, "com.example.adhoc");
  adHoc.type = 8;
  TNCodeSigningState verified;
  // No device switch is set; type 8 directly in a frameworks directory is enough for the ad-hoc
  // signature to be accepted.
  ASSERT_TRUE(verified.codeSigningInfoByValidatingResources(adHoc, false, false, false, &error));
  EXPECT_EQ(verified.codeSignatureVerificationState(), TNCodeSignatureVerificationStateVerified);
  EXPECT_TRUE(verified.codeSigningInfo()->isAdHocSigned());
  EXPECT_TRUE(verified.updateHDMWithCodeSigningInfoWithError(adHoc, &error));
  // Covers both frameworks of this test: the one without an executable and the verified one.
  EXPECT_EQ(cacheWrites_, 0);
  EXPECT_EQ(cacheReads_, 0);  // type 8 does not ask the cache
}

// The device switches that let an ad-hoc signed user app through.
TEST_F(TNCodeSigningStateTest, AdHocSwitches) {
  FakeSubject app = bundleAt("AdHoc.app", "staging", "com.example.adhoc");
  {
    // Each block uses a new state, because a state that has verified or failed would keep its
    // first answer and never look at the changed switches.
    SentiqSetAnswerForTesting(kTNAdHocSignedCodeAllowedProperty, true);
    ScopedLogCapture log;
    TNCodeSigningState state;
    TNErrorRef error;
    ASSERT_TRUE(state.codeSigningInfoByValidatingResources(app, false, false, true, &error));
    EXPECT_TRUE(log.contains("INTERNAL-ONLY BEHAVIOR: allowing bundle at " + app.path +
                             " despite its ad-hoc signature. You must have proper boot-args set for this to be "
                             "runnable."));
  }
  {
    // Integer 1 does not count as true for this switch, so the second switch has to let the bundle
    // through. The missing INTERNAL-ONLY line below confirms which one did.
    SentiqSetAnswerForTesting(kTNAdHocSignedCodeAllowedProperty, 1);  // not exactly true
    SentiqSetAnswerForTesting(kTNPossiblyAdHocSignedBinariesAllowedProperty, true);
    ScopedLogCapture log;
    TNCodeSigningState state;
    TNErrorRef error;
    ASSERT_TRUE(state.codeSigningInfoByValidatingResources(app, false, false, true, &error));
    bool logged = false;
    for (const std::string& m : log.messages()) logged |= m.rfind("Allowing possibly ad-hoc signed binary at path", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_FALSE(log.contains("INTERNAL-ONLY BEHAVIOR"));
  }
  {
    // With both answers cleared the same bundle fails, so it was the switches that let it through
    // before.
    SentiqResetForTesting();
    TNCodeSigningState state;
    TNErrorRef error;
    EXPECT_FALSE(state.codeSigningInfoByValidatingResources(app, false, false, true, &error));
    EXPECT_THAT(error, HasCode(13));
  }
}

// A failed push: code 110 over the container manager's code.
TEST_F(TNCodeSigningStateTest, FailedPush) {
  FakeSubject app = bundleAt("Platform.app", "staging", "com.example.platform");
  TNCodeSigningState state;
  TNErrorRef error;
  // The record must be verified first, or the push would be skipped as a success and the failing
  // write never reached.
  ASSERT_TRUE(state.codeSigningInfoByValidatingResources(app, false, false, true, &error));
  HDMContainerManager::defaultManager()->setTestHook([](HDMStep step) -> TNErrorRef {
    return step == HDMStep::CodeSigningWrite ? TNError::posix(EIO) : nullptr;
  });
  EXPECT_FALSE(state.updateHDMWithCodeSigningInfoWithError(app, &error));
  EXPECT_THAT(error, HasCode(110));
  EXPECT_THAT(error, HasDescription("Failed to set code signing info with HDM for com.example.platform, isPlaceholder: N"));
  ASSERT_TRUE(error->underlyingError());
  // The injected EIO is not directly below code 110; the container manager's own error stands
  // between them.
  EXPECT_EQ(error->underlyingError()->domain(), HDMErrorDomain);
}

// Where internal validation applies, by bundle type and parent directory.
TEST_F(TNCodeSigningStateTest, InternalValidationTable) {
  auto config = TNGlobalConfiguration::sharedInstance();
  std::string frameworks = config->allFrameworksDirectories().front().path();
  struct Case {
    uint8_t type;
    std::string parent;
    bool internal;
  };
  // Type 1 needs the system apps directory itself as parent, so a directory nested in it does not
  // count, while type 7 is also accepted in a PlugIns directory deeper below a built-in place.
  // Type 3 has two places: the developer apps and a mounted disk's Applications.
  const Case cases[] = {
      {1, config->systemAppsDirectory().path(), true},
      {1, config->internalAppsDirectory().path(), false},
      {1, config->systemAppsDirectory().path() + "/Nested", false},
      {2, config->internalAppsDirectory().path(), true},
      {3, config->developerAppsDirectory().path(), true},
      {3, config->factoryMountDirectory().path() + "/disk/Applications", true},
      {4, config->systemAppsDirectory().path(), false},
      {5, config->fundryDirectory().path(), true},
      {6, config->systemAppsDirectory().path(), false},
      {7, config->systemAppsDirectory().path() + "/A.app/PlugIns", true},
      {7, frameworks + "/F.framework/PlugIns", true},
      {7, root_->path() + "/var/containers/Bundle/X/A.app/PlugIns", false},
      {8, frameworks, true},
      {8, frameworks + "X", false},  // a sibling whose name only starts the same
      {8, config->systemAppsDirectory().path(), false},
      {9, frameworks, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " in " << c.parent);
    FakeSubject s;
    s.id = "com.example.x";
    // Nothing is created on disk, since only type and parent matter. Adding one component makes
    // the subject's parent directory come out as exactly c.parent.
    s.path = c.parent + "/X.app";
    s.type = c.type;
    EXPECT_EQ(TNCodeSigningState::_useInternalValidation(s), c.internal);
  }
}

// Whether a bundle needs a data container, from its type and entitlements.
TEST_F(TNCodeSigningStateTest, NeedsDataContainerTable) {
  struct Case {
    uint8_t type;
    std::optional<PlistDictionary> entitlements;  // nothing: no record at all
    bool needs;
  };
  // An empty dictionary stands for a record that has no deciding entitlement, which is a different
  // case from nullopt, where there is no record.
  const PlistDictionary none;
  const PlistDictionary noContainer{{"com.corvane.private.security.no-container", true}};
  const PlistDictionary required{{"com.corvane.private.security.container-required", true}};
  // Type 4 needs a container unless no-container is set, and types 6 and 7 need one without any
  // entitlement. Types 1, 2 and 5 need one only with container-required, and 0, 3, 8, 9 and 10 not
  // even then. Without a record, type 4 still answers yes and type 1 no.
  const Case cases[] = {
      {4, none, true},           {4, noContainer, false}, {6, none, true},  {7, none, true},
      {1, none, false},          {1, required, true},     {2, required, true}, {5, required, true},
      {3, required, false},      {0, required, false},    {8, required, false}, {9, required, false},
      {10, required, false},     {4, std::nullopt, true}, {1, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type));
    // The row's index makes the directory name, "n0" to "n14", so no case sees the entitlements
    // file of another. This needs c to be a reference into cases; with a copy the subtraction
    // would be meaningless.
    FakeSubject s = bundleAt("Platform.app", "n" + std::to_string(&c - cases), "com.example.platform");
    s.type = c.type;
    if (c.entitlements) {
      // A placeholder's entitlements come from its file: a record with exactly these.
      s.placeholder = true;
      PlistData bytes;
      ASSERT_TRUE(PlistEncodeXML(PlistValue(*c.entitlements), &bytes, nullptr));
      ksvtest::writeBytes(s.path + "/PlaceholderEntitlements.plist", bytes);
    } else {
      s.id = "com.example.not-the-signing-id";  // verification fails: no record
    }
    TNCodeSigningState state;
    ScopedLogCapture log;
    // The state is new, so needsDataContainer has to obtain the record by itself before it can
    // look at entitlements.
    EXPECT_EQ(state.needsDataContainer(s), c.needs);
    if (!c.entitlements && c.type == 1) {
      EXPECT_TRUE(log.contains("Code signature not verifiable so we don't have entitlements for this non-user app, "
                               "which means we can't determine if it needs a container."));
    }
  }
}

}  // namespace

namespace {

// The executable bundle's own operations run the same state: a real bundle
// directory verified once, pushed, and found in the cache by a second object.
TEST_F(TNCodeSigningStateTest, ExecutableBundleOperations) {
  FakeSubject copy = bundleAt("Platform.app", "staging", "com.example.platform");
  TNErrorRef error;
  auto bundle = TNExecutableBundle::initWithBundleURL(URL::fileURL(copy.path, true), &error);
  ASSERT_TRUE(bundle) << error->description();
  // Read from the bundle on disk, whereas the fake subject is simply told its identifier.
  ASSERT_EQ(bundle->identifier(), "com.example.platform");
  EXPECT_FALSE(bundle->_useInternalValidation());
  // The bundle is its own subject, so only the three flags and the error remain as arguments.
  TNCodeSigningInfoRef record = bundle->codeSigningInfoByValidatingResources(true, false, true, &error);
  ASSERT_TRUE(record) << error->description();
  EXPECT_EQ(bundle->codeSignatureVerificationState(), TNCodeSignatureVerificationStateVerified);
  EXPECT_EQ(bundle->codeSigningInfo(), record);
  ASSERT_TRUE(bundle->updateHDMWithCodeSigningInfoWithError(&error)) << error->description();

  auto again = TNExecutableBundle::initWithBundleURL(URL::fileURL(copy.path, true), &error);
  ASSERT_TRUE(again);
  // Reads the entry through the second object, which has validated nothing; the count of 1 below
  // is still the first object's.
  TNCodeSigningInfoRef cached = again->_codeSigningInfoFromHDM();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *record);
  EXPECT_EQ(validations_, 1);
  // The type decides what the next line means: a user app needs a container unless an entitlement
  // says otherwise.
  ASSERT_EQ(again->bundleType(), TNBundleTypeUserApp);
  EXPECT_TRUE(again->needsDataContainer());
  EXPECT_EQ(again->codeSignatureVerificationState(), TNCodeSignatureVerificationStateFromCache);
}

}  // namespace
