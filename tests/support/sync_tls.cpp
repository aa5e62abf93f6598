/*
 * Builds a self-signed certificate in memory, then writes it and its key as PEM files. The key
 * comes first, the certificate is filled in and signed with it, and the PEM files are opened only
 * once signing has succeeded. Failures return as error results, and the deleters free the OpenSSL
 * objects on every return path.
 */
#include "support/sync_tls.h"

#include <cstdio>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "base/files.h"

namespace ostvald::testsupport {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

base::Error OpenSslError(std::string_view what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return base::Error(std::string(what) + ": " + buf);
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext adds
// a copy, so ext still frees its own.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

base::Status WritePem(const std::filesystem::path& path, mode_t mode, auto&& write) {
  // fchmod runs before the callback, while the file is still empty, and its mode is not narrowed
  // by the umask.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return base::Fail("open " + path.string());
  ::fchmod(fileno(f), mode);
  const bool ok = write(f);
  // Buffered bytes may leave the process only here, so a failed close counts as a failed write.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return std::unexpected(OpenSslError("write " + path.string()));
  return base::Ok();
}

}  // namespace

base::Result<SelfSignedCert> WriteSelfSignedCert(const std::filesystem::path& dir) {
  if (auto ok = base::MakeDirs(dir, 0700); !ok) return std::unexpected(ok.error());
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(OpenSslError("generate key"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) return std::unexpected(OpenSslError("new certificate"));
  X509* c = cert.get();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  // The "hash" key identifier below is computed from this public key, so it must be set before the
  // extensions.
  X509_set_pubkey(c, key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  if (!AddExtension(c, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !AddExtension(c, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(c, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(c, NID_subject_key_identifier, "hash"))
    return std::unexpected(OpenSslError("certificate extensions"));
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(c, key.get(), EVP_sha256()) == 0) return std::unexpected(OpenSslError("sign certificate"));

  SelfSignedCert out{dir / "cert.pem", dir / "key.pem"};
  if (auto ok = WritePem(out.key_file, 0600,
                         [&](FILE* f) {
                           return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
                         });
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = WritePem(out.cert_file, 0644, [&](FILE* f) { return PEM_write_X509(f, c) == 1; }); !ok)
    return std::unexpected(ok.error());
  return out;
}

}  // namespace ostvald::testsupport
