// The install request called in the daemon's own process, for what no client
// can send over the service layer (which carries only absolute file URLs).
#include <string>

#include "daemon/service/TNClientConnection.h"
#include "library/base/TNErrors.h"
#include "tests/TestSupport.h"

namespace {

// A URL that names no absolute path the system could take is refused with
// code 25 before the limiter or the installer is reached, and the reply
// comes at once, without the last callback.
TEST(TNInstallRequestTest, RefusesURLsThatAreNoAbsoluteFileURL) {
  auto connection = std::make_shared<TNClientConnection>();
  for (const std::string& path : {std::string("relative/App.zip"), std::string("/tmp/App\0.zip", 13)}) {
    SCOPED_TRACE(path);
    bool replied = false;
    connection->installURL(PiporaValue(URL::fileURL(path)), PiporaValue(), [&](PlistValue receipt, TNErrorRef error) {
      replied = true;
      EXPECT_TRUE(receipt.isNull());
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 25));
      EXPECT_THAT(error, HasDescription("URL provided to install was not a file URL"));
      EXPECT_THAT(error, HasUserInfoString("LegacyErrorString", "MissingPackagePath"));
    });
    EXPECT_TRUE(replied);
  }
}

// Options that are not a dictionary are refused with code 25 whatever they
// hold, never read as keys.
TEST(TNInstallRequestTest, OptionsOfAnotherTypeAreRefusedWithoutReadingKeys) {
  auto connection = std::make_shared<TNClientConnection>();
  for (const PlistValue& options : {PlistValue(PlistArray{"SkipBlacklist", "VerifyForMigrator"}),
                                    PlistValue("PackageType"), PlistValue(7)}) {
    TNErrorRef got;
    connection->installURL(PiporaValue(URL::fileURL("/tmp/App.zip")), PiporaValue(options),
                           [&](PlistValue, TNErrorRef error) { got = error; });
    EXPECT_THAT(got, HasDomainAndCode(TNInstallerErrorDomain, 25));
    EXPECT_THAT(got, HasDescription("Options provided was not a dictionary"));
  }
}

}  // namespace
