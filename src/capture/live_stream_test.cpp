#include "capture/live_stream.h"

#include <gtest/gtest.h>

#include <numeric>

namespace ostvald::capture {
namespace {

// Payload bytes that tell their own sequence number: byte i of a segment at seq s is (s+i) & 0xff.
base::Bytes Seg(uint32_t seq, size_t len) {
  base::Bytes b(len);
  for (size_t i = 0; i < len; i++) b[i] = uint8_t(seq + i);
  return b;
}

void ExpectContiguousFrom(const TcpStream& s, uint32_t seq, size_t len) {
  EXPECT_EQ(s.base(), seq);
  EXPECT_EQ(s.bytes(), Seg(seq, len));
}

TEST(TcpStream, SerialComparisonAcrossWrap) {
  EXPECT_TRUE(SeqLess(1, 2));
  EXPECT_FALSE(SeqLess(2, 2));
  EXPECT_TRUE(SeqLessEqu(2, 2));
  EXPECT_TRUE(SeqLess(0xFFFFFFF0u, 16));
  EXPECT_FALSE(SeqLess(16, 0xFFFFFFF0u));
}

TEST(TcpStream, RetransmissionOverlapAndEmptyPayload) {
  TcpStream s;
  s.Offer(1000, {});
  EXPECT_FALSE(s.base_ok());
  s.Offer(1000, Seg(1000, 100));
  s.Offer(1000, Seg(1000, 100));  // the same bytes again
  s.Offer(1050, Seg(1050, 20));   // inside what is held
  ExpectContiguousFrom(s, 1000, 100);
  s.Offer(1090, Seg(1090, 40));  // only 1100..1129 is new
  ExpectContiguousFrom(s, 1000, 130);
}

TEST(TcpStream, HeldSegmentsDrainWhenTheGapCloses) {
  TcpStream s;
  s.Offer(900, Seg(900, 100));
  s.Offer(1200, Seg(1200, 100));
  s.Offer(1100, Seg(1100, 100));
  ExpectContiguousFrom(s, 900, 100);
  EXPECT_EQ(s.Held(), 2u);
  s.Offer(1000, Seg(1000, 100));
  ExpectContiguousFrom(s, 900, 400);
  EXPECT_EQ(s.Held(), 0u);
}

TEST(TcpStream, LongerHeldCopyWins) {
  TcpStream s;
  s.Offer(0, Seg(0, 10));
  s.Offer(20, Seg(20, 30));
  s.Offer(20, Seg(20, 5));  // shorter copy under the same key is ignored
  s.Offer(10, Seg(10, 10));
  ExpectContiguousFrom(s, 0, 50);
}

TEST(TcpStream, ContinuesAcrossTheWrapAround) {
  TcpStream s;
  s.Offer(0xFFFFFFF0u, Seg(0xFFFFFFF0u, 32));
  s.Offer(16, Seg(16, 8));
  EXPECT_EQ(s.bytes().size(), 40u);
  EXPECT_EQ(s.bytes(), Seg(0xFFFFFFF0u, 40));
  // A segment held across the wrap drains too.
  TcpStream t;
  t.Offer(0xFFFFFFF0u, Seg(0xFFFFFFF0u, 8));
  t.Offer(8, Seg(8, 8));
  t.Offer(0xFFFFFFF8u, Seg(0xFFFFFFF8u, 16));
  EXPECT_EQ(t.bytes(), Seg(0xFFFFFFF0u, 32));
}

TEST(TcpStream, HoldIsBoundedByEvictingTheFarthest) {
  TcpStream s;
  s.Offer(0, Seg(0, 10));
  // 128 one-byte segments at 20, 22, ..., 274, each behind a gap.
  for (uint32_t i = 0; i < kMaxHeldSegments; i++) s.Offer(20 + 2 * i, Seg(20 + 2 * i, 1));
  EXPECT_EQ(s.Held(), kMaxHeldSegments);
  s.Offer(10000, Seg(10000, 1));  // ahead of all of them: dropped at once
  EXPECT_EQ(s.Held(), kMaxHeldSegments);
  s.Offer(12, Seg(12, 8));  // behind them: the farthest (274) goes
  EXPECT_EQ(s.Held(), kMaxHeldSegments);
  s.Offer(10, Seg(10, 2));  // 10..19 now contiguous, then 20 drains; 21 is a gap
  ExpectContiguousFrom(s, 0, 21);
  // Fill every odd gap; the chain stops where 274 was evicted.
  for (uint32_t seq = 21; seq < 274; seq += 2) s.Offer(seq, Seg(seq, 1));
  ExpectContiguousFrom(s, 0, 274);
  EXPECT_EQ(s.Held(), 0u);
}

TEST(TcpStream, TrimFrontMovesBaseAndDropsPassedHolds) {
  TcpStream s;
  s.TrimFront(5);  // nothing held: nothing happens
  EXPECT_FALSE(s.base_ok());
  s.Offer(100, Seg(100, 50));
  s.TrimFront(0);
  s.TrimFront(-3);
  ExpectContiguousFrom(s, 100, 50);
  s.TrimFront(20);
  ExpectContiguousFrom(s, 120, 30);

  // A held segment that overlaps the end without starting there never drains; trimming past
  // its end drops it.
  s.Offer(160, Seg(160, 10));  // ends at 170, after the gap 150..159
  s.TrimFront(1000);            // only the 30 bytes held count
  EXPECT_EQ(s.base(), 150u);
  EXPECT_TRUE(s.bytes().empty());
  EXPECT_EQ(s.Held(), 1u);
  s.Offer(150, Seg(150, 15));  // 150..164; the held 160..169 overlaps and is not drained
  ExpectContiguousFrom(s, 150, 15);
  EXPECT_EQ(s.Held(), 1u);
  s.TrimFront(15);  // base 165, held ends at 170: kept
  EXPECT_EQ(s.Held(), 1u);
  s.Offer(165, Seg(165, 10));
  s.TrimFront(10);  // base 175: the held segment is behind, dropped
  EXPECT_EQ(s.Held(), 0u);
  EXPECT_EQ(s.base(), 175u);
}

TEST(TcpStream, TrimDrainsASegmentThatNowStartsAtTheEnd) {
  TcpStream s;
  s.Offer(0, Seg(0, 10));
  s.Offer(10, Seg(10, 10));
  s.TrimFront(10);
  ExpectContiguousFrom(s, 10, 10);
}

}  // namespace
}  // namespace ostvald::capture
