// Byte buffers, views into them and fixed-width integer loads in either byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostvald::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Views the text without copying it, so the result must not outlive the characters behind it.
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Also only a view into `b`'s buffer; ToString is the one that copies.
inline std::string_view AsChars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::string ToString(ByteView b) { return std::string(AsChars(b)); }

// The loads work byte by byte, so `p` needs no alignment and the machine's own order does not
// matter. The caller must make sure the full width is readable. Bytes 12 34 give 0x1234 here and
// 0x3412 in LoadLe16.
inline uint16_t LoadBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened to unsigned first; as an int, a top byte of 0x80 or more would be shifted
// into the sign bit.
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t LoadBe64(const uint8_t* p) {
  return uint64_t(LoadBe32(p)) << 32 | LoadBe32(p + 4);
}
inline uint16_t LoadLe16(const uint8_t* p) { return uint16_t(p[1] << 8 | p[0]); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}
// The second four bytes are the high half here, the reverse of LoadBe64.
inline uint64_t LoadLe64(const uint8_t* p) {
  return uint64_t(LoadLe32(p + 4)) << 32 | LoadLe32(p);
}

// kUnset is not refused by the functions below: whatever is not kBig is handled as little-endian.
enum class ByteOrder { kUnset, kLittle, kBig };

inline uint16_t Load16(ByteOrder o, const uint8_t* p) {
  return o == ByteOrder::kBig ? LoadBe16(p) : LoadLe16(p);
}
inline uint32_t Load32(ByteOrder o, const uint8_t* p) {
  return o == ByteOrder::kBig ? LoadBe32(p) : LoadLe32(p);
}
inline uint64_t Load64(ByteOrder o, const uint8_t* p) {
  return o == ByteOrder::kBig ? LoadBe64(p) : LoadLe64(p);
}

inline void AppendBe16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
// The shifts run 24, 16, 8, 0, so 0x01020304 is appended as 01 02 03 04.
inline void AppendBe32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
inline void AppendBe64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
inline void Append16(Bytes& out, ByteOrder o, uint16_t v) {
  if (o == ByteOrder::kBig) return AppendBe16(out, v);
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void Append32(Bytes& out, ByteOrder o, uint32_t v) {
  if (o == ByteOrder::kBig) return AppendBe32(out, v);
  for (int s = 0; s < 32; s += 8) out.push_back(uint8_t(v >> s));
}
// `b` must not point into `out` itself, since a vector cannot insert a range of its own elements.
inline void AppendBytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace ostvald::base
