// A self-signed certificate for a stand-in HTTPS service on the loopback address, made with
// libcrypto: an EC P-256 key and a certificate valid for the IP address 127.0.0.1 and the
// name localhost, usable as its own certificate authority by a client that trusts it.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace ostvald::testsupport {

struct SelfSignedCert {
  std::filesystem::path cert_file;  // PEM certificate, also the CA file to trust
  std::filesystem::path key_file;   // PEM private key (mode 0600)
};

// Writes cert.pem and key.pem into `dir` (created when missing).
base::Result<SelfSignedCert> WriteSelfSignedCert(const std::filesystem::path& dir);

}  // namespace ostvald::testsupport
