/*
 * Exercises ReadPacket and its helpers with frames built by WriteFrame or spelled out byte by
 * byte. The bytes go into a source, and the tests compare the decoded body, or the error's text
 * and marks, and in places how far the source was read. MemorySource knows how much is left, so a
 * short body takes ReadPacket's early exit, while FailingSource supplies read errors that memory
 * cannot produce. The marks are checked beside the texts because they are what tells a clean end
 * from a cut stream.
 */
#include "sfs/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sfs_encoder.h"

namespace ostvald::sfs {
namespace {

using base::Bytes;
using base::Error;
using base::ErrorKind;
using testsupport::Compression;
using testsupport::FrameOptions;
using testsupport::WriteFrame;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) base::AppendBytes(out, p);
  return out;
}

Bytes Repeat(std::string_view text, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) base::AppendBytes(out, base::AsBytes(text));
  return out;
}

// A source that fails with a given error once its bytes are used up.
class FailingSource final : public ByteSource {
 public:
  // Owns its bytes, unlike MemorySource, so a temporary can be passed in. Available() keeps its
  // default of nullopt, which leaves Read as the one place an error can come from.
  FailingSource(Bytes data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    // Checked before the copy, so the stored error appears on the read after the last byte and on
    // each later one. With no data the first read fails.
    if (pos_ == data_.size()) return std::unexpected(err_);
    size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + long(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  Error err_;
  size_t pos_ = 0;
};

// Runs 3 compressions times 16 bit patterns, 48 frames in all. Bit 1 masks, bit 2 selects the
// four-byte length, bit 4 adds a session id and bit 8 sets 0x83, the three flag bits that
// ReadPacket does not test and must therefore ignore.
TEST(ReadPacket, EveryFlagCombinationRoundTrips) {
  const Bytes body = Repeat("march formation power 123456; ", 40);
  for (Compression c : {Compression::kNone, Compression::kZlib, Compression::kZstd}) {
    for (int bits = 0; bits < 16; ++bits) {
      FrameOptions opt{.compression = c,
                       .masked = (bits & 1) != 0,
                       .big_length = (bits & 2) != 0,
                       .extra_flags = uint8_t((bits & 8) ? 0x83 : 0)};
      if (bits & 4) opt.forward_session_id = 0xBEEF;
      SCOPED_TRACE(testing::Message() << "compression " << int(c) << " bits " << bits);
      Bytes frame = WriteFrame(body, opt);
      // MemorySource keeps only a view, so the frame needs a variable that outlives it.
      MemorySource src(frame);
      base::Result<Bytes> got = ReadPacket(src);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, body);
      // A body can match even if bytes are left behind; an empty source shows that the optional
      // fields and the body were consumed to the end, so a following frame would start in the
      // right place.
      EXPECT_EQ(src.Remaining(), 0u);
    }
  }
}

// The third frame is empty and must not stop the loop: the result tests true for a success with no
// bytes. Only the fifth read, which finds nothing where a flag byte would be, ends it.
TEST(ReadPacket, StreamOfFramesEndsCleanly) {
  Bytes stream = Concat({WriteFrame(base::AsBytes("one")),
                         WriteFrame(base::AsBytes("two"), {.compression = Compression::kZlib}),
                         WriteFrame(base::AsBytes(""), {}),
                         WriteFrame(base::AsBytes("four"), {.compression = Compression::kZstd, .masked = true})});
  MemorySource src(stream);
  std::vector<std::string> bodies;
  base::Result<Bytes> got;
  while ((got = ReadPacket(src))) bodies.push_back(base::ToString(*got));
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "", "four"}));
  EXPECT_EQ(got.error().text(), "read header: EOF");
  // Both marks hold together: the dead connection mark wraps the end of input without hiding it.
  EXPECT_TRUE(got.error().Is(ErrorKind::kEndOfInput));
  EXPECT_TRUE(IsDeadConn(got.error()));
  EXPECT_FALSE(got.error().Is(ErrorKind::kUnexpectedEnd));
}

TEST(ReadPacket, EmptyFrameAndIgnoredZstdBitAlone) {
  // One flag byte and a two-byte length of zero form the shortest frame possible.
  Bytes frame = {0x00, 0x00, 0x00};
  MemorySource src(frame);
  base::Result<Bytes> got = ReadPacket(src);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // 0x10 without 0x20 has no effect: no uncompressed length, plain body.
  Bytes plain = {0x10, 0x00, 0x02, 'h', 'i'};
  MemorySource src2(plain);
  got = ReadPacket(src2);
  ASSERT_TRUE(got);
  EXPECT_EQ(base::ToString(*got), "hi");
}

// A stream cut anywhere inside a frame is a broken stream, told apart from a clean end.
TEST(ReadPacket, TruncatedFramesAreUnexpectedEnds) {
  Bytes frame = WriteFrame(Repeat("x", 50), {.compression = Compression::kZstd,
                                              .forward_session_id = 7,
                                              .big_length = true});
  // The length starts at offset 3, after one flag byte and two session id bytes. It fills offsets
  // 3 to 6, the uncompressed length 7 to 10, and the body begins at 11.
  const uint32_t body_len = base::LoadBe32(frame.data() + 3);
  // The cuts fall in each field in turn. Cut 1 leaves nothing of the session id and cut 2 half of
  // it, yet both read the same, because ReadFrameField turns a plain end of input into an
  // unexpected one. Cuts 4 and 8 leave one byte of their field, cut 11 no body at all, and the
  // last cut is one byte short.
  struct Case {
    size_t cut;
    std::string text;
  } cases[] = {
      {1, "read forward sid: unexpected EOF"},
      {2, "read forward sid: unexpected EOF"},
      {4, "read big length: unexpected EOF"},
      {8, "read uncompressed length: unexpected EOF"},
      {11, "read body (" + std::to_string(body_len) + " bytes): unexpected EOF"},
      {frame.size() - 1, "read body (" + std::to_string(body_len) + " bytes): unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    MemorySource src(base::ByteView(frame).first(c.cut));
    base::Result<Bytes> got = ReadPacket(src);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_TRUE(IsDeadConn(got.error()));
    EXPECT_TRUE(got.error().Is(ErrorKind::kUnexpectedEnd));
    EXPECT_FALSE(got.error().Is(ErrorKind::kEndOfInput));
    EXPECT_EQ(src.Remaining(), 0u);  // the failing read used up what was there
  }
  // Without the big length flag the length takes two bytes, and only one is present.
  Bytes small = {0x00, 0x01};
  MemorySource src(small);
  EXPECT_EQ(ReadPacket(src).error().text(), "read length: unexpected EOF");
}

TEST(ReadPacket, SizeLimitsAreCheckedBeforeReadingTheBody) {
  Bytes too_big = {0x08, 0x04, 0x00, 0x00, 0x01, 0xAA, 0xBB};  // 67108865
  MemorySource src(too_big);
  base::Result<Bytes> got = ReadPacket(src);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "frame body too large: 67108865 bytes (max 67108864)");
  EXPECT_TRUE(IsDeadConn(got.error()));
  // Position 5 is the flag byte plus the four-byte length: the two bytes after it stay unread
  // because the limit is tested first.
  EXPECT_EQ(src.Position(), 5u);

  // The body length of 1 is acceptable here; it is the declared uncompressed length, 0x04000001,
  // that is one over the limit.
  Bytes ulen = {0x30, 0x00, 0x01, 0x04, 0x00, 0x00, 0x01, 0xAA};
  MemorySource src2(ulen);
  got = ReadPacket(src2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "uncompressed length too large: 67108865 bytes (max 67108864)");
  EXPECT_TRUE(IsDeadConn(got.error()));
  // One flag byte, two length bytes and four bytes of uncompressed length make 7.
  EXPECT_EQ(src2.Position(), 7u);
}

TEST(ReadPacket, BodyOfExactlyTheLimitIsRead) {
  // 0x04000000 is 67108864, the limit itself, which passes because ReadPacket rejects only larger
  // values.
  Bytes frame = {0x08, 0x04, 0x00, 0x00, 0x00};
  frame.resize(frame.size() + kMaxFrameBytes, 0x5A);
  MemorySource src(frame);
  base::Result<Bytes> got = ReadPacket(src);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), kMaxFrameBytes);
}

TEST(ReadPacket, MaskUsesTheLengthFieldAsLittleEndianKey) {
  Bytes frame = {0x40, 0x00, 0x05, 0x10, 0x20, 0x30, 0x40, 0x50};
  MemorySource src(frame);
  base::Result<Bytes> got = ReadPacket(src);
  ASSERT_TRUE(got);
  // Key 05 00 00 00: bytes 0 and 4 are flipped with 0x05.
  EXPECT_EQ(*got, (Bytes{0x15, 0x20, 0x30, 0x40, 0x55}));

  // XOR with zeros yields the key itself, so the expected bytes show its order: 0x0123 gives 23 01
  // 00 00 and then starts over.
  Bytes data(6, 0);
  EXPECT_EQ(XorCrypt(data, 0x0123), (Bytes{0x23, 0x01, 0x00, 0x00, 0x23, 0x01}));
  EXPECT_EQ(XorCrypt(XorCrypt(data, 0xA1B2C3D4), 0xA1B2C3D4), data);
}

// The frame declares 10 bytes but holds 20. Decode starts with a 10-byte buffer, grows it to 64
// KiB when it is full and carries on, so a low declaration costs a resize and not the data.
TEST(ReadPacket, ZstdLengthIsOnlyAHint) {
  Bytes body = Repeat("0123456789", 2);
  Bytes frame = WriteFrame(body, {.compression = Compression::kZstd, .uncompressed_length = 10});
  MemorySource src(frame);
  base::Result<Bytes> got = ReadPacket(src);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, body);
}

// Damages bodies at different depths, so that the text tells the stage that failed: "zlib reader"
// for the header check, "zlib inflate" for the data after it, and "zstd decode" for zstd.
TEST(ReadPacket, DecompressionErrors) {
  Bytes zlib = testsupport::ZlibCompress(Repeat("abcdefgh", 100));
  Bytes bad_block = zlib;
  bad_block[2] = 0xFF;  // block type 3 does not exist
  Bytes bad_check = zlib;
  // The last byte belongs to the checksum that closes a zlib stream, so the data inflates fully
  // before the error shows.
  bad_check.back() ^= 0xFF;
  // The two header bytes survive the cut, so CheckZlibHeader passes and inflate is what runs out
  // of input.
  Bytes zlib_cut(zlib.begin(), zlib.begin() + long(zlib.size() / 2));
  // The dictionary case needs a valid header to get that far: 0x78BB is 30907, or 31 times 997,
  // and 0xBB has bit 0x20 set. Its six bytes are the least for which the dictionary is reported
  // instead of an early end.
  struct Case {
    std::string name;
    Bytes frame;
    std::string text;
  } cases[] = {
      {"zlib header", WriteFrame(base::AsBytes("no zlib here"), {.extra_flags = 0x20}),
       "zlib reader: invalid header"},
      {"zlib empty", Bytes{0x20, 0x00, 0x00}, "zlib reader: unexpected EOF"},
      {"zlib dictionary", Bytes{0x20, 0x00, 0x06, 0x78, 0xBB, 0, 0, 0, 1}, "zlib reader: invalid dictionary"},
      {"zlib block", WriteFrame(bad_block, {.extra_flags = 0x20}), "zlib inflate: invalid block type"},
      {"zlib checksum", WriteFrame(bad_check, {.extra_flags = 0x20}), "zlib inflate: incorrect data check"},
      {"zlib cut", WriteFrame(zlib_cut, {.extra_flags = 0x20}), "zlib inflate: unexpected EOF"},
      {"zstd garbage", WriteFrame(base::AsBytes("not zstd"), {.extra_flags = 0x30}),
       "zstd decode: unknown frame descriptor"},
      // A frame asking for a 128 MiB window: one raw block of one byte.
      {"zstd window", WriteFrame(Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x88, 0x09, 0x00, 0x00, 'z'},
                                 {.extra_flags = 0x30}),
       "zstd decode: frame requires too much memory for decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.frame);
    base::Result<Bytes> got = ReadPacket(src);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
    // The frame itself was read whole: the stream is not cut, the body is bad.
    EXPECT_FALSE(got.error().Is(ErrorKind::kUnexpectedEnd));
  }
  Bytes zstd = testsupport::ZstdCompress(Repeat("abcdefgh", 100));
  // Three missing bytes leave the zstd frame incomplete, while the SFS frame built around it below
  // has a correct length.
  zstd.resize(zstd.size() - 3);
  // The same frame with a 64 MiB window is within the limit.
  Bytes window_ok = WriteFrame(Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x80, 0x09, 0x00, 0x00, 'z'},
                               {.extra_flags = 0x30});
  // The window limit in ZstdDecoder is 2^26 bytes, so 64 MiB is the largest window accepted and
  // the 128 MiB case above is the next power of two.
  MemorySource ok_src(window_ok);
  base::Result<Bytes> ok = ReadPacket(ok_src);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(base::ToString(*ok), "z");

  Bytes cut_frame = WriteFrame(zstd, {.extra_flags = 0x30});
  MemorySource src(cut_frame);
  base::Result<Bytes> got = ReadPacket(src);
  ASSERT_FALSE(got);
  // Only the prefix shared by Decode's errors is compared, not the wording for this particular
  // cut.
  EXPECT_TRUE(got.error().text().starts_with("zstd decode: ")) << got.error().text();
}

// A body that claims little but expands past 64 MiB is stopped at the limit.
TEST(ReadPacket, DecompressedOutputIsBounded) {
  // One byte past the limit is the smallest output that must be refused, and zeros compress to a
  // small body that passes the length check.
  Bytes data(size_t(kMaxFrameBytes) + 1, 0);
  // An empty text marks the case that must succeed: output of exactly the limit.
  struct Case {
    Compression c;
    size_t size;
    std::string text;
  } cases[] = {
      {Compression::kZlib, data.size(), "zlib inflated output exceeds 67108864 bytes"},
      {Compression::kZstd, data.size(), "zstd decode: decompressed output exceeds 67108864 bytes"},
      {Compression::kZstd, kMaxFrameBytes, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.c));
    // The declared 100 bytes pass ReadPacket's check of the uncompressed length, so only the count
    // of bytes really produced can stop the zstd case.
    Bytes frame = WriteFrame(base::ByteView(data).first(c.size),
                             {.compression = c.c, .uncompressed_length = 100});
    MemorySource src(frame);
    base::Result<Bytes> got = ReadPacket(src);
    if (c.text.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), kMaxFrameBytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.text);
    }
  }
}

// Where the read fails decides the mark. At the flag byte WrapIfClosed marks only ends and closed
// pipes, so "connection reset" stays unmarked; past that byte ReadFrameField marks whatever error
// it gets.
TEST(ReadPacket, SourceErrorsAreWrappedOnlyWhenTheyEndTheStream) {
  FailingSource closed({}, ClosedPipe());
  base::Result<Bytes> got = ReadPacket(closed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read header: read/write on closed pipe");
  EXPECT_TRUE(IsDeadConn(got.error()));
  EXPECT_TRUE(got.error().Is(ErrorKind::kClosedPipe));

  FailingSource broken({}, Error("connection reset"));
  got = ReadPacket(broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read header: connection reset");
  EXPECT_FALSE(IsDeadConn(got.error()));

  // Inside a frame every read error ends the stream.
  FailingSource mid({0x00, 0x00}, Error("connection reset"));
  // The first zero is the flag byte and the second is half of the length, so the error strikes
  // with the field partly filled.
  got = ReadPacket(mid);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read length: connection reset");
  EXPECT_TRUE(IsDeadConn(got.error()));
}

TEST(WrapIfClosed, MarksOnlyEndsOfStream) {
  // A default Status is a success and must pass through as one.
  EXPECT_TRUE(WrapIfClosed(base::Status{}));
  // The last entry carries its end of input one level down, so Is() has to look through the
  // wrapping for it to be marked.
  for (const Error& err : {EndOfInput(), UnexpectedEnd(), ClosedPipe(),
                           Error::Wrap("read", UnexpectedEnd())}) {
    Error wrapped = WrapIfClosed(err);
    EXPECT_TRUE(IsDeadConn(wrapped)) << err.text();
    EXPECT_EQ(wrapped.text(), err.text());
    // kind() gives the outermost mark, while the cause stays reachable through Is().
    EXPECT_EQ(wrapped.kind(), ErrorKind::kDeadConnection);
  }
  Error other = WrapIfClosed(Error("permission denied"));
  EXPECT_FALSE(IsDeadConn(other));
  EXPECT_EQ(other.text(), "permission denied");
  base::Status st = WrapIfClosed(base::Status(std::unexpected(EndOfInput())));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDeadConn(st.error()));
}

// The same empty source at the start of ReadPacket would be a clean end. Here a field was already
// due, so it counts as a cut, and the text has no prefix because ReadPacket is what adds the
// field's name.
TEST(ReadFrameField, EndOfInputCountsAsUnexpected) {
  uint8_t buf[4];
  Bytes none;
  MemorySource empty(none);
  base::Status st = ReadFrameField(empty, buf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unexpected EOF");
  EXPECT_TRUE(IsDeadConn(st.error()));
  EXPECT_TRUE(st.error().Is(ErrorKind::kUnexpectedEnd));

  Bytes four = {1, 2, 3, 4};
  MemorySource src(four);
  // Exactly four bytes are enough: reading stops when the buffer is full and does not probe for
  // more.
  ASSERT_TRUE(ReadFrameField(src, buf));
  EXPECT_EQ(buf[3], 4);
}

}  // namespace
}  // namespace ostvald::sfs
