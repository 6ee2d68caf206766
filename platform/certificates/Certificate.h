// Stands in for the platform's certificate library: an X.509 certificate from DER bytes, its
// subject summary and its organisation names.
// It does not do: trust evaluation, key extraction, or any other certificate field.
// Failure: bytes that are not one DER certificate give nullptr; a missing field gives nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"

class Certificate;
using CertificateRef = std::shared_ptr<const Certificate>;

class Certificate {
 public:
  // nullptr unless bytes hold exactly one DER certificate.
  static CertificateRef createWithData(const PlistData& bytes);
  ~Certificate();

  // The subject's common name, else its e-mail address, else its first
  // organisation or organisational unit: the name a person would know it by.
  std::optional<std::string> copySubjectSummary() const;
  // The subject's organisation names in certificate order; empty when none.
  std::vector<std::string> copyOrganization() const;

  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

 private:
  struct Impl;
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
