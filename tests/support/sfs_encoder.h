// Builders of SFS game traffic for tests, fuzz seeds, benchmarks and the session
// simulator: an object encoder for every type code the decoder reads, and a frame writer
// for every flag combination.
//
//   base::Bytes body = ObjectBuilder()
//                          .Put("c", "march")
//                          .PutObject("p", ObjectBuilder().PutLong("uid", 7).PutInt("lv", 25))
//                          .Build();
//   base::Bytes frame = WriteFrame(body, {.compression = Compression::kZlib, .masked = true});
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace ostvald::testsupport {

// Type codes as on the wire.
namespace sfs_tag {
inline constexpr uint8_t kNull = 0, kBool = 1, kByte = 2, kShort = 3, kInt = 4, kLong = 5,
                         kFloat = 6, kDouble = 7, kUtfString = 8, kBoolArray = 9,
                         kByteArray = 10, kShortArray = 11, kIntArray = 12, kLongArray = 13,
                         kFloatArray = 14, kDoubleArray = 15, kUtfStringArray = 16,
                         kSfsArray = 17, kSfsObject = 18, kText = 20;
}

class ObjectBuilder;

// One encoded value: a type code and its payload. Building blocks for arrays, objects and
// hand-made (hostile) inputs.
struct EncodedValue {
  uint8_t tag = sfs_tag::kNull;
  base::Bytes payload;

  static EncodedValue Null();
  static EncodedValue Bool(bool v);
  static EncodedValue Byte(uint8_t v);
  static EncodedValue Short(int16_t v);
  static EncodedValue Int(int32_t v);
  static EncodedValue Long(int64_t v);
  static EncodedValue Float(float v);
  static EncodedValue Double(double v);
  static EncodedValue UtfString(std::string_view v);
  static EncodedValue Text(std::string_view v);
  static EncodedValue BoolArray(const std::vector<bool>& v);
  static EncodedValue ByteArray(base::ByteView v);
  static EncodedValue ShortArray(std::span<const int16_t> v);
  static EncodedValue IntArray(std::span<const int32_t> v);
  static EncodedValue LongArray(std::span<const int64_t> v);
  static EncodedValue FloatArray(std::span<const float> v);
  static EncodedValue DoubleArray(std::span<const double> v);
  static EncodedValue UtfStringArray(const std::vector<std::string>& v);
  // Any tag with any payload bytes (unsupported codes, negative counts, cut payloads).
  static EncodedValue Raw(uint8_t tag, base::Bytes payload);
};

// An SFS_ARRAY under construction.
class ArrayBuilder {
 public:
  ArrayBuilder& Add(EncodedValue v);
  ArrayBuilder& AddNull() { return Add(EncodedValue::Null()); }
  ArrayBuilder& AddBool(bool v) { return Add(EncodedValue::Bool(v)); }
  ArrayBuilder& AddByte(uint8_t v) { return Add(EncodedValue::Byte(v)); }
  ArrayBuilder& AddShort(int16_t v) { return Add(EncodedValue::Short(v)); }
  ArrayBuilder& AddInt(int32_t v) { return Add(EncodedValue::Int(v)); }
  ArrayBuilder& AddLong(int64_t v) { return Add(EncodedValue::Long(v)); }
  ArrayBuilder& AddDouble(double v) { return Add(EncodedValue::Double(v)); }
  ArrayBuilder& AddString(std::string_view v) { return Add(EncodedValue::UtfString(v)); }
  ArrayBuilder& AddObject(const ObjectBuilder& v);
  ArrayBuilder& AddArray(const ArrayBuilder& v);

  // The element count written on the wire; by default the number of items added.
  ArrayBuilder& SetCount(int16_t count);
  size_t size() const { return count_; }

  // Count and items, without the tag.
  base::Bytes payload() const;
  EncodedValue Encoded() const { return {sfs_tag::kSfsArray, payload()}; }

 private:
  base::Bytes items_;
  size_t count_ = 0;
  std::optional<int16_t> forced_count_;
};

// An SFS_OBJECT under construction; entries are written in the order they are put
// (a repeated key is written twice, as a server could).
class ObjectBuilder {
 public:
  ObjectBuilder& PutValue(std::string_view key, EncodedValue v);
  ObjectBuilder& Put(std::string_view key, std::string_view utf) { return PutValue(key, EncodedValue::UtfString(utf)); }
  ObjectBuilder& Put(std::string_view key, const char* utf) { return Put(key, std::string_view(utf)); }
  ObjectBuilder& PutNull(std::string_view key) { return PutValue(key, EncodedValue::Null()); }
  ObjectBuilder& PutBool(std::string_view key, bool v) { return PutValue(key, EncodedValue::Bool(v)); }
  ObjectBuilder& PutByte(std::string_view key, uint8_t v) { return PutValue(key, EncodedValue::Byte(v)); }
  ObjectBuilder& PutShort(std::string_view key, int16_t v) { return PutValue(key, EncodedValue::Short(v)); }
  ObjectBuilder& PutInt(std::string_view key, int32_t v) { return PutValue(key, EncodedValue::Int(v)); }
  ObjectBuilder& PutLong(std::string_view key, int64_t v) { return PutValue(key, EncodedValue::Long(v)); }
  ObjectBuilder& PutFloat(std::string_view key, float v) { return PutValue(key, EncodedValue::Float(v)); }
  ObjectBuilder& PutDouble(std::string_view key, double v) { return PutValue(key, EncodedValue::Double(v)); }
  ObjectBuilder& PutText(std::string_view key, std::string_view v) { return PutValue(key, EncodedValue::Text(v)); }
  ObjectBuilder& PutBoolArray(std::string_view key, const std::vector<bool>& v) {
    return PutValue(key, EncodedValue::BoolArray(v));
  }
  ObjectBuilder& PutByteArray(std::string_view key, base::ByteView v) {
    return PutValue(key, EncodedValue::ByteArray(v));
  }
  ObjectBuilder& PutShortArray(std::string_view key, std::span<const int16_t> v) {
    return PutValue(key, EncodedValue::ShortArray(v));
  }
  ObjectBuilder& PutIntArray(std::string_view key, std::span<const int32_t> v) {
    return PutValue(key, EncodedValue::IntArray(v));
  }
  ObjectBuilder& PutLongArray(std::string_view key, std::span<const int64_t> v) {
    return PutValue(key, EncodedValue::LongArray(v));
  }
  ObjectBuilder& PutFloatArray(std::string_view key, std::span<const float> v) {
    return PutValue(key, EncodedValue::FloatArray(v));
  }
  ObjectBuilder& PutDoubleArray(std::string_view key, std::span<const double> v) {
    return PutValue(key, EncodedValue::DoubleArray(v));
  }
  ObjectBuilder& PutStringArray(std::string_view key, const std::vector<std::string>& v) {
    return PutValue(key, EncodedValue::UtfStringArray(v));
  }
  ObjectBuilder& PutObject(std::string_view key, const ObjectBuilder& v) {
    return PutValue(key, v.Encoded());
  }
  ObjectBuilder& PutArray(std::string_view key, const ArrayBuilder& v) {
    return PutValue(key, v.Encoded());
  }

  ObjectBuilder& SetCount(int16_t count);
  size_t size() const { return count_; }

  // Count and entries, without the tag.
  base::Bytes payload() const;
  EncodedValue Encoded() const { return {sfs_tag::kSfsObject, payload()}; }
  // A whole frame body: tag 18 and the payload.
  base::Bytes Build() const;

 private:
  base::Bytes entries_;
  size_t count_ = 0;
  std::optional<int16_t> forced_count_;
};

// Frame body compression.
enum class Compression { kNone, kZlib, kZstd };

struct FrameOptions {
  Compression compression = Compression::kNone;
  bool masked = false;
  // Written after the flags with flag 0x04.
  std::optional<uint16_t> forward_session_id = std::nullopt;
  // A 4-byte length (flag 0x08); also chosen by itself when the body needs it.
  bool big_length = false;
  // The declared uncompressed length of a Zstandard body; the real size by default.
  std::optional<uint32_t> uncompressed_length = std::nullopt;
  // The length field as written; the real (compressed) body length by default. The mask
  // key follows the field, as a reader's does.
  std::optional<uint32_t> length_field = std::nullopt;
  // Further bits or'ed into the flags (the ignored 0x01, 0x02, 0x80, or 0x10 alone).
  uint8_t extra_flags = 0;
};

base::Bytes ZlibCompress(base::ByteView data);
base::Bytes ZstdCompress(base::ByteView data);

// One frame around `body`: compressed, then masked, as the server sends it.
base::Bytes WriteFrame(base::ByteView body, const FrameOptions& options = {});

}  // namespace ostvald::testsupport
