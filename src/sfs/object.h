// Typed SFS objects: the tree a frame body decodes to. An SfsObject is an ordered map from
// text keys to SfsValues, an SfsArray a list of SfsValues, and an SfsValue one typed value.
//
// Reading game data: lookups never fail. Get() gives nullptr for a missing key, the As*()
// accessors give std::nullopt or nullptr for a value of another kind, so a decoder can read
// many keys with "missing or wrong type means empty" in one line each:
//   int64_t uid = obj.GetInt("uid").value_or(0);
//   std::string_view name = obj.GetString("name").value_or("");
//
// Logging: the text forms (String(), DebugString(), operator<< and fmt) are the only ways
// these types print, and they are always redacted and bounded (redact.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/error.h"

namespace ostvald::sfs {

// Wire type codes.
enum class SfsType : uint8_t {
  kNull = 0,
  kBool = 1,
  kByte = 2,
  kShort = 3,
  kInt = 4,
  kLong = 5,
  kFloat = 6,
  kDouble = 7,
  kUtfString = 8,
  kBoolArray = 9,
  kByteArray = 10,
  kShortArray = 11,
  kIntArray = 12,
  kLongArray = 13,
  kFloatArray = 14,
  kDoubleArray = 15,
  kUtfStringArray = 16,
  kSfsArray = 17,
  kSfsObject = 18,
  kText = 20,
};

// The type's name as the protocol spells it ("INT", "UTF_STRING"); "UNKNOWN" otherwise.
std::string_view TypeName(SfsType type);

class SfsValue;
class ObjectReader;  // the decoder, which fills containers in place

// A list of values in wire order.
class SfsArray {
 public:
  SfsArray();
  ~SfsArray();
  SfsArray(const SfsArray&);
  SfsArray(SfsArray&&) noexcept;
  SfsArray& operator=(const SfsArray&);
  SfsArray& operator=(SfsArray&&) noexcept;

  const std::vector<SfsValue>& Items() const { return items_; }
  size_t size() const;
  bool empty() const;
  // The item at i, or nullptr past the end.
  const SfsValue* At(size_t i) const;

  void Add(SfsValue value);
  void Reserve(size_t n);

  // Redacted text form: "[REDACTED n items]".
  std::string String() const;
  std::string DebugString() const { return String(); }

 private:
  friend class ObjectReader;
  std::vector<SfsValue> items_;
};

// An ordered map: keys keep the position of their first appearance, a repeated key takes
// the last value stored under it.
class SfsObject {
 public:
  SfsObject();
  ~SfsObject();
  SfsObject(const SfsObject&);
  SfsObject(SfsObject&&) noexcept;
  SfsObject& operator=(const SfsObject&);
  SfsObject& operator=(SfsObject&&) noexcept;

  // The value under key, or nullptr when the key is absent.
  const SfsValue* Get(std::string_view key) const;
  bool Has(std::string_view key) const { return IndexOf(key) != kNone; }
  // Keys in order of first appearance.
  const std::vector<std::string>& Keys() const { return keys_; }
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // The value of the i-th key of Keys().
  const SfsValue& ValueAt(size_t i) const;
  // Calls fn(key, value) for every entry in key order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (size_t i = 0; i < keys_.size(); ++i) fn(std::string_view(keys_[i]), ValueAt(i));
  }

  // Typed lookups: std::nullopt (or nullptr) when the key is absent or holds another kind.
  // Text: UTF_STRING and TEXT values.
  std::optional<std::string_view> GetString(std::string_view key) const;
  // Integers: BYTE, SHORT, INT and LONG values, widened.
  std::optional<int64_t> GetInt(std::string_view key) const;
  // Floating point: FLOAT and DOUBLE values.
  std::optional<double> GetDouble(std::string_view key) const;
  std::optional<bool> GetBool(std::string_view key) const;
  const SfsObject* GetObject(std::string_view key) const;
  const SfsArray* GetArray(std::string_view key) const;

  // Appends the key if it is new, then stores the value.
  void Put(std::string key, SfsValue value);
  void Reserve(size_t n);

  // Redacted, bounded text form (redact.h); DebugString gives the same text.
  std::string String() const;
  std::string DebugString() const { return String(); }

 private:
  friend class ObjectReader;
  static constexpr size_t kNone = size_t(-1);
  // Objects up to this size are searched linearly; larger ones keep a hash index.
  static constexpr size_t kIndexFrom = 16;

  size_t IndexOf(std::string_view key) const;
  // The value slot of key: the existing one, or a new NULL value appended with the key.
  SfsValue& Slot(std::string key);
  void RebuildIndex();
  void IndexInsert(size_t i);

  std::vector<std::string> keys_;
  std::vector<SfsValue> values_;
  std::vector<uint32_t> index_;  // open addressing over positions + 1; empty when small
};

// One typed value. The type code is kept beside the payload because TEXT and UTF_STRING
// share their in-memory kind.
class SfsValue {
 public:
  using Payload = std::variant<std::monostate, bool, uint8_t, int16_t, int32_t, int64_t, float,
                               double, std::string, std::vector<bool>, base::Bytes,
                               std::vector<int16_t>, std::vector<int32_t>,
                               std::vector<int64_t>, std::vector<float>, std::vector<double>,
                               std::vector<std::string>, SfsArray, SfsObject>;

  SfsValue() = default;  // NULL

  static SfsValue Null() { return SfsValue(); }
  static SfsValue FromBool(bool v) { return SfsValue(SfsType::kBool, v); }
  static SfsValue FromByte(uint8_t v) { return SfsValue(SfsType::kByte, v); }
  static SfsValue FromShort(int16_t v) { return SfsValue(SfsType::kShort, v); }
  static SfsValue FromInt(int32_t v) { return SfsValue(SfsType::kInt, v); }
  static SfsValue FromLong(int64_t v) { return SfsValue(SfsType::kLong, v); }
  static SfsValue FromFloat(float v) { return SfsValue(SfsType::kFloat, v); }
  static SfsValue FromDouble(double v) { return SfsValue(SfsType::kDouble, v); }
  static SfsValue FromUtfString(std::string v) { return SfsValue(SfsType::kUtfString, std::move(v)); }
  static SfsValue FromText(std::string v) { return SfsValue(SfsType::kText, std::move(v)); }
  static SfsValue FromBoolArray(std::vector<bool> v) { return SfsValue(SfsType::kBoolArray, std::move(v)); }
  static SfsValue FromByteArray(base::Bytes v) { return SfsValue(SfsType::kByteArray, std::move(v)); }
  static SfsValue FromShortArray(std::vector<int16_t> v) { return SfsValue(SfsType::kShortArray, std::move(v)); }
  static SfsValue FromIntArray(std::vector<int32_t> v) { return SfsValue(SfsType::kIntArray, std::move(v)); }
  static SfsValue FromLongArray(std::vector<int64_t> v) { return SfsValue(SfsType::kLongArray, std::move(v)); }
  static SfsValue FromFloatArray(std::vector<float> v) { return SfsValue(SfsType::kFloatArray, std::move(v)); }
  static SfsValue FromDoubleArray(std::vector<double> v) { return SfsValue(SfsType::kDoubleArray, std::move(v)); }
  static SfsValue FromUtfStringArray(std::vector<std::string> v) {
    return SfsValue(SfsType::kUtfStringArray, std::move(v));
  }
  static SfsValue FromArray(SfsArray v) { return SfsValue(SfsType::kSfsArray, std::move(v)); }
  static SfsValue FromObject(SfsObject v) { return SfsValue(SfsType::kSfsObject, std::move(v)); }

  SfsType type() const { return type_; }
  bool IsNull() const { return type_ == SfsType::kNull; }
  // True for the primitive list kinds (codes 9 to 16).
  bool IsPrimitiveList() const;
  // Element count of a primitive list or SfsArray, key count of an SfsObject, else 0.
  size_t Count() const;

  // Typed access; std::nullopt / nullptr for a value of another kind.
  std::optional<bool> AsBool() const;
  std::optional<int64_t> AsInt() const;      // BYTE, SHORT, INT, LONG
  std::optional<double> AsDouble() const;    // FLOAT, DOUBLE
  std::optional<std::string_view> AsString() const;  // UTF_STRING, TEXT
  const SfsObject* AsObject() const { return std::get_if<SfsObject>(&val_); }
  const SfsArray* AsArray() const { return std::get_if<SfsArray>(&val_); }
  // The payload itself, for the list kinds and exact types: Get<std::vector<int32_t>>().
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&val_);
  }
  const Payload& payload() const { return val_; }

  // Always "[REDACTED SfsValue]": a lone value carries no key that tells whether it is safe
  // to show. RedactSfsValue (redact.h) gives the stub of its content.
  std::string String() const;
  std::string DebugString() const { return String(); }

 private:
  friend class ObjectReader;
  template <typename T>
  SfsValue(SfsType type, T v) : type_(type), val_(std::in_place_type<T>, std::move(v)) {}

  SfsType type_ = SfsType::kNull;
  Payload val_;
};

// Members that need SfsValue complete.
inline size_t SfsArray::size() const { return items_.size(); }
inline bool SfsArray::empty() const { return items_.empty(); }
inline void SfsArray::Reserve(size_t n) { items_.reserve(n); }
inline const SfsValue& SfsObject::ValueAt(size_t i) const { return values_[i]; }

SfsObject NewSfsObject();
SfsArray NewSfsArray();

// Limits of DecodeObject.
inline constexpr int kMaxDecodeDepth = 64;
inline constexpr int kMaxDecodedNodes = 300000;

// Decodes a frame body holding one encoded object (tag 18 first). The first error ends the
// whole decode; no partial object is returned.
base::Result<SfsObject> DecodeObject(base::ByteView body);

std::ostream& operator<<(std::ostream& os, const SfsValue& v);
std::ostream& operator<<(std::ostream& os, const SfsArray& a);
std::ostream& operator<<(std::ostream& os, const SfsObject& o);

}  // namespace ostvald::sfs

template <>
struct fmt::formatter<ostvald::sfs::SfsValue> : fmt::formatter<std::string_view> {
  auto format(const ostvald::sfs::SfsValue& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
template <>
struct fmt::formatter<ostvald::sfs::SfsArray> : fmt::formatter<std::string_view> {
  auto format(const ostvald::sfs::SfsArray& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
template <>
struct fmt::formatter<ostvald::sfs::SfsObject> : fmt::formatter<std::string_view> {
  auto format(const ostvald::sfs::SfsObject& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
