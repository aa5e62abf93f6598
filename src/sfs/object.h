// Typed SFS objects: the tree a frame body decodes to. An SFSObject is an ordered map from
// text keys to SFSValues, an SFSArray a list of SFSValues, and an SFSValue one typed value.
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
enum class SFSType : uint8_t {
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
  kSFSArray = 17,
  kSFSObject = 18,
  kText = 20,
};

// The type's name as the protocol spells it ("INT", "UTF_STRING"); "UNKNOWN" otherwise.
std::string_view TypeName(SFSType type);

class SFSValue;
class ObjectReader;  // the decoder, which fills containers in place

// A list of values in wire order.
class SFSArray {
 public:
  SFSArray();
  ~SFSArray();
  SFSArray(const SFSArray&);
  SFSArray(SFSArray&&) noexcept;
  SFSArray& operator=(const SFSArray&);
  SFSArray& operator=(SFSArray&&) noexcept;

  const std::vector<SFSValue>& Items() const { return items_; }
  size_t size() const;
  bool empty() const;
  // The item at i, or nullptr past the end.
  const SFSValue* At(size_t i) const;

  void Add(SFSValue value);
  void Reserve(size_t n);

  // Redacted text form: "[REDACTED n items]".
  std::string String() const;
  std::string DebugString() const { return String(); }

 private:
  friend class ObjectReader;
  std::vector<SFSValue> items_;
};

// An ordered map: keys keep the position of their first appearance, a repeated key takes
// the last value stored under it.
class SFSObject {
 public:
  SFSObject();
  ~SFSObject();
  SFSObject(const SFSObject&);
  SFSObject(SFSObject&&) noexcept;
  SFSObject& operator=(const SFSObject&);
  SFSObject& operator=(SFSObject&&) noexcept;

  // The value under key, or nullptr when the key is absent.
  const SFSValue* Get(std::string_view key) const;
  bool Has(std::string_view key) const { return IndexOf(key) != kNone; }
  // Keys in order of first appearance.
  const std::vector<std::string>& Keys() const { return keys_; }
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // The value of the i-th key of Keys().
  const SFSValue& ValueAt(size_t i) const;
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
  const SFSObject* GetObject(std::string_view key) const;
  const SFSArray* GetArray(std::string_view key) const;

  // Appends the key if it is new, then stores the value.
  void Put(std::string key, SFSValue value);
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
  SFSValue& Slot(std::string key);
  void RebuildIndex();
  void IndexInsert(size_t i);

  std::vector<std::string> keys_;
  std::vector<SFSValue> values_;
  std::vector<uint32_t> index_;  // open addressing over positions + 1; empty when small
};

// One typed value. The type code is kept beside the payload because TEXT and UTF_STRING
// share their in-memory kind.
class SFSValue {
 public:
  using Payload = std::variant<std::monostate, bool, uint8_t, int16_t, int32_t, int64_t, float,
                               double, std::string, std::vector<bool>, base::Bytes,
                               std::vector<int16_t>, std::vector<int32_t>,
                               std::vector<int64_t>, std::vector<float>, std::vector<double>,
                               std::vector<std::string>, SFSArray, SFSObject>;

  SFSValue() = default;  // NULL

  static SFSValue Null() { return SFSValue(); }
  static SFSValue FromBool(bool v) { return SFSValue(SFSType::kBool, v); }
  static SFSValue FromByte(uint8_t v) { return SFSValue(SFSType::kByte, v); }
  static SFSValue FromShort(int16_t v) { return SFSValue(SFSType::kShort, v); }
  static SFSValue FromInt(int32_t v) { return SFSValue(SFSType::kInt, v); }
  static SFSValue FromLong(int64_t v) { return SFSValue(SFSType::kLong, v); }
  static SFSValue FromFloat(float v) { return SFSValue(SFSType::kFloat, v); }
  static SFSValue FromDouble(double v) { return SFSValue(SFSType::kDouble, v); }
  static SFSValue FromUtfString(std::string v) { return SFSValue(SFSType::kUtfString, std::move(v)); }
  static SFSValue FromText(std::string v) { return SFSValue(SFSType::kText, std::move(v)); }
  static SFSValue FromBoolArray(std::vector<bool> v) { return SFSValue(SFSType::kBoolArray, std::move(v)); }
  static SFSValue FromByteArray(base::Bytes v) { return SFSValue(SFSType::kByteArray, std::move(v)); }
  static SFSValue FromShortArray(std::vector<int16_t> v) { return SFSValue(SFSType::kShortArray, std::move(v)); }
  static SFSValue FromIntArray(std::vector<int32_t> v) { return SFSValue(SFSType::kIntArray, std::move(v)); }
  static SFSValue FromLongArray(std::vector<int64_t> v) { return SFSValue(SFSType::kLongArray, std::move(v)); }
  static SFSValue FromFloatArray(std::vector<float> v) { return SFSValue(SFSType::kFloatArray, std::move(v)); }
  static SFSValue FromDoubleArray(std::vector<double> v) { return SFSValue(SFSType::kDoubleArray, std::move(v)); }
  static SFSValue FromUtfStringArray(std::vector<std::string> v) {
    return SFSValue(SFSType::kUtfStringArray, std::move(v));
  }
  static SFSValue FromArray(SFSArray v) { return SFSValue(SFSType::kSFSArray, std::move(v)); }
  static SFSValue FromObject(SFSObject v) { return SFSValue(SFSType::kSFSObject, std::move(v)); }

  SFSType type() const { return type_; }
  bool IsNull() const { return type_ == SFSType::kNull; }
  // True for the primitive list kinds (codes 9 to 16).
  bool IsPrimitiveList() const;
  // Element count of a primitive list or SFSArray, key count of an SFSObject, else 0.
  size_t Count() const;

  // Typed access; std::nullopt / nullptr for a value of another kind.
  std::optional<bool> AsBool() const;
  std::optional<int64_t> AsInt() const;      // BYTE, SHORT, INT, LONG
  std::optional<double> AsDouble() const;    // FLOAT, DOUBLE
  std::optional<std::string_view> AsString() const;  // UTF_STRING, TEXT
  const SFSObject* AsObject() const { return std::get_if<SFSObject>(&val_); }
  const SFSArray* AsArray() const { return std::get_if<SFSArray>(&val_); }
  // The payload itself, for the list kinds and exact types: Get<std::vector<int32_t>>().
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&val_);
  }
  const Payload& payload() const { return val_; }

  // Always "[REDACTED SFSValue]": a lone value carries no key that tells whether it is safe
  // to show. RedactSFSValue (redact.h) gives the stub of its content.
  std::string String() const;
  std::string DebugString() const { return String(); }

 private:
  friend class ObjectReader;
  template <typename T>
  SFSValue(SFSType type, T v) : type_(type), val_(std::in_place_type<T>, std::move(v)) {}

  SFSType type_ = SFSType::kNull;
  Payload val_;
};

// Members that need SFSValue complete.
inline size_t SFSArray::size() const { return items_.size(); }
inline bool SFSArray::empty() const { return items_.empty(); }
inline void SFSArray::Reserve(size_t n) { items_.reserve(n); }
inline const SFSValue& SFSObject::ValueAt(size_t i) const { return values_[i]; }

SFSObject NewSFSObject();
SFSArray NewSFSArray();

// Limits of DecodeObject.
inline constexpr int kMaxDecodeDepth = 64;
inline constexpr int kMaxDecodedNodes = 300000;

// Decodes a frame body holding one encoded object (tag 18 first). The first error ends the
// whole decode; no partial object is returned.
base::Result<SFSObject> DecodeObject(base::ByteView body);

std::ostream& operator<<(std::ostream& os, const SFSValue& v);
std::ostream& operator<<(std::ostream& os, const SFSArray& a);
std::ostream& operator<<(std::ostream& os, const SFSObject& o);

}  // namespace ostvald::sfs

template <>
struct fmt::formatter<ostvald::sfs::SFSValue> : fmt::formatter<std::string_view> {
  auto format(const ostvald::sfs::SFSValue& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
template <>
struct fmt::formatter<ostvald::sfs::SFSArray> : fmt::formatter<std::string_view> {
  auto format(const ostvald::sfs::SFSArray& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
template <>
struct fmt::formatter<ostvald::sfs::SFSObject> : fmt::formatter<std::string_view> {
  auto format(const ostvald::sfs::SFSObject& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
