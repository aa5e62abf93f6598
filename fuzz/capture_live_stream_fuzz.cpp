// The live stream buffer under segments in any order, repeated, overlapping, across the
// sequence wrap-around, with the consumer trimming in between. The segments are slices of one
// reference stream, so whatever the buffer holds as contiguous must be that stream's bytes
// from its base on, and it never holds more than its bound of parked segments.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "capture/live_stream.h"

using namespace ostvald;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // A reference stream of 64 KiB, a pattern no two nearby offsets share.
  static const std::vector<uint8_t> reference = [] {
    std::vector<uint8_t> r(1 << 16);
    uint32_t x = 2463534242u;
    for (uint8_t& b : r) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = uint8_t(x);
    }
    return r;
  }();
  // The stream starts near the wrap-around when the first byte asks for it.
  const uint32_t isn = data[0] & 1 ? 0xffffffffu - (uint32_t(data[1]) << 8) : uint32_t(data[1]) << 16;
  capture::TcpStream stream;
  uint32_t consumed = 0;  // offset in the reference of the stream's base
  for (size_t i = 2; i + 3 <= size; i += 3) {
    const uint8_t op = data[i];
    const uint32_t a = uint32_t(data[i + 1]) << 8 | data[i + 2];
    if (op < 32 && stream.base_ok()) {
      stream.TrimFront(int64_t(a % 2048) - 16);  // now and then a negative count
      consumed = stream.base() - isn;
    } else {
      // A slice of the reference: offset from the op and a, length up to 1500.
      const uint32_t off = (uint32_t(op) * 256 + a) % uint32_t(reference.size() - 1500);
      const uint32_t len = (a * 7 + op) % 1500;
      if (!stream.base_ok() && len > 0) consumed = off;
      stream.Offer(isn + off, base::ByteView(reference.data() + off, len));
    }
    if (stream.Held() > capture::kMaxHeldSegments) __builtin_trap();
    if (!stream.base_ok()) continue;
    const uint32_t at = stream.base() - isn;
    if (at != consumed) __builtin_trap();
    const base::Bytes& held = stream.bytes();
    if (size_t(at) + held.size() > reference.size()) __builtin_trap();
    for (size_t k = 0; k < held.size(); ++k)
      if (held[k] != reference[at + k]) __builtin_trap();
  }
  return 0;
}
