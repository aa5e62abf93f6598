// SHA-256 and random bytes from the system's cryptography API (BCrypt).
#include <windows.h>

#include <bcrypt.h>

#include <new>
#include <stdexcept>

#include "base/sha256.h"

namespace ostvald::base {

namespace {

// The SHA-256 provider, opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return alg;
  }();
  return provider;
}

}  // namespace

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> digest{};
  BCRYPT_ALG_HANDLE alg = Sha256Provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Like EVP_Digest, this fails only when the system is out of resources.
  if (alg == nullptr) throw std::bad_alloc();
  NTSTATUS rc = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(rc)) throw std::bad_alloc();
  const uint8_t* p = data.data();
  size_t left = data.size();
  // BCryptHashData takes a 32-bit length.
  while (BCRYPT_SUCCESS(rc) && left > 0) {
    const ULONG chunk = left > 0x40000000 ? 0x40000000 : ULONG(left);
    rc = BCryptHashData(hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    left -= chunk;
  }
  if (BCRYPT_SUCCESS(rc)) rc = BCryptFinishHash(hash, digest.data(), ULONG(digest.size()), 0);
  BCryptDestroyHash(hash);
  if (!BCRYPT_SUCCESS(rc)) throw std::bad_alloc();
  return digest;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  size_t done = 0;
  while (done < n) {
    const ULONG chunk = n - done > 0x40000000 ? 0x40000000 : ULONG(n - done);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("BCryptGenRandom failed");
    done += chunk;
  }
  return out;
}

}  // namespace ostvald::base
