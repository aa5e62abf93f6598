/*
 * Encodes typed values, arrays and objects into SFS bytes and wraps a finished body in a frame.
 * Each EncodedValue factory yields a tag and a big-endian payload; the builders append these to a
 * flat buffer and count them, and the count is put in front only when payload() is called. Nested
 * builders are encoded at the moment they are added, so later changes to them do not reach the
 * parent. WriteFrame then compresses, masks and prefixes the body, in that order.
 */
#include "support/sfs_encoder.h"

#include <bit>
#include <cstdlib>
#include <stdexcept>

#include <zlib.h>
#include <zstd.h>

namespace ostvald::testsupport {

using base::AppendBe16;
using base::AppendBe32;
using base::AppendBe64;
using base::Bytes;
using base::ByteView;

namespace {

// Two-byte length, then the bytes: "march" becomes 00 05 and five characters. Longer strings
// throw, as the length would otherwise be cut to 16 bits.
void AppendUtf(Bytes& out, std::string_view s) {
  if (s.size() > 0xFFFF) throw std::invalid_argument("sfs encoder: UTF string over 65535 bytes");
  AppendBe16(out, uint16_t(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The limit is that of a signed 16-bit count; 32768 would read back as -32768.
void AppendCount(Bytes& out, size_t n) {
  if (n > 0x7FFF) throw std::invalid_argument("sfs encoder: more than 32767 elements");
  AppendBe16(out, uint16_t(n));
}

// Shared by the numeric arrays: a two-byte count, then the elements as `put` writes them, without
// a tag for each.
template <typename T, typename Put>
EncodedValue List(uint8_t tag, std::span<const T> v, Put put) {
  EncodedValue e{tag, {}};
  AppendCount(e.payload, v.size());
  for (const T& x : v) put(e.payload, x);
  return e;
}

}  // namespace

EncodedValue EncodedValue::Null() { return {sfs_tag::kNull, {}}; }
EncodedValue EncodedValue::Bool(bool v) { return {sfs_tag::kBool, {uint8_t(v ? 1 : 0)}}; }
EncodedValue EncodedValue::Byte(uint8_t v) { return {sfs_tag::kByte, {v}}; }
EncodedValue EncodedValue::Short(int16_t v) {
  EncodedValue e{sfs_tag::kShort, {}};
  // The cast keeps the two's complement bits, so -2 is written as FF FE.
  AppendBe16(e.payload, uint16_t(v));
  return e;
}
EncodedValue EncodedValue::Int(int32_t v) {
  EncodedValue e{sfs_tag::kInt, {}};
  AppendBe32(e.payload, uint32_t(v));
  return e;
}
EncodedValue EncodedValue::Long(int64_t v) {
  EncodedValue e{sfs_tag::kLong, {}};
  AppendBe64(e.payload, uint64_t(v));
  return e;
}
EncodedValue EncodedValue::Float(float v) {
  EncodedValue e{sfs_tag::kFloat, {}};
  // Writes the bit pattern, not a converted number: 1.0f gives 3F 80 00 00.
  AppendBe32(e.payload, std::bit_cast<uint32_t>(v));
  return e;
}
EncodedValue EncodedValue::Double(double v) {
  EncodedValue e{sfs_tag::kDouble, {}};
  AppendBe64(e.payload, std::bit_cast<uint64_t>(v));
  return e;
}
EncodedValue EncodedValue::UtfString(std::string_view v) {
  EncodedValue e{sfs_tag::kUtfString, {}};
  AppendUtf(e.payload, v);
  return e;
}
EncodedValue EncodedValue::Text(std::string_view v) {
  EncodedValue e{sfs_tag::kText, {}};
  // The length takes four bytes here, so text may exceed the 65535 bytes that UtfString accepts.
  AppendBe32(e.payload, uint32_t(v.size()));
  e.payload.insert(e.payload.end(), v.begin(), v.end());
  return e;
}
EncodedValue EncodedValue::BoolArray(const std::vector<bool>& v) {
  EncodedValue e{sfs_tag::kBoolArray, {}};
  AppendCount(e.payload, v.size());
  for (bool b : v) e.payload.push_back(b ? 1 : 0);
  return e;
}
EncodedValue EncodedValue::ByteArray(ByteView v) {
  EncodedValue e{sfs_tag::kByteArray, {}};
  // Byte arrays carry a four-byte length, unlike the two-byte count of the other arrays.
  AppendBe32(e.payload, uint32_t(v.size()));
  base::AppendBytes(e.payload, v);
  return e;
}
EncodedValue EncodedValue::ShortArray(std::span<const int16_t> v) {
  return List(sfs_tag::kShortArray, v, [](Bytes& o, int16_t x) { AppendBe16(o, uint16_t(x)); });
}
EncodedValue EncodedValue::IntArray(std::span<const int32_t> v) {
  return List(sfs_tag::kIntArray, v, [](Bytes& o, int32_t x) { AppendBe32(o, uint32_t(x)); });
}
EncodedValue EncodedValue::LongArray(std::span<const int64_t> v) {
  return List(sfs_tag::kLongArray, v, [](Bytes& o, int64_t x) { AppendBe64(o, uint64_t(x)); });
}
EncodedValue EncodedValue::FloatArray(std::span<const float> v) {
  return List(sfs_tag::kFloatArray, v,
              [](Bytes& o, float x) { AppendBe32(o, std::bit_cast<uint32_t>(x)); });
}
EncodedValue EncodedValue::DoubleArray(std::span<const double> v) {
  return List(sfs_tag::kDoubleArray, v,
              [](Bytes& o, double x) { AppendBe64(o, std::bit_cast<uint64_t>(x)); });
}
EncodedValue EncodedValue::UtfStringArray(const std::vector<std::string>& v) {
  EncodedValue e{sfs_tag::kUtfStringArray, {}};
  AppendCount(e.payload, v.size());
  for (const std::string& s : v) AppendUtf(e.payload, s);
  return e;
}
// Nothing is checked, so tag and payload need not agree.
EncodedValue EncodedValue::Raw(uint8_t tag, Bytes payload) {
  return {tag, std::move(payload)};
}

ArrayBuilder& ArrayBuilder::Add(EncodedValue v) {
  items_.push_back(v.tag);
  base::AppendBytes(items_, v.payload);
  ++count_;
  return *this;
}
// Defined here because ObjectBuilder is still incomplete where the header declares ArrayBuilder.
ArrayBuilder& ArrayBuilder::AddObject(const ObjectBuilder& v) { return Add(v.Encoded()); }
ArrayBuilder& ArrayBuilder::AddArray(const ArrayBuilder& v) { return Add(v.Encoded()); }
ArrayBuilder& ArrayBuilder::SetCount(int16_t count) {
  forced_count_ = count;
  return *this;
}
Bytes ArrayBuilder::payload() const {
  Bytes out;
  // A forced count bypasses the range check and may contradict the items; -1 is written as FF FF.
  if (forced_count_) {
    AppendBe16(out, uint16_t(*forced_count_));
  } else {
    AppendCount(out, count_);
  }
  base::AppendBytes(out, items_);
  return out;
}

// An entry is the key without a tag, then the value's tag and payload: PutInt("lv", 25) appends 00
// 02 6C 76 04 00 00 00 19.
ObjectBuilder& ObjectBuilder::PutValue(std::string_view key, EncodedValue v) {
  AppendUtf(entries_, key);
  entries_.push_back(v.tag);
  base::AppendBytes(entries_, v.payload);
  ++count_;
  return *this;
}
ObjectBuilder& ObjectBuilder::SetCount(int16_t count) {
  forced_count_ = count;
  return *this;
}
Bytes ObjectBuilder::payload() const {
  Bytes out;
  if (forced_count_) {
    AppendBe16(out, uint16_t(*forced_count_));
  } else {
    AppendCount(out, count_);
  }
  base::AppendBytes(out, entries_);
  return out;
}
// An empty object builds to 12 00 00: the tag, then a zero count.
Bytes ObjectBuilder::Build() const {
  Bytes out{sfs_tag::kSfsObject};
  base::AppendBytes(out, payload());
  return out;
}

Bytes ZlibCompress(ByteView data) {
  // Holds the buffer's capacity going in and the compressed size after compress2 returns.
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), uLong(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  out.resize(size);
  return out;
}

Bytes ZstdCompress(ByteView data) {
  Bytes out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  // The return value is either a size or an error code, so it must be tested before the resize.
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Bytes WriteFrame(ByteView body, const FrameOptions& options) {
  Bytes payload;
  uint8_t flags = options.extra_flags;
  switch (options.compression) {
    case Compression::kNone:
      payload.assign(body.begin(), body.end());
      break;
    case Compression::kZlib:
      payload = ZlibCompress(body);
      flags |= 0x20;
      break;
    case Compression::kZstd:
      payload = ZstdCompress(body);
      flags |= 0x30;
      break;
  }
  // Taken after compression, so by default it is the size of the bytes that follow, not of `body`.
  const uint32_t length = options.length_field.value_or(uint32_t(payload.size()));
  const bool big = options.big_length || length > 0xFFFF;
  if (options.masked) {
    flags |= 0x40;
    // The key is the length, lowest byte first, although the field itself is big-endian. Length
    // 300 (0x12C) gives 2C 01 00 00, so only the first two of every four bytes change.
    const uint8_t key[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                            uint8_t(length >> 24)};
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
  }
  if (options.forward_session_id) flags |= 0x04;
  if (big) flags |= 0x08;

  Bytes out{flags};
  if (options.forward_session_id) AppendBe16(out, *options.forward_session_id);
  if (big) {
    AppendBe32(out, length);
  } else {
    AppendBe16(out, uint16_t(length));
  }
  // Tests the final flags, not the option, so zlib with 0x10 in extra_flags gets this field too.
  if ((flags & 0x30) == 0x30) {
    AppendBe32(out, options.uncompressed_length.value_or(uint32_t(body.size())));
  }
  base::AppendBytes(out, payload);
  return out;
}

}  // namespace ostvald::testsupport
