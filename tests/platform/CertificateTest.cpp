// Certificate summaries and organisations, read from certificates made by openssl.
#include "platform/certificates/Certificate.h"

#include <gtest/gtest.h>

#include "tests/platform/KSVFixtures.h"

// The summary is the common name; organisations come in certificate order.
TEST(Certificate, SummaryAndOrganisations) {
  std::string why;
  const std::string& fx = ksvtest::fixtures(&why);
  ASSERT_FALSE(fx.empty()) << why;
  CertificateRef one = Certificate::createWithData(ksvtest::readBytes(fx + "/certs/developer-leaf.der"));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->copySubjectSummary(), "Developer: Fixture Dev (TEAM123456)");
  EXPECT_EQ(one->copyOrganization(), std::vector<std::string>{"Fixture Dev Org"});
  CertificateRef two = Certificate::createWithData(ksvtest::readBytes(fx + "/certs/two-orgs-leaf.der"));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->copyOrganization(), (std::vector<std::string>{"First Org", "Second Org"}));
}

// Bytes that are not exactly one DER certificate give no certificate.
TEST(Certificate, RejectsWhatIsNotOneCertificate) {
  std::string why;
  const std::string& fx = ksvtest::fixtures(&why);
  ASSERT_FALSE(fx.empty()) << why;
  PlistData der = ksvtest::readBytes(fx + "/certs/platform-leaf.der");
  PlistData truncated(der.begin(), der.begin() + long(der.size() / 2));
  PlistData trailing = der;
  trailing.push_back(0);
  PlistData pem = ksvtest::readBytes(fx + "/certs/platform-leaf.pem");
  for (const PlistData& bytes : {PlistData{}, truncated, trailing, pem, PlistData{0x30, 0x82, 0xff, 0xff}}) {
    EXPECT_EQ(Certificate::createWithData(bytes), nullptr);
  }
}
