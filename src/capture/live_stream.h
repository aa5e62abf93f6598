// One direction of one TCP connection, rebuilt from segments that arrive a few at a time
// while a capture is still being written. Sequence numbers compare modulo 2^32, so a stream
// may run across the wrap-around; segments ahead of a gap wait (at most kMaxHeldSegments of
// them) until the gap is filled; the owner cuts off what it has consumed, so memory follows
// the unconsumed tail rather than the whole connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "base/bytes.h"

namespace ostvald::capture {

inline constexpr size_t kMaxHeldSegments = 128;

// Serial comparison: a is before b when (a - b) read as a signed 32-bit number is negative.
inline bool SeqLess(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool SeqLessEqu(uint32_t a, uint32_t b) { return a == b || SeqLess(a, b); }

class TcpStream {
 public:
  // Adds one segment's payload. Bytes already held are dropped, an overlap contributes only
  // its new tail, and a segment after a gap is parked until the gap closes.
  void Offer(uint32_t seq, base::ByteView payload);
  // Drops the first n bytes of the contiguous data (n is cut to what is held).
  void TrimFront(int64_t n);
  // The contiguous bytes from base() on.
  const base::Bytes& bytes() const { return buf_; }

  uint32_t base() const { return base_; }
  bool base_ok() const { return base_ok_; }
  size_t Held() const { return hold_.size(); }
  // Held segments given up to keep the bound: their bytes can only come back from the file.
  int64_t dropped() const { return dropped_; }

 private:
  uint32_t Next() const { return base_ + uint32_t(buf_.size()); }
  void Drain();
  void EvictFarthest();

  uint32_t base_ = 0;
  bool base_ok_ = false;
  base::Bytes buf_;
  std::map<uint32_t, base::Bytes> hold_;
  int64_t dropped_ = 0;
};

}  // namespace ostvald::capture
