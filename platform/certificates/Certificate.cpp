// X.509 certificates read with OpenSSL.
#include "platform/certificates/Certificate.h"

#include <openssl/err.h>
#include <openssl/x509.h>

// Parses one DER certificate with OpenSSL and reads names from its subject. Impl owns the X509 and
// frees it with the Certificate, so the lookups borrow the subject name without freeing it. Values
// are copied out as UTF-8 strings.
struct Certificate::Impl {
  X509* cert = nullptr;
  ~Impl() { X509_free(cert); }
};

namespace {

std::vector<std::string> entriesOf(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  // Starting at -1 includes entry 0; passing the last index back continues after it.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    // A negative length means conversion failed and left no buffer to free, so the entry is
    // skipped.
    if (length < 0) continue;
    out.emplace_back(reinterpret_cast<char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
  }
  return out;
}

}  // namespace

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

CertificateRef Certificate::createWithData(const PlistData& bytes) {
  if (bytes.empty() || bytes.size() > (1u << 20)) return nullptr;
  const unsigned char* p = bytes.data();
  X509* cert = d2i_X509(nullptr, &p, long(bytes.size()));
  ERR_clear_error();
  if (!cert) return nullptr;
  // d2i_X509 moves p past what it parsed, so trailing bytes make the input invalid.
  if (p != bytes.data() + bytes.size()) {
    X509_free(cert);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->cert = cert;
  return CertificateRef(new Certificate(std::move(impl)));
}

std::optional<std::string> Certificate::copySubjectSummary() const {
  X509_NAME* subject = X509_get_subject_name(impl_->cert);
  for (int nid : {NID_commonName, NID_pkcs9_emailAddress, NID_organizationName, NID_organizationalUnitName}) {
    std::vector<std::string> values = entriesOf(subject, nid);
    // The first kind present wins, and its first value is used even if that string is empty.
    if (!values.empty()) return values.front();
  }
  return std::nullopt;
}

std::vector<std::string> Certificate::copyOrganization() const {
  return entriesOf(X509_get_subject_name(impl_->cert), NID_organizationName);
}
