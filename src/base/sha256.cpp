#include "base/sha256.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ostvald::base {

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> digest{};
  unsigned len = 0;
  // EVP_Digest only fails on allocation failure, which we treat like any other OOM.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
  return digest;
}

std::string HexEncode(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Sha256Hex(ByteView data) {
  const auto d = Sha256(data);
  return HexEncode(d);
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

}  // namespace ostvald::base
