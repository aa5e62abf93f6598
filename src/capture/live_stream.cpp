/*
 * Keeps one contiguous run of bytes, buf_, from sequence number base_ up to Next(), and parks
 * segments that start beyond it in hold_, keyed by their first sequence number. Once Offer or
 * TrimFront has changed the run, Drain appends parked segments for as long as one starts exactly
 * at Next().
 */
#include "capture/live_stream.h"

#include <algorithm>

namespace ostvald::capture {

void TcpStream::Offer(uint32_t seq, base::ByteView payload) {
  if (payload.empty()) return;
  if (!base_ok_) {
    base_ = seq;
    base_ok_ = true;
    buf_.assign(payload.begin(), payload.end());
    Drain();
    return;
  }
  const uint32_t nxt = Next();
  const uint32_t end = seq + uint32_t(payload.size());
  if (SeqLessEqu(end, nxt)) return;  // a retransmission of bytes already held
  if (seq == nxt) {
    buf_.insert(buf_.end(), payload.begin(), payload.end());
  } else if (SeqLess(seq, nxt)) {
    // With 1000..1099 held, 40 bytes at 1090 give a skip of 10 and append 1100..1129. The test of
    // end above keeps skip below the payload size.
    const size_t skip = nxt - seq;
    buf_.insert(buf_.end(), payload.begin() + skip, payload.end());
  } else {
    auto it = hold_.find(seq);
    if (it == hold_.end()) {
      hold_.emplace(seq, base::Bytes(payload.begin(), payload.end()));
    } else if (it->second.size() < payload.size()) {
      it->second.assign(payload.begin(), payload.end());
    }
    while (hold_.size() > kMaxHeldSegments) EvictFarthest();
  }
  Drain();
}

void TcpStream::TrimFront(int64_t n) {
  if (n <= 0) return;
  const size_t cut = size_t(std::min<int64_t>(n, int64_t(buf_.size())));
  // base_ rises by what buf_ loses, so Next() stays put: 100 + 50 becomes 120 + 30.
  base_ += uint32_t(cut);
  buf_ = base::Bytes(buf_.begin() + cut, buf_.end());
  for (auto it = hold_.begin(); it != hold_.end();) {
    const uint32_t held_end = it->first + uint32_t(it->second.size());
    if (SeqLessEqu(held_end, base_)) {
      it = hold_.erase(it);
    } else {
      ++it;
    }
  }
  Drain();
}

void TcpStream::Drain() {
  while (!hold_.empty()) {
    auto it = hold_.find(Next());
    if (it == hold_.end()) return;
    base::Bytes bytes = std::move(it->second);
    hold_.erase(it);
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
}

// The map orders keys as plain numbers; "farthest" is measured in serial order from the end
// of the contiguous data, so a stream across the wrap-around evicts the right segment.
void TcpStream::EvictFarthest() {
  const uint32_t nxt = Next();
  auto farthest = hold_.begin();
  for (auto it = hold_.begin(); it != hold_.end(); ++it) {
    // With nxt at 0xFFFFFFF8, key 8 is 16 ahead and key 0xFFFFFFFC only 4, so 8 goes although the
    // map lists it first.
    if (int32_t(it->first - nxt) > int32_t(farthest->first - nxt)) farthest = it;
  }
  hold_.erase(farthest);
  ++dropped_;
}

}  // namespace ostvald::capture
