/*
 * Writes bytes as lower-case hex, high half first (0xAF gives "af"), and does so for SHA-256
 * digests.
 */
#include "base/sha256.h"

namespace ostvald::base {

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

}  // namespace ostvald::base
