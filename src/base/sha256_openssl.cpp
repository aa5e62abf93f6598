// SHA-256 and random bytes from OpenSSL's libcrypto.
#include <new>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/sha256.h"

namespace ostvald::base {

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> digest{};
  unsigned len = 0;
  // EVP_Digest only fails on allocation failure, which we treat like any other OOM.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
  return digest;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

}  // namespace ostvald::base
