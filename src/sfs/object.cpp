#include "sfs/object.h"

#include <bit>
#include <functional>
#include <ostream>

namespace ostvald::sfs {

using base::ByteView;
using base::Result;
using base::Status;

std::string_view TypeName(SFSType type) {
  switch (type) {
    case SFSType::kNull: return "NULL";
    case SFSType::kBool: return "BOOL";
    case SFSType::kByte: return "BYTE";
    case SFSType::kShort: return "SHORT";
    case SFSType::kInt: return "INT";
    case SFSType::kLong: return "LONG";
    case SFSType::kFloat: return "FLOAT";
    case SFSType::kDouble: return "DOUBLE";
    case SFSType::kUtfString: return "UTF_STRING";
    case SFSType::kBoolArray: return "BOOL_ARRAY";
    case SFSType::kByteArray: return "BYTE_ARRAY";
    case SFSType::kShortArray: return "SHORT_ARRAY";
    case SFSType::kIntArray: return "INT_ARRAY";
    case SFSType::kLongArray: return "LONG_ARRAY";
    case SFSType::kFloatArray: return "FLOAT_ARRAY";
    case SFSType::kDoubleArray: return "DOUBLE_ARRAY";
    case SFSType::kUtfStringArray: return "UTF_STRING_ARRAY";
    case SFSType::kSFSArray: return "SFS_ARRAY";
    case SFSType::kSFSObject: return "SFS_OBJECT";
    case SFSType::kText: return "TEXT";
  }
  return "UNKNOWN";
}

// ---- SFSArray ----

SFSArray::SFSArray() = default;
SFSArray::~SFSArray() = default;
SFSArray::SFSArray(const SFSArray&) = default;
SFSArray::SFSArray(SFSArray&&) noexcept = default;
SFSArray& SFSArray::operator=(const SFSArray&) = default;
SFSArray& SFSArray::operator=(SFSArray&&) noexcept = default;

const SFSValue* SFSArray::At(size_t i) const { return i < items_.size() ? &items_[i] : nullptr; }
void SFSArray::Add(SFSValue value) { items_.push_back(std::move(value)); }
std::string SFSArray::String() const { return fmt::format("[REDACTED {} items]", items_.size()); }

// ---- SFSObject ----

SFSObject::SFSObject() = default;
SFSObject::~SFSObject() = default;
SFSObject::SFSObject(const SFSObject&) = default;
SFSObject::SFSObject(SFSObject&&) noexcept = default;
SFSObject& SFSObject::operator=(const SFSObject&) = default;
SFSObject& SFSObject::operator=(SFSObject&&) noexcept = default;

namespace {
size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

size_t SFSObject::IndexOf(std::string_view key) const {
  if (index_.empty()) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return i;
    }
    return kNone;
  }
  const size_t mask = index_.size() - 1;
  for (size_t slot = HashKey(key) & mask;; slot = (slot + 1) & mask) {
    uint32_t entry = index_[slot];
    if (entry == 0) return kNone;
    if (keys_[entry - 1] == key) return entry - 1;
  }
}

void SFSObject::IndexInsert(size_t i) {
  const size_t mask = index_.size() - 1;
  size_t slot = HashKey(keys_[i]) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = uint32_t(i + 1);
}

void SFSObject::RebuildIndex() {
  // At most half full, so probes stay short and always find an empty slot.
  index_.assign(std::bit_ceil(keys_.size() * 2 + 2), 0);
  for (size_t i = 0; i < keys_.size(); ++i) IndexInsert(i);
}

void SFSObject::Reserve(size_t n) {
  keys_.reserve(n);
  values_.reserve(n);
}

SFSValue& SFSObject::Slot(std::string key) {
  if (size_t i = IndexOf(key); i != kNone) return values_[i];
  keys_.push_back(std::move(key));
  values_.emplace_back();
  if (keys_.size() > kIndexFrom) {
    if (index_.empty() || keys_.size() * 2 > index_.size()) {
      RebuildIndex();
    } else {
      IndexInsert(keys_.size() - 1);
    }
  }
  return values_.back();
}

void SFSObject::Put(std::string key, SFSValue value) { Slot(std::move(key)) = std::move(value); }

const SFSValue* SFSObject::Get(std::string_view key) const {
  size_t i = IndexOf(key);
  return i == kNone ? nullptr : &values_[i];
}

std::optional<std::string_view> SFSObject::GetString(std::string_view key) const {
  const SFSValue* v = Get(key);
  return v ? v->AsString() : std::nullopt;
}
std::optional<int64_t> SFSObject::GetInt(std::string_view key) const {
  const SFSValue* v = Get(key);
  return v ? v->AsInt() : std::nullopt;
}
std::optional<double> SFSObject::GetDouble(std::string_view key) const {
  const SFSValue* v = Get(key);
  return v ? v->AsDouble() : std::nullopt;
}
std::optional<bool> SFSObject::GetBool(std::string_view key) const {
  const SFSValue* v = Get(key);
  return v ? v->AsBool() : std::nullopt;
}
const SFSObject* SFSObject::GetObject(std::string_view key) const {
  const SFSValue* v = Get(key);
  return v ? v->AsObject() : nullptr;
}
const SFSArray* SFSObject::GetArray(std::string_view key) const {
  const SFSValue* v = Get(key);
  return v ? v->AsArray() : nullptr;
}

// ---- SFSValue ----

bool SFSValue::IsPrimitiveList() const {
  uint8_t t = uint8_t(type_);
  return t >= uint8_t(SFSType::kBoolArray) && t <= uint8_t(SFSType::kUtfStringArray);
}

size_t SFSValue::Count() const {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                      std::is_same_v<T, std::monostate>) {
          return 0;
        } else {
          return v.size();
        }
      },
      val_);
}

std::optional<bool> SFSValue::AsBool() const {
  if (const bool* b = std::get_if<bool>(&val_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> SFSValue::AsInt() const {
  switch (type_) {
    case SFSType::kByte: return std::get<uint8_t>(val_);
    case SFSType::kShort: return std::get<int16_t>(val_);
    case SFSType::kInt: return std::get<int32_t>(val_);
    case SFSType::kLong: return std::get<int64_t>(val_);
    default: return std::nullopt;
  }
}

std::optional<double> SFSValue::AsDouble() const {
  if (const float* f = std::get_if<float>(&val_)) return *f;
  if (const double* d = std::get_if<double>(&val_)) return *d;
  return std::nullopt;
}

std::optional<std::string_view> SFSValue::AsString() const {
  if (const std::string* s = std::get_if<std::string>(&val_)) return std::string_view(*s);
  return std::nullopt;
}

std::string SFSValue::String() const { return "[REDACTED SFSValue]"; }

SFSObject NewSFSObject() { return SFSObject(); }
SFSArray NewSFSArray() { return SFSArray(); }

std::ostream& operator<<(std::ostream& os, const SFSValue& v) { return os << v.String(); }
std::ostream& operator<<(std::ostream& os, const SFSArray& a) { return os << a.String(); }
std::ostream& operator<<(std::ostream& os, const SFSObject& o) { return os << o.String(); }

// ---- DecodeObject ----

// Recursive descent over a body held in memory. Every read checks what is left first; the
// node budget is charged before anything is allocated for a value. Values are decoded in
// place, into the slot of their object or array.
class ObjectReader {
 public:
  explicit ObjectReader(ByteView body) : body_(body) {}

  size_t Remaining() const { return body_.size() - pos_; }

  Result<uint8_t> Byte() {
    if (pos_ >= body_.size()) return base::Fail("sfsobject: unexpected EOF reading byte");
    return body_[pos_++];
  }

  // Returns a pointer to n bytes and advances past them.
  Result<const uint8_t*> Take(size_t n) {
    if (Remaining() < n) {
      return base::Failf("sfsobject: unexpected EOF reading {} bytes (have {})", n, Remaining());
    }
    const uint8_t* p = body_.data() + pos_;
    pos_ += n;
    return p;
  }

  // The top-level object: one node, then its payload.
  Status DecodeTop(SFSObject& out) {
    if (Status st = ChargeNodes(1); !st) return st;
    return DecodeObjectPayload(out);
  }

 private:
  Status DecodeObjectPayload(SFSObject& out) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    DepthGuard guard(depth_);
    if (depth_ > kMaxDecodeDepth) return base::Failf("sfsobject: nesting depth exceeds {}", kMaxDecodeDepth);
    out.Reserve(size_t(*count));
    for (int i = 0; i < *count; ++i) {
      Result<std::string> key = Utf();
      if (!key) return std::unexpected(key.error());
      if (Status st = DecodeTagged(out.Slot(std::move(*key))); !st) return st;
    }
    return {};
  }

  template <typename T, typename V>
  static void Set(SFSValue& out, SFSType type, V&& v) {
    out.type_ = type;
    out.val_.template emplace<T>(std::forward<V>(v));
  }

  struct DepthGuard {
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    int& depth;
  };

  Status ChargeNodes(int64_t n) {
    nodes_ += n;
    if (nodes_ > kMaxDecodedNodes) return base::Failf("sfsobject: decoded node count exceeds {}", kMaxDecodedNodes);
    return {};
  }

  // A signed 16-bit element count, which must not be negative.
  Result<int> Count() {
    Result<const uint8_t*> p = Take(2);
    if (!p) return std::unexpected(p.error());
    int16_t n = int16_t(base::LoadBE16(*p));
    if (n < 0) return base::Failf("sfsobject: array negative size: {}", n);
    return n;
  }

  // A signed 32-bit length (BYTE_ARRAY, TEXT), which must not be negative.
  Result<size_t> Length32(std::string_view what) {
    Result<const uint8_t*> p = Take(4);
    if (!p) return std::unexpected(p.error());
    int32_t n = int32_t(base::LoadBE32(*p));
    if (n < 0) return base::Failf("sfsobject: {} negative size: {}", what, n);
    return size_t(n);
  }

  Result<std::string> Utf() {
    Result<const uint8_t*> p = Take(2);
    if (!p) return std::unexpected(p.error());
    size_t n = base::LoadBE16(*p);
    Result<const uint8_t*> s = Take(n);
    if (!s) return std::unexpected(s.error());
    return std::string(reinterpret_cast<const char*>(*s), n);
  }

  // Reads `count` fixed-width elements. A body that ends inside the list fails as reading
  // element by element would: on the first element that does not fit.
  template <typename T, typename Load>
  Result<std::vector<T>> FixedList(int count, size_t width, Load load) {
    if (Status st = ChargeNodes(count); !st) return std::unexpected(st.error());
    size_t need = size_t(count) * width;
    if (Remaining() < need) {
      size_t left = Remaining() % width;
      if (width == 1) return base::Fail("sfsobject: unexpected EOF reading byte");
      return base::Failf("sfsobject: unexpected EOF reading {} bytes (have {})", width, left);
    }
    std::vector<T> out;
    out.reserve(size_t(count));
    const uint8_t* p = body_.data() + pos_;
    for (int i = 0; i < count; ++i, p += width) out.push_back(load(p));
    pos_ += need;
    return out;
  }

  template <typename T, typename Load>
  Status List(SFSValue& out, SFSType type, size_t width, Load load) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    Result<std::vector<T>> list = FixedList<T>(*count, width, load);
    if (!list) return std::unexpected(list.error());
    Set<std::vector<T>>(out, type, std::move(*list));
    return {};
  }

  Status DecodeTagged(SFSValue& out) {
    size_t tag_pos = pos_;
    Result<uint8_t> tag = Byte();
    if (!tag) return std::unexpected(tag.error());
    return DecodePayload(*tag, tag_pos, out);
  }

  // A value of fixed width, big-endian on the wire.
  template <typename T, typename Load>
  Status Scalar(SFSValue& out, SFSType type, size_t width, Load load) {
    Result<const uint8_t*> p = Take(width);
    if (!p) return std::unexpected(p.error());
    Set<T>(out, type, load(*p));
    return {};
  }

  // A 32-bit length, then that many bytes.
  template <typename T>
  Status Blob(SFSValue& out, SFSType type, std::string_view what) {
    Result<size_t> n = Length32(what);
    if (!n) return std::unexpected(n.error());
    Result<const uint8_t*> p = Take(*n);
    if (!p) return std::unexpected(p.error());
    Set<T>(out, type, T(reinterpret_cast<const char*>(*p), reinterpret_cast<const char*>(*p) + *n));
    return {};
  }

  Status BoolList(SFSValue& out) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    Result<std::vector<uint8_t>> raw = FixedList<uint8_t>(*count, 1, [](const uint8_t* p) { return *p; });
    if (!raw) return std::unexpected(raw.error());
    std::vector<bool> bools(raw->size());
    for (size_t i = 0; i < raw->size(); ++i) bools[i] = (*raw)[i] != 0;
    Set<std::vector<bool>>(out, SFSType::kBoolArray, std::move(bools));
    return {};
  }

  Status UtfList(SFSValue& out) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    if (Status st = ChargeNodes(*count); !st) return st;
    std::vector<std::string> list;
    list.reserve(size_t(std::min<size_t>(*count, Remaining() / 2)));
    for (int i = 0; i < *count; ++i) {
      Result<std::string> s = Utf();
      if (!s) return std::unexpected(s.error());
      list.push_back(std::move(*s));
    }
    Set<std::vector<std::string>>(out, SFSType::kUtfStringArray, std::move(list));
    return {};
  }

  Status Array(SFSValue& out) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    DepthGuard guard(depth_);
    if (depth_ > kMaxDecodeDepth) return base::Failf("sfsobject: nesting depth exceeds {}", kMaxDecodeDepth);
    Set<SFSArray>(out, SFSType::kSFSArray, SFSArray());
    std::vector<SFSValue>& items = std::get<SFSArray>(out.val_).items_;
    // Every item takes at least its tag byte, so a hostile count cannot reserve more than
    // the body could hold.
    items.reserve(std::min<size_t>(size_t(*count), Remaining()));
    for (int i = 0; i < *count; ++i) {
      if (Status st = DecodeTagged(items.emplace_back()); !st) return st;
    }
    return {};
  }

  Status DecodePayload(uint8_t tag, size_t tag_pos, SFSValue& out) {
    if (Status st = ChargeNodes(1); !st) return st;
    auto be16 = [](const uint8_t* p) { return int16_t(base::LoadBE16(p)); };
    auto be32 = [](const uint8_t* p) { return int32_t(base::LoadBE32(p)); };
    auto be64 = [](const uint8_t* p) { return int64_t(base::LoadBE64(p)); };
    auto float32 = [](const uint8_t* p) { return std::bit_cast<float>(base::LoadBE32(p)); };
    auto float64 = [](const uint8_t* p) { return std::bit_cast<double>(base::LoadBE64(p)); };
    switch (SFSType(tag)) {
      case SFSType::kNull:
        Set<std::monostate>(out, SFSType::kNull, std::monostate{});
        return {};
      case SFSType::kBool:
      case SFSType::kByte: {
        Result<uint8_t> b = Byte();
        if (!b) return std::unexpected(b.error());
        if (SFSType(tag) == SFSType::kBool) {
          Set<bool>(out, SFSType::kBool, *b != 0);
        } else {
          Set<uint8_t>(out, SFSType::kByte, *b);
        }
        return {};
      }
      case SFSType::kShort:
        return Scalar<int16_t>(out, SFSType::kShort, 2, be16);
      case SFSType::kInt:
        return Scalar<int32_t>(out, SFSType::kInt, 4, be32);
      case SFSType::kLong:
        return Scalar<int64_t>(out, SFSType::kLong, 8, be64);
      case SFSType::kFloat:
        return Scalar<float>(out, SFSType::kFloat, 4, float32);
      case SFSType::kDouble:
        return Scalar<double>(out, SFSType::kDouble, 8, float64);
      case SFSType::kUtfString: {
        Result<std::string> s = Utf();
        if (!s) return std::unexpected(s.error());
        Set<std::string>(out, SFSType::kUtfString, std::move(*s));
        return {};
      }
      case SFSType::kText:
        return Blob<std::string>(out, SFSType::kText, "text");
      case SFSType::kByteArray:
        return Blob<base::Bytes>(out, SFSType::kByteArray, "byte array");
      case SFSType::kBoolArray:
        return BoolList(out);
      case SFSType::kShortArray:
        return List<int16_t>(out, SFSType::kShortArray, 2, be16);
      case SFSType::kIntArray:
        return List<int32_t>(out, SFSType::kIntArray, 4, be32);
      case SFSType::kLongArray:
        return List<int64_t>(out, SFSType::kLongArray, 8, be64);
      case SFSType::kFloatArray:
        return List<float>(out, SFSType::kFloatArray, 4, float32);
      case SFSType::kDoubleArray:
        return List<double>(out, SFSType::kDoubleArray, 8, float64);
      case SFSType::kUtfStringArray:
        return UtfList(out);
      case SFSType::kSFSArray:
        return Array(out);
      case SFSType::kSFSObject:
        Set<SFSObject>(out, SFSType::kSFSObject, SFSObject());
        return DecodeObjectPayload(std::get<SFSObject>(out.val_));
    }
    return base::Failf("sfsobject: unsupported decode tag {} at pos {}", tag, tag_pos);
  }

  ByteView body_;
  size_t pos_ = 0;
  int depth_ = 0;
  int64_t nodes_ = 0;
};

Result<SFSObject> DecodeObject(ByteView body) {
  ObjectReader reader(body);
  Result<uint8_t> tag = reader.Byte();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != uint8_t(SFSType::kSFSObject)) {
    return base::Failf("sfsobject: expected top-level tag 18 (SFS_OBJECT), got {}", *tag);
  }
  SFSObject object;
  if (Status st = reader.DecodeTop(object); !st) return std::unexpected(st.error());
  if (size_t left = reader.Remaining(); left > 0) {
    return base::Failf("sfsobject: {} trailing bytes after decoded object", left);
  }
  return object;
}

}  // namespace ostvald::sfs
