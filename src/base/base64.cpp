/*
 * Converts bytes to Base64 text and back, packing three bytes or four characters into a 24-bit
 * integer. The decoder's table is derived from the encoder's alphabet at compile time, so the two
 * cannot drift apart. Decoding ends at the first fault with an error and returns no partial
 * output.
 */
#include "base/base64.h"

#include <array>

namespace ostvald::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives each alphabet character its index and every other byte -1. '=' is among the latter, which
// is how misplaced padding gets refused.
constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return r;
}
constexpr auto kReverse = MakeReverse();

}  // namespace

std::string Base64Encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  // Missing bytes count as zero bits. "fo" is 0x66 0x6F, so v is 0x666F00 and the output is
  // "Zm8=".
  if (rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Failf("illegal base64 data: length {} is not a multiple of 4", text.size());
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int8_t v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Elsewhere '=' falls through to the table and fails there.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Catches a character after padding, as in "Zg=a".
      if (pad > 0) return Failf("illegal base64 data at input byte {}", i + k);
      v[k] = kReverse[static_cast<unsigned char>(c)];
      if (v[k] < 0) return Failf("illegal base64 data at input byte {}", i + k);
    }
    if (pad == 1 && text[i + 2] == '=') return Failf("illegal base64 data at input byte {}", i + 2);
    // A padded place adds zero bits. "Zg==" gives 0x660000, one byte 0x66, while "Zh==" gives
    // 0x661000 and is refused for the stray 0x1000.
    const uint32_t bits = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    // The bits below the last encoded byte must be zero, or two texts would decode the same.
    if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0))
      return Failf("illegal base64 data at input byte {}", i + 3 - pad);
    out.push_back(uint8_t(bits >> 16));
    if (pad < 2) out.push_back(uint8_t(bits >> 8));
    if (pad < 1) out.push_back(uint8_t(bits));
  }
  return out;
}

}  // namespace ostvald::base
