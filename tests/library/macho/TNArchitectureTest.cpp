// Tests of the architecture check against the emulated device's CPU and its
// 32-bit switch, over real fixtures and hand-made headers.
#include "library/macho/TNArchitecture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "library/base/TNErrors.h"
#include "platform/deviceprops/Sentiq.h"
#include "tests/MachOTestSupport.h"

using namespace macho_test;
using ::testing::HasSubstr;

namespace {
// Runs the check against a made-up host. CPU type, subtype and the 32-bit switch are Sentiq
// answers held outside the fixture, so SetUp and TearDown both clear them, and a test may change
// them between two checks of the same file.
class TNArchitectureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first, as it would otherwise wipe the answers set next. Each test then
    // starts as a 64-bit ARM host, subtype 0, with 32-bit apps off.
    SentiqResetForTesting();
    setHost(kMachOCPUTypeARM64, 0);
    allow32Bit(false);
  }
  void TearDown() override { SentiqResetForTesting(); }
  static void setHost(int32_t type, int32_t subtype) {
    SentiqSetAnswerForTesting("CPUType", PlistValue(type));
    SentiqSetAnswerForTesting("CPUSubtype", PlistValue(subtype));
  }
  static void allow32Bit(bool allowed) { SentiqSetAnswerForTesting(kTNThirtyTwoBitAppsAllowedProperty, PlistValue(allowed)); }

  // Runs the check; on failure returns the code and message through the out-parameters.
  static bool check(const std::string& path, int64_t* code = nullptr, std::string* message = nullptr,
                    TNErrorRef* out = nullptr) {
    TNErrorRef error;
    bool ok = TNMachOFileMatchesMyArchitecture(path.c_str(), &error);
    // Success and a nil error must go together, so every call through this helper also tests that
    // pairing.
    EXPECT_EQ(ok, error == nullptr);
    if (error) {
      // Code and message are written only on failure. After a success they keep the caller's
      // values, which is why callers start them at 0 and empty.
      if (code) *code = error->code();
      if (message) *message = error->localizedDescription() ? *error->localizedDescription() : "";
      // Code 15 carries the legacy name; code 4 none.
      const std::string* legacy = error->userInfo().string(TNLegacyErrorStringKey);
      if (error->code() == 15) {
        EXPECT_TRUE(legacy && *legacy == "IncorrectArchitecture");
      } else {
        EXPECT_EQ(legacy, nullptr);
      }
    }
    // Unlike the other two, this is written on success as well, and then becomes nil.
    if (out) *out = error;
    return ok;
  }

  ScopedDeviceRoot root_;
  TempDir files_;
};

std::vector<uint8_t> ThinHeader(bool is64, int32_t type, int32_t subtype) {
  return Thin({}, {.is64 = is64, .cputype = type, .cpusubtype = subtype, .totalSize = 64});
}
}  // namespace

// The real fixtures on a 64-bit ARM phone, with and without 32-bit apps.
TEST_F(TNArchitectureTest, FixturesOnA64BitPhone) {
  TN_REQUIRE_MACHO_FIXTURES();
  EXPECT_TRUE(check(Fixture("arm64")));
  EXPECT_TRUE(check(Fixture("fat")));  // the best entry is the 64-bit one
  int64_t code = 0;
  std::string message;
  EXPECT_FALSE(check(Fixture("armv7k"), &code, &message));
  EXPECT_EQ(code, 15);
  EXPECT_EQ(message, "This app is 32-bit only, but 32-bit apps are not allowed on this platform.");
  // Only the switch changes before the same file is checked again, so the refusal above came from
  // the switch, and its new value must take effect at once.
  allow32Bit(true);
  EXPECT_TRUE(check(Fixture("armv7k")));
}

// Hand-made headers: each gives the expected answer, code and message.
TEST_F(TNArchitectureTest, HeadersTable) {
  const int32_t x86_64 = 0x01000007;
  auto fatOf = [](std::vector<FatEntry> entries) { return Fat(entries, {}, 4096); };
  auto swapped64 = ThinHeader(true, kMachOCPUTypeARM64, 0);
  // Reverses each of the eight 4-byte fields in the 32-byte 64-bit header, from bytes 0-3 to bytes
  // 28-31. The magic then reads as swapped, and the CPU type matches only if the check swaps it
  // back.
  for (size_t i = 0; i < 32; i += 4) std::reverse(swapped64.begin() + i, swapped64.begin() + i + 4);
  // Short files fail in two ways. Two bytes cannot hold a magic and give code 4, while 20 bytes (a
  // 32-bit header needs 28) or 30 (a 64-bit one needs 32) have a magic and give code 15. In the
  // malformed fat row, two 20-byte entries after the 8-byte header need 48 bytes, but the file has
  // 40.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // On in most rows that fail for another reason, so that the switch cannot be what refused the
    // file.
    bool allow32;
    bool ok;
    // Code and message are compared only when ok is false; rows that pass hold 0 and an empty
    // string.
    int64_t code;
    std::string message;  // the file's path replaces "%s"
  } cases[] = {
      {"fat, 64-bit and 32-bit", fatOf({{kMachOCPUTypeARM, 9, 4096, 1}, {kMachOCPUTypeARM64, 0, 8192, 1}}), false, true, 0, ""},
      {"fat, only 32-bit runs", fatOf({{kMachOCPUTypeARM, 12, 4096, 1}, {x86_64, 3, 8192, 1}}), false, false, 15,
       "The best architecture for this device is 32-bit, but 32-bit apps are not allowed on this platform."},
      {"fat, only 32-bit runs, allowed", fatOf({{kMachOCPUTypeARM, 12, 4096, 1}, {x86_64, 3, 8192, 1}}), true, true, 0, ""},
      {"fat, nothing runs", fatOf({{x86_64, 3, 4096, 1}}), true, false, 15, "Failed to find matching arch for FAT input file %s"},
      {"fat, newer subtype only", fatOf({{kMachOCPUTypeARM64, 2, 4096, 1}}), true, false, 15,
       "Failed to find matching arch for FAT input file %s"},
      {"fat, entries past the file", Fat({}, {}, 40, 2), false, false, 4, "Malformed fat file: %s"},
      {"fat, no entries", Fat({}, {}, 8), false, false, 15, "Failed to find matching arch for FAT input file %s"},
      {"thin 64-bit", ThinHeader(true, kMachOCPUTypeARM64, 0), false, true, 0, ""},
      {"thin 64-bit, other byte order", swapped64, false, true, 0, ""},
      {"thin 64-bit of another CPU", ThinHeader(true, x86_64, 3), false, false, 15,
       "Failed to find matching arch for 64-bit Mach-O input file %s"},
      {"thin 32-bit, not allowed", ThinHeader(false, kMachOCPUTypeARM, 12), false, false, 15,
       "This app is 32-bit only, but 32-bit apps are not allowed on this platform."},
      {"thin 32-bit of another CPU", ThinHeader(false, 7, 3), true, false, 15,
       "Failed to find matching arch for 32-bit Mach-O input file %s"},
      {"32-bit magic, 20 bytes", Bytes().u32(kMachOMagic32).zeros(16).b, true, false, 15,
       "Unknown binary format for input file %s."},
      {"32-bit magic only", Bytes().u32(kMachOMagic32).b, false, false, 15, "Unknown binary format for input file %s."},
      {"64-bit magic, 30 bytes", Bytes().u32(kMachOMagic64).zeros(26).b, true, false, 15,
       "Unknown binary format for input file %s."},
      {"unknown magic", std::vector<uint8_t>(64, 0x41), true, false, 15, "Unknown binary format for input file %s."},
      {"two bytes", {0xCA, 0xFE}, true, false, 4, "Failed to read header for file %s: Input/output error"},
      {"empty", {}, true, false, 4, "Failed to read header for file %s: Input/output error"},
  };
  for (const auto& c : cases) {
    // Set for every row, because the answer from the row before would otherwise stay.
    allow32Bit(c.allow32);
    std::string path = files_.write("case", c.bytes);
    int64_t code = 0;
    std::string message;
    EXPECT_EQ(check(path, &code, &message), c.ok) << c.what;
    if (!c.ok) {
      std::string expected = c.message;
      // Replaces the two characters of the placeholder with the path just written. Messages about
      // 32-bit apps have none and are compared as they stand.
      if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
      EXPECT_EQ(code, c.code) << c.what;
      EXPECT_EQ(message, expected) << c.what;
    }
  }
}

// A 32-bit ARMv8 host takes a 64-bit ARM slice under its 32-bit type; other 32-bit hosts do not.
TEST_F(TNArchitectureTest, ThirtyTwoBitARMv8HostRunsARM64Slices) {
  std::string path = files_.write("arm64", ThinHeader(true, kMachOCPUTypeARM64, 0));
  setHost(kMachOCPUTypeARM, kMachOCPUSubtypeARMV8);
  EXPECT_TRUE(check(path));
  // The CPU type stays the same and only the subtype differs, so the subtype alone decides whether
  // the 64-bit slice runs.
  setHost(kMachOCPUTypeARM, kMachOCPUSubtypeARMV7K);
  int64_t code = 0;
  EXPECT_FALSE(check(path, &code));
  EXPECT_EQ(code, 15);
}

// Input problems are code 4, with the POSIX error underneath where there is one.
TEST_F(TNArchitectureTest, InputProblems) {
  TNErrorRef error;
  // Called directly, since the helper takes a std::string, which cannot hold a null path.
  EXPECT_FALSE(TNMachOFileMatchesMyArchitecture(nullptr, &error));
  EXPECT_THAT(error, HasCode(4));
  EXPECT_THAT(error, HasDescription("input path is NULL"));
  EXPECT_THAT(error, HasUserInfoString(TNFunctionNameErrorKey, "TNMachOFileMatchesMyArchitecture"));

  // The target is a file the check accepts, so the failures below come from the link and from the
  // missing host type, not from its contents.
  std::string target = files_.write("arm64", ThinHeader(true, kMachOCPUTypeARM64, 0));
  std::string link = files_.path() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  int64_t code = 0;
  std::string message;
  EXPECT_FALSE(check(link, &code, &message, &error));
  EXPECT_EQ(code, 4);
  EXPECT_THAT(message, HasSubstr("can't open input file " + link + ": "));
  ASSERT_TRUE(error->underlyingError());
  // ELOOP is what open gives for a symbolic link when told not to follow it, so even a link to a
  // good file is refused.
  EXPECT_THAT(error->underlyingError(), HasDomainAndCode(kPOSIXErrorDomain, ELOOP));

  // An empty value takes the place of the type set in SetUp, leaving the host unknown.
  SentiqSetAnswerForTesting("CPUType", PlistValue());
  EXPECT_FALSE(check(target, &code, &message));
  EXPECT_EQ(code, 4);
  EXPECT_EQ(message, "Error getting host arch info");
}

// The installed device-property file describes a 64-bit ARM phone the check accepts arm64 on.
TEST_F(TNArchitectureTest, DefaultDeviceProperties) {
  // Drops the answers from SetUp, so that the properties come from the file copied below and not
  // from the overrides.
  SentiqResetForTesting();
  std::string dir = root_.path() + "/System/Library/DeviceProperties";
  // The copy goes under the test's own device root. The two commands are joined by &&, so a zero
  // status means both worked.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && cp '" TN_SOURCE_DIR "/tools/default-device-properties.plist' '" +
                         dir + "/DeviceProperties.plist'").c_str()),
            0);
  EXPECT_TRUE(check(files_.write("arm64", ThinHeader(true, kMachOCPUTypeARM64, 0))));
  EXPECT_FALSE(check(files_.write("armv7k", ThinHeader(false, kMachOCPUTypeARM, 12))));
}
