// The code-signature verifier over real signed fixtures, its handling of every shape of the
// library's answer, the signature mutex, and the wearable stub checks.
#include "library/codesign/TNCodeSigningVerifier.h"

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "library/base/TNErrors.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/ksv/libksv.h"
#include "platform/tallix/Tallix.h"
#include "tests/TestSupport.h"
#include "tests/platform/KSVFixtures.h"

namespace {

// A null error fails at once, so the lines after it may dereference freely. The expected number is
// widened to 64 bits before comparing: an unsigned 0xE8008001 stays 0xE8008001, while a negative
// signed value would be sign-extended and match nothing stored as a plain 32-bit code.
MATCHER_P(HasLibKSVNumber, number, "carries LibKSVErrorNumber " + ::testing::PrintToString(number)) {
  if (!arg) return false;
  const PlistValue* value = arg->userInfo().find(TNLibKSVErrorNumberKey);
  *result_listener << "which is " << arg->description();
  return value && value->uint64Value() == uint64_t(number);
}

// Shared setup for the tests that need real bundles. Every test gets its own device root, and
// whatever it changes in process-wide state is put back in TearDown.
class TNCodeSigningVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KSV_REQUIRE_FIXTURES();
    root_ = std::make_unique<ksvtest::DeviceRootWithAnchors>();
    fx_ = ksvtest::fixtures();
  }
  // The library hook is static, so it outlives the test that set it. Several tests install lambdas
  // that capture locals by reference; clearing the hook here, which also runs after a fatal
  // assertion, keeps a later test from calling into a dead stack frame.
  void TearDown() override {
    TNCodeSigningVerifier::setLibraryForTesting(nullptr);
    root_.reset();
    SentiqResetForTesting();
  }
  // The same path goes in as URL and as text, and it is the path the tests expect to find in log
  // lines and error descriptions.
  std::shared_ptr<TNCodeSigningVerifier> verifierFor(const std::string& app) {
    std::string path = fx_ + "/apps/" + app;
    return TNCodeSigningVerifier::codeSigningVerifierForBundleAtURL(URL::fileURL(path, true), path);
  }
  // A fatal assertion only leaves the function it stands in, so when the install fails the calling
  // test is marked failed but runs on.
  void installProfile(const std::string& name) { ASSERT_EQ(ksvtest::installFixtureProfile(name), 0u); }
  std::unique_ptr<ksvtest::DeviceRootWithAnchors> root_;
  std::string fx_;
};

// A platform-signed bundle gives the signer's summary, first organisation, identifier and entitlements.
TEST_F(TNCodeSigningVerifierTest, PlatformSignedBundle) {
  ScopedLogCapture log;
  auto verifier = verifierFor("Platform.app");
  verifier->setValidateResources(true);
  TNErrorRef error;
  // The streamed part is evaluated only when the assertion fails, so the error is not dereferenced
  // on success, when it may be null.
  ASSERT_TRUE(verifier->performValidationWithError(&error)) << error->description();
  const TNCodeSigningInfoRef& info = verifier->signingInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->signerIdentity(), "Fixture Platform Signing");
  EXPECT_EQ(info->signerOrganization(), "Fixture Platform");
  EXPECT_EQ(info->codeInfoIdentifier(), "com.example.platform");
  ASSERT_TRUE(info->entitlements());
  EXPECT_TRUE(info->entitlements()->find("platform-application")->boolValue());
  // The four flags are joined so that one true value fails the check: a platform signature must
  // not be reported as coming from a profile or as ad hoc.
  EXPECT_FALSE(info->validatedByProfile() || info->validatedByUPP() || info->isAdHocSigned() ||
               info->validatedByFreeProfile());
  bool logged = false;
  // Searching with rfind from position 0 is a prefix test. The options printed after the prefix
  // are left open, so the check does not depend on how they are formatted.
  for (const auto& line : log.lines()) {
    logged |= line.level == 7 && line.message.rfind("Verifying signature of " + fx_ + "/apps/Platform.app with options", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

// Ad hoc: a record without identity when allowed; code 13 with the library's number when not.
TEST_F(TNCodeSigningVerifierTest, AdHocSignature) {
  // One verifier serves the whole test: the refusal must leave it without signing info, yet still
  // usable once ad hoc signing is allowed.
  auto verifier = verifierFor("AdHoc.app");
  TNErrorRef error;
  EXPECT_FALSE(verifier->performValidationWithError(&error));
  EXPECT_THAT(error, HasCode(13));
  EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "ApplicationVerificationFailed"));
  EXPECT_THAT(error, HasLibKSVNumber(kKSVErrorAdHocNotAllowed));
  EXPECT_THAT(error, HasDescription(TNFormat("Failed to verify code signature of %@ : 0x%08x (%@)",
                                             fx_ + "/apps/AdHoc.app", kKSVErrorAdHocNotAllowed,
                                             KSVCopyErrorStringForErrorCode(kKSVErrorAdHocNotAllowed))));
  EXPECT_EQ(verifier->signingInfo(), nullptr);

  verifier->setAllowAdhocSigning(true);
  ASSERT_TRUE(verifier->performValidationWithError(nullptr));
  // Held by value, not by reference. A reference to the verifier's own member would follow a
  // replacement, and the comparison after the second run would then compare the member with
  // itself.
  TNCodeSigningInfoRef first = verifier->signingInfo();
  ASSERT_TRUE(verifier->performValidationWithError(nullptr));
  EXPECT_EQ(verifier->signingInfo(), first);  // set once, by the first success
  EXPECT_TRUE(verifier->signingInfo()->isAdHocSigned());
  EXPECT_EQ(verifier->signingInfo()->signerIdentity(), std::nullopt);
  EXPECT_EQ(verifier->signingInfo()->signerOrganization(), std::nullopt);
}

// Two organisations: the first is used and a notice names both.
TEST_F(TNCodeSigningVerifierTest, TwoOrganisationsPickTheFirst) {
  ScopedLogCapture log;
  auto verifier = verifierFor("TwoOrgs.app");
  ASSERT_TRUE(verifier->performValidationWithError(nullptr));
  EXPECT_EQ(verifier->signingInfo()->signerOrganization(), "First Org");
  bool noticed = false;
  for (const auto& line : log.lines()) {
    // The message must begin with the bundle's path and the choice made; the second name may stand
    // anywhere after that, so the layout of the list is not fixed here.
    noticed |= line.level == 5 && line.message.find("Multiple signer organizations found for " + fx_ +
                                                    "/apps/TwoOrgs.app; picking the first one of") == 0 &&
               line.message.find("Second Org") != std::string::npos;
  }
  EXPECT_TRUE(noticed);
}

// Profile flags come through; a universal profile also counts an install.
TEST_F(TNCodeSigningVerifierTest, ProfileFlagsAndUniversalCounter) {
  installProfile("all-devices");
  auto verifier = verifierFor("Developer.app");
  ASSERT_TRUE(verifier->performValidationWithError(nullptr));
  EXPECT_TRUE(verifier->signingInfo()->validatedByProfile());
  EXPECT_TRUE(verifier->signingInfo()->validatedByUPP());
  EXPECT_FALSE(verifier->signingInfo()->validatedByFreeProfile());
  // An exact 1 holds only if counting starts from nothing in this test; the same value is checked
  // again below after a validation that must not add to it.
  EXPECT_EQ(TallixCopyValueForScalarKey("com.corvane.Tavrin.UPPInstallCounter"), 1);

  // The first profile has to go before the next is installed, otherwise it could still vouch for
  // the same bundle and the universal flag would stay set.
  ASSERT_EQ(ksvtest::run("rm -rf " + KSVProfilesDirectory()), "");
  installProfile("local");
  // A fresh verifier is needed because signing info is kept from the first success; reusing the
  // old one would show the flags of the universal profile.
  auto local = verifierFor("Developer.app");
  ASSERT_TRUE(local->performValidationWithError(nullptr));
  EXPECT_TRUE(local->signingInfo()->validatedByFreeProfile());
  EXPECT_FALSE(local->signingInfo()->validatedByUPP());
  EXPECT_EQ(TallixCopyValueForScalarKey("com.corvane.Tavrin.UPPInstallCounter"), 1);
}

// Answers of the library that this class must refuse itself, with their messages.
TEST_F(TNCodeSigningVerifierTest, IncompleteLibraryAnswers) {
  PlistData noOrg = ksvtest::readBytes(fx_ + "/certs/no-org-leaf.der");
  PlistData noName = ksvtest::readBytes(fx_ + "/certs/no-name-leaf.der");
  std::string bundle = fx_ + "/apps/Platform.app";
  // Each row supplies enough to get past the step where the row before it stopped: a dictionary,
  // then certificate bytes, then a certificate that parses, then one with a summary but no
  // organisation. The order of the rows therefore follows the order of the extraction steps.
  struct Case {
    const char* name;
    // An empty optional means the library delivered no dictionary at all, which is a different
    // case from a dictionary that lacks the certificate.
    std::optional<PlistDictionary> info;
    const char* message;
  } cases[] = {
      {"no info", std::nullopt, "Failed to get info dictionary from KSVValidateSignatureAndCopyInfo when verifying %@"},
      {"no certificate", PlistDictionary{{kKSVValidationInfoSigningID, "x"}}, "Failed to extract signer identity from %@"},
      {"garbage certificate", PlistDictionary{{kKSVValidationInfoSignerCertificate, PlistData{1, 2, 3}}},
       "Could not create certificate from data for %@"},
      {"no summary", PlistDictionary{{kKSVValidationInfoSignerCertificate, noName}}, "Could not extract signer identity for %@"},
      {"no organisation", PlistDictionary{{kKSVValidationInfoSignerCertificate, noOrg}},
       "Could not extract signer organizations for %@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the row by reference works because the table lives until the end of the test, and
    // the hook is replaced on each pass and cleared in TearDown.
    TNCodeSigningVerifier::setLibraryForTesting(
        [&c](const std::string&, const PlistDictionary&, std::optional<PlistDictionary>* info) {
          *info = c.info;
          // Zero reports success, so each refusal below comes from the verifier's own reading of
          // the answer.
          return 0u;
        });
    auto verifier = verifierFor("Platform.app");
    TNErrorRef error;
    EXPECT_FALSE(verifier->performValidationWithError(&error));
    EXPECT_THAT(error, HasCode(13));
    // The library gave no error number here, so the verifier supplies this one. It is the same for
    // all five rows; only the description tells them apart.
    EXPECT_THAT(error, HasLibKSVNumber(0xE8008001u));
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "ApplicationVerificationFailed"));
    EXPECT_THAT(error, HasDescription(TNFormat(c.message, bundle)));
    EXPECT_EQ(verifier->signingInfo(), nullptr);
  }
}

// Missing or mistyped fields are logged and left out; the record is still made.
TEST_F(TNCodeSigningVerifierTest, LooseFieldsAreLogged) {
  // A real certificate carries the run past the identity and organisation steps, which would
  // otherwise refuse it before the loose fields are reached.
  PlistData cert = ksvtest::readBytes(fx_ + "/certs/platform-leaf.der");
  TNCodeSigningVerifier::setLibraryForTesting(
      [&](const std::string&, const PlistDictionary&, std::optional<PlistDictionary>* info) {
        *info = PlistDictionary{{kKSVValidationInfoSignerCertificate, cert},
                                {kKSVValidationInfoSigningID, 7},
                                {kKSVValidationInfoEntitlements, "no"},
                                {kKSVValidationInfoValidatedByUniversalProfile, "YES"}};
        return 0u;
      });
  // Capturing has to begin before validation, since the messages are written during that call.
  ScopedLogCapture log;
  auto verifier = verifierFor("Platform.app");
  ASSERT_TRUE(verifier->performValidationWithError(nullptr));
  EXPECT_EQ(verifier->signingInfo()->codeInfoIdentifier(), std::nullopt);
  EXPECT_EQ(verifier->signingInfo()->entitlements(), std::nullopt);
  // The text "YES" is not converted to a boolean: a flag of the wrong type counts as false.
  EXPECT_FALSE(verifier->signingInfo()->validatedByUPP());
  std::string bundle = fx_ + "/apps/Platform.app";
  EXPECT_TRUE(log.contains("Could not extract validated by profile key for " + bundle));
  EXPECT_TRUE(log.contains("Could not get code info identifier from " + bundle));
  EXPECT_TRUE(log.contains("Could not get entitlements from " + bundle));
}

// Error numbers of the library, of POSIX and of anything else are described apart.
TEST(TNCodeSigningVerifierErrors, ErrorStrings) {
  EXPECT_EQ(TNCodeSigningVerifier::errorStringForKSVError(kKSVErrorCodePageHashMismatch),
            KSVCopyErrorStringForErrorCode(kKSVErrorCodePageHashMismatch));
  EXPECT_EQ(TNCodeSigningVerifier::errorStringForKSVError(KSVPOSIXErrorNumber(2)),
            TNFormat("POSIX error %d (%s)", 2, strerror(2)));
  // Numbers composed with KSVErrorNumber can land here too, so being well formed is not enough to
  // be recognised. The fallback prints plain hex, for example "Unknown error: 0x12345678".
  for (uint32_t other : {0x12345678u, KSVErrorNumber(0x3A, 3, 2), KSVErrorNumber(0, 2, 1), 0xffffffffu}) {
    EXPECT_EQ(TNCodeSigningVerifier::errorStringForKSVError(other), TNFormat("Unknown error: 0x%x", other));
  }
}

// Library calls are entered one at a time, the mutex held for the whole call.
TEST(TNCodeSigningVerifierMutex, SerialisesLibraryCalls) {
  // The mutex and condition variable park the first call inside the fake library until the main
  // thread lets it go; the atomics record what the calls did across threads.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<int> calls{0};
  TNCodeSigningVerifier::setLibraryForTesting(
      [&](const std::string& path, const PlistDictionary&, std::optional<PlistDictionary>*) {
        int now = ++inFlight;
        int seen = maxInFlight.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
        // either when now has been stored or when another thread has already recorded a value at
        // least as large. With now 2 and seen 1, it stores 2.
        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {}
        if (path == "/first") {
          std::unique_lock<std::mutex> lock(m);
          inside = true;
          cv.notify_all();
          // Waiting gives up m, so the main thread can take it to set release, while the signature
          // mutex stays held by the caller of this function.
          cv.wait(lock, [&] { return release; });
        }
        // Yielding while still counted as in flight gives other threads a chance to enter, so a
        // missing lock would show up as a maximum above 1.
        for (int i = 0; i < 100; i++) std::this_thread::yield();
        --inFlight;
        ++calls;
        // A nonzero result stands for failure, so no info dictionary has to be filled in; the
        // callers discard the result.
        return 1u;
      });
  std::thread first([] { (void)TNCodeSigningVerifier::_validateSignatureAndCopyInfoForURL(URL::fileURL("/first"), {}, nullptr); });
  {
    std::unique_lock<std::mutex> lock(m);
    // Without this wait the try_lock below could run before the first call has taken the mutex. It
    // runs on the main thread, which does not own the mutex, as try_lock requires.
    cv.wait(lock, [&] { return inside; });
  }
  // While one call is inside, the mutex is held.
  EXPECT_FALSE(TNCodeSigningVerifier::signatureMutexForTesting().try_lock());
  // These threads start while the first call is still parked, so their calls pile up behind the
  // mutex and compete once it is released.
  std::vector<std::thread> others;
  for (int t = 0; t < 8; t++) {
    others.emplace_back([] {
      for (int i = 0; i < 20; i++) (void)TNCodeSigningVerifier::_validateSignatureAndCopyInfoForURL(URL::fileURL("/x"), {}, nullptr);
    });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  for (auto& t : others) t.join();
  // One call from the first thread plus 8 threads times 20 calls makes 161. Both counters are read
  // after all the joins, when no call can still be running.
  EXPECT_EQ(calls.load(), 161);
  EXPECT_EQ(maxInFlight.load(), 1);
  // This test does not use the fixture, so it clears the hook itself. That must come after the
  // joins and before the captured locals go out of scope.
  TNCodeSigningVerifier::setLibraryForTesting(nullptr);
}

// --- wearable stubs ---------------------------------------------------------

std::string base64(const PlistData& bytes) {
  // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a terminating NUL, hence the extra byte. For a 20-byte digest: (20 + 2) / 3 = 7 groups, 28
  // characters, 29 bytes reserved. The returned length leaves out the NUL, so the resize trims to
  // 28.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

class TNGlimmetStubTest : public TNCodeSigningVerifierTest {
 protected:
  // A wearable app directory with the given executable and, optionally, a stub.
  std::pair<URL, URL> wearable(const std::string& executable, const std::string& stub) {
    // The counter gives each call in a test its own directory, so a stub copied for one case
    // cannot be found by the next.
    std::string app = root_->path() + "/W" + std::to_string(counter_++) + ".app";
    // A non-fatal check is used because a fatal one cannot stand in a function that returns a
    // value. The executable is named W whatever its source was.
    EXPECT_EQ(ksvtest::run("mkdir -p " + app + " && cp " + fx_ + "/bin/" + executable + " " + app + "/W"), "");
    // An empty name leaves out the stub directory altogether, which is what makes validation fall
    // back to the built-in table.
    if (!stub.empty()) {
      EXPECT_EQ(ksvtest::run("mkdir -p " + app + "/_GlimmetStub && cp " + fx_ + "/stubs/" + stub + "/GM " + app +
                             "/_GlimmetStub/GM"),
                "");
    }
    return {URL::fileURL(app, true), URL::fileURL(app + "/W")};
  }
  int counter_ = 0;
};

// The built-in trusted digests are the hashes of the stubs the fixture script builds.
TEST_F(TNGlimmetStubTest, BuiltInDigestsMatchFixtureStubs) {
  // The digests are looked up by processor type and subtype packed into one number; both are 12
  // for the slice these tests use.
  uint64_t key = TNSignatureAgnosticHasher::packedNumberForCPUType(12, 12);
  const char* builtIn[] = {kTNBuiltInGlimmetV1StubDigest, kTNBuiltInGlimmetV2StubDigest};
  for (int version = 1; version <= 2; version++) {
    SCOPED_TRACE(version);
    auto hasher = TNSignatureAgnosticHasher::initWithExecutable(
        URL::fileURL(fx_ + "/stubs/v" + std::to_string(version) + "/GM"), std::string("__glimmet"));
    ASSERT_TRUE(hasher->performHashWithError(nullptr));
    // Checked fatally first, because at() throws when the key is absent.
    ASSERT_EQ(hasher->hashes().count(key), 1u);
    EXPECT_EQ(base64(hasher->hashes().at(key)), builtIn[version - 1]);
    // The line above compares the text constant; this one compares the raw bytes in the table, so
    // the decoding of the constant is covered as well.
    EXPECT_EQ(TNCodeSigningVerifier::trustedGlimmetStubHashes(version).at(key), hasher->hashes().at(key));
  }
}

// A setting of 20 bytes replaces the built-in digest; anything else is ignored.
TEST_F(TNGlimmetStubTest, DigestSettingReplacesBuiltIn) {
  uint64_t key = TNSignatureAgnosticHasher::packedNumberForCPUType(12, 12);
  UserDefaults defaults("com.corvane.tavrin");
  // Parentheses make 20 bytes of value 0xAB; braces would make a list of two elements.
  PlistData digest(20, 0xAB);
  ASSERT_TRUE(defaults.setObject(kTNTrustedGlimmetV1StubDigestKey, base64(digest)));
  EXPECT_EQ(TNCodeSigningVerifier::trustedGlimmetStubHashes(1).at(key), digest);
  // With 19 bytes the value is one short of a digest, so the version 2 entry must keep its
  // built-in value. Each version has its own setting, and the change to version 1 above does not
  // affect it.
  ASSERT_TRUE(defaults.setObject(kTNTrustedGlimmetV2StubDigestKey, PlistData(19, 1)));
  EXPECT_EQ(base64(TNCodeSigningVerifier::trustedGlimmetStubHashes(2).at(key)), kTNBuiltInGlimmetV2StubDigest);
}

// With a stub in the bundle, its hashes are the reference; each way to differ has its message.
TEST_F(TNGlimmetStubTest, AgainstShippedStub) {
  installProfile("all-devices");
  // Rows after the first keep one half of the genuine pair and change the other: two swap the
  // executable, three swap the stub. Paths are written as tokens because each row's bundle
  // directory is created only inside the loop.
  struct Case {
    const char* name;
    const char* executable;
    const char* stub;
    const char* message;  // nullptr: passes; "%1" stands for the stub path, "%2" for the executable
  } cases[] = {
      {"genuine", "gm-v1", "v1", nullptr},
      {"other build", "gm-v2", "v1", "Executable at %2 did not match stub hash for cputype 12 cpusubtype 12: "},
      {"extra slice", "gm-v1-fat", "v1", "Did not validate all slice hashes on executable %2; unchecked hashes: "},
      {"stub without section", "gm-v1", "no-section", "Stub %1 does not have required section __glimmet"},
      {"stub of another identifier", "gm-v1", "wrong-id",
       "Executable stub at %1 had unexpected signing identifier 'com.example.GM'; expected com.corvane.GM."},
      {"stub under a profile", "gm-v1", "profile", "Executable stub at %1 not signed by Corvane."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [bundle, executable] = wearable(c.executable, c.stub);
    TNErrorRef error;
    bool ok = TNCodeSigningVerifier::validateGlimmetV1StubExecutableAtURL(bundle, executable, &error);
    if (!c.message) {
      // A failing call might leave the error null, so it is tested before its description is
      // printed.
      EXPECT_TRUE(ok) << (error ? error->description() : "");
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_THAT(error, HasCode(72));
    EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "InvalidStubExecutable"));
    std::string expected = c.message;
    std::string stubPath = bundle.path() + "/_GlimmetStub/GM";
    for (auto [token, value] : {std::pair<std::string, std::string>{"%1", stubPath}, {"%2", executable.path()}}) {
      // Replaces every occurrence of the token, searching from the start each time. It ends
      // because the inserted path does not itself contain the token.
      for (size_t at; (at = expected.find(token)) != std::string::npos;) expected.replace(at, 2, value);
    }
    ASSERT_NE(error->localizedDescription(), nullptr);
    // Only the beginning is compared, since some messages go on to list hashes after the expected
    // text.
    EXPECT_EQ(error->localizedDescription()->substr(0, expected.size()), expected);
  }
}

// Without a stub the built-in table decides: only the matching single slice passes.
TEST_F(TNGlimmetStubTest, AgainstBuiltInTable) {
  auto [v1Bundle, v1] = wearable("gm-v1", "");
  EXPECT_TRUE(TNCodeSigningVerifier::validateGlimmetV1StubExecutableAtURL(v1Bundle, v1, nullptr));
  TNErrorRef error;
  // The same executable passes as version 1 and fails as version 2, so the two tables are kept
  // apart.
  EXPECT_FALSE(TNCodeSigningVerifier::validateGlimmetV2StubExecutableAtURL(v1Bundle, v1, &error));
  EXPECT_THAT(error, HasCode(72));
  auto [v2Bundle, v2] = wearable("gm-v2", "");
  EXPECT_TRUE(TNCodeSigningVerifier::validateGlimmetV2StubExecutableAtURL(v2Bundle, v2, nullptr));
  auto [fatBundle, fat] = wearable("gm-v1-fat", "");
  // One slice matches the table, but the file holds another with no reference hash. A match alone
  // is not enough: every slice must be accounted for.
  EXPECT_FALSE(TNCodeSigningVerifier::validateGlimmetV1StubExecutableAtURL(fatBundle, fat, &error));
  ASSERT_NE(error->localizedDescription(), nullptr);
  EXPECT_EQ(error->localizedDescription()->rfind("Did not validate all slice hashes on executable " + fat.path(), 0), 0u);
  // An executable that cannot be hashed.
  auto [badBundle, bad] = wearable("m.c", "");
  EXPECT_FALSE(TNCodeSigningVerifier::validateGlimmetV1StubExecutableAtURL(badBundle, bad, &error));
  EXPECT_THAT(error, HasDescription("Unable to compute hash for executable " + bad.path()));
  // The outer error names the executable, and the hasher's own failure has to stay reachable
  // beneath it as the cause.
  EXPECT_NE(error->underlyingError(), nullptr);
}

}  // namespace
