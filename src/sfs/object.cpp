/*
 * Decodes a tagged big-endian body held in memory into a tree of typed values, and answers lookups
 * by key and type on that tree. DecodeObject drives one ObjectReader over the body; a tag byte
 * selects the payload reader, and object and array payloads recurse while sharing one position,
 * one depth counter and one node budget. The reader is a friend of the value and container types,
 * so it writes straight into their storage. An object keeps parallel key and value vectors, plus a
 * hash index once it grows, and new keys enter through Slot, which keeps the three in step.
 */
#include "sfs/object.h"

#include <bit>
#include <functional>
#include <ostream>

namespace ostvald::sfs {

using base::ByteView;
using base::Result;
using base::Status;

std::string_view TypeName(SfsType type) {
  switch (type) {
    case SfsType::kNull: return "NULL";
    case SfsType::kBool: return "BOOL";
    case SfsType::kByte: return "BYTE";
    case SfsType::kShort: return "SHORT";
    case SfsType::kInt: return "INT";
    case SfsType::kLong: return "LONG";
    case SfsType::kFloat: return "FLOAT";
    case SfsType::kDouble: return "DOUBLE";
    case SfsType::kUtfString: return "UTF_STRING";
    case SfsType::kBoolArray: return "BOOL_ARRAY";
    case SfsType::kByteArray: return "BYTE_ARRAY";
    case SfsType::kShortArray: return "SHORT_ARRAY";
    case SfsType::kIntArray: return "INT_ARRAY";
    case SfsType::kLongArray: return "LONG_ARRAY";
    case SfsType::kFloatArray: return "FLOAT_ARRAY";
    case SfsType::kDoubleArray: return "DOUBLE_ARRAY";
    case SfsType::kUtfStringArray: return "UTF_STRING_ARRAY";
    case SfsType::kSfsArray: return "SFS_ARRAY";
    case SfsType::kSfsObject: return "SFS_OBJECT";
    case SfsType::kText: return "TEXT";
  }
  // Reached by a code that has no enumerator, such as SfsType(19), which the fixed uint8_t
  // underlying type can still hold.
  return "UNKNOWN";
}

// ---- SfsArray ----

SfsArray::SfsArray() = default;
// Defaulted here and not in the class body because items_ holds SfsValue, which is still
// incomplete where the header declares SfsArray. Values are held directly, so copying a container
// copies the whole subtree.
SfsArray::~SfsArray() = default;
SfsArray::SfsArray(const SfsArray&) = default;
SfsArray::SfsArray(SfsArray&&) noexcept = default;
SfsArray& SfsArray::operator=(const SfsArray&) = default;
SfsArray& SfsArray::operator=(SfsArray&&) noexcept = default;

const SfsValue* SfsArray::At(size_t i) const { return i < items_.size() ? &items_[i] : nullptr; }
void SfsArray::Add(SfsValue value) { items_.push_back(std::move(value)); }
std::string SfsArray::String() const { return fmt::format("[REDACTED {} items]", items_.size()); }

// ---- SfsObject ----

SfsObject::SfsObject() = default;
SfsObject::~SfsObject() = default;
SfsObject::SfsObject(const SfsObject&) = default;
SfsObject::SfsObject(SfsObject&&) noexcept = default;
SfsObject& SfsObject::operator=(const SfsObject&) = default;
SfsObject& SfsObject::operator=(SfsObject&&) noexcept = default;

namespace {
// Insertion and lookup must hash the same way, so both go through here. Taking a view lets a
// lookup run without building a std::string.
size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

// While index_ is empty this is a linear scan over keys_. Otherwise it probes from the key's hash
// slot, stepping by one and wrapping, until it meets the key or an empty slot.
size_t SfsObject::IndexOf(std::string_view key) const {
  if (index_.empty()) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return i;
    }
    return kNone;
  }
  // The index size is a power of two, so the mask replaces a modulo: with 64 slots the mask is 63
  // and slot 63 is followed by slot 0.
  const size_t mask = index_.size() - 1;
  for (size_t slot = HashKey(key) & mask;; slot = (slot + 1) & mask) {
    uint32_t entry = index_[slot];
    // Entries hold position + 1, which leaves 0 free to mean an empty slot. An empty slot ends the
    // search, and the loop has no other exit for an absent key, so the table must never be full.
    if (entry == 0) return kNone;
    if (keys_[entry - 1] == key) return entry - 1;
  }
}

// Does not look for duplicates: keys_[i] must already be stored, must not be indexed yet, and the
// table must have a free slot.
void SfsObject::IndexInsert(size_t i) {
  const size_t mask = index_.size() - 1;
  size_t slot = HashKey(keys_[i]) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = uint32_t(i + 1);
}

void SfsObject::RebuildIndex() {
  // At most half full, so probes stay short and always find an empty slot.
  index_.assign(std::bit_ceil(keys_.size() * 2 + 2), 0);
  for (size_t i = 0; i < keys_.size(); ++i) IndexInsert(i);
}

// Sets capacity only; no entry is created, and the index is left for Slot to build.
void SfsObject::Reserve(size_t n) {
  keys_.reserve(n);
  values_.reserve(n);
}

// The returned reference is good until another new key is added, since values_ may then
// reallocate.
SfsValue& SfsObject::Slot(std::string key) {
  // The lookup has to come before the key is moved into keys_ below.
  if (size_t i = IndexOf(key); i != kNone) return values_[i];
  keys_.push_back(std::move(key));
  values_.emplace_back();
  if (keys_.size() > kIndexFrom) {
    // The 17th key builds the first index: 17 * 2 + 2 = 36 rounds up to 64 slots. Keys up to the
    // 32nd are inserted singly, and the 33rd (66 > 64) forces a rebuild to 128 slots.
    if (index_.empty() || keys_.size() * 2 > index_.size()) {
      RebuildIndex();
    } else {
      IndexInsert(keys_.size() - 1);
    }
  }
  return values_.back();
}

void SfsObject::Put(std::string key, SfsValue value) { Slot(std::move(key)) = std::move(value); }

// The pointer refers into values_, so adding a key can invalidate it.
const SfsValue* SfsObject::Get(std::string_view key) const {
  size_t i = IndexOf(key);
  return i == kNone ? nullptr : &values_[i];
}

// The view refers to the stored string, not a copy; replacing the value, adding a key or
// destroying the object can leave it dangling.
std::optional<std::string_view> SfsObject::GetString(std::string_view key) const {
  const SfsValue* v = Get(key);
  return v ? v->AsString() : std::nullopt;
}
std::optional<int64_t> SfsObject::GetInt(std::string_view key) const {
  const SfsValue* v = Get(key);
  return v ? v->AsInt() : std::nullopt;
}
std::optional<double> SfsObject::GetDouble(std::string_view key) const {
  const SfsValue* v = Get(key);
  return v ? v->AsDouble() : std::nullopt;
}
std::optional<bool> SfsObject::GetBool(std::string_view key) const {
  const SfsValue* v = Get(key);
  return v ? v->AsBool() : std::nullopt;
}
const SfsObject* SfsObject::GetObject(std::string_view key) const {
  const SfsValue* v = Get(key);
  return v ? v->AsObject() : nullptr;
}
const SfsArray* SfsObject::GetArray(std::string_view key) const {
  const SfsValue* v = Get(key);
  return v ? v->AsArray() : nullptr;
}

// ---- SfsValue ----

bool SfsValue::IsPrimitiveList() const {
  // Compares raw codes, so the list kinds must stay contiguous in SfsType. SFS_ARRAY (17) and TEXT
  // (20) fall outside the range.
  uint8_t t = uint8_t(type_);
  return t >= uint8_t(SfsType::kBoolArray) && t <= uint8_t(SfsType::kUtfStringArray);
}

size_t SfsValue::Count() const {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        // std::string has size() too, so it is excluded by name; otherwise text would report its
        // length instead of 0. The arithmetic test also covers bool.
        if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                      std::is_same_v<T, std::monostate>) {
          return 0;
        } else {
          return v.size();
        }
      },
      val_);
}

std::optional<bool> SfsValue::AsBool() const {
  if (const bool* b = std::get_if<bool>(&val_)) return *b;
  return std::nullopt;
}

// Relies on type_ and val_ agreeing, since std::get throws on a mismatch. BYTE is unsigned and the
// others signed: byte FF widens to 255, short FFFF to -1.
std::optional<int64_t> SfsValue::AsInt() const {
  switch (type_) {
    case SfsType::kByte: return std::get<uint8_t>(val_);
    case SfsType::kShort: return std::get<int16_t>(val_);
    case SfsType::kInt: return std::get<int32_t>(val_);
    case SfsType::kLong: return std::get<int64_t>(val_);
    default: return std::nullopt;
  }
}

// Integer values are not converted: an INT gives std::nullopt here, just as a FLOAT does in AsInt.
std::optional<double> SfsValue::AsDouble() const {
  if (const float* f = std::get_if<float>(&val_)) return *f;
  if (const double* d = std::get_if<double>(&val_)) return *d;
  return std::nullopt;
}

std::optional<std::string_view> SfsValue::AsString() const {
  if (const std::string* s = std::get_if<std::string>(&val_)) return std::string_view(*s);
  return std::nullopt;
}

std::string SfsValue::String() const { return "[REDACTED SFSValue]"; }

SfsObject NewSfsObject() { return SfsObject(); }
SfsArray NewSfsArray() { return SfsArray(); }

std::ostream& operator<<(std::ostream& os, const SfsValue& v) { return os << v.String(); }
std::ostream& operator<<(std::ostream& os, const SfsArray& a) { return os << a.String(); }
std::ostream& operator<<(std::ostream& os, const SfsObject& o) { return os << o.String(); }

// ---- DecodeObject ----

// Recursive descent over a body held in memory. Every read checks what is left first; the
// node budget is charged before anything is allocated for a value. Values are decoded in
// place, into the slot of their object or array.
class ObjectReader {
 public:
  explicit ObjectReader(ByteView body) : body_(body) {}

  // pos_ never passes the end of the body, so this subtraction cannot wrap.
  size_t Remaining() const { return body_.size() - pos_; }

  Result<uint8_t> Byte() {
    if (pos_ >= body_.size()) return base::Fail("sfsobject: unexpected EOF reading byte");
    return body_[pos_++];
  }

  // Returns a pointer to n bytes and advances past them.
  Result<const uint8_t*> Take(size_t n) {
    // Comparing against what is left avoids computing pos_ + n, which could overflow. On failure
    // the position stays where it was.
    if (Remaining() < n) {
      return base::Failf("sfsobject: unexpected EOF reading {} bytes (have {})", n, Remaining());
    }
    const uint8_t* p = body_.data() + pos_;
    pos_ += n;
    return p;
  }

  // The top-level object: one node, then its payload.
  Status DecodeTop(SfsObject& out) {
    // DecodeObjectPayload does not charge for the object itself. Nested objects are charged in
    // DecodePayload, so the outermost one is charged here.
    if (Status st = ChargeNodes(1); !st) return st;
    return DecodeObjectPayload(out);
  }

 private:
  // Reads a 16-bit entry count, then a key, a tag and a payload per entry. For example 00 01, 00
  // 02 "id", 04, 00 00 00 07 gives one key "id" holding INT 7.
  Status DecodeObjectPayload(SfsObject& out) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    DepthGuard guard(depth_);
    // The guard has already counted this object, so the outermost has depth 1; 64 nested
    // containers pass and the 65th fails. Arrays count toward the same limit.
    if (depth_ > kMaxDecodeDepth) return base::Failf("sfsobject: nesting depth exceeds {}", kMaxDecodeDepth);
    out.Reserve(size_t(*count));
    for (int i = 0; i < *count; ++i) {
      Result<std::string> key = Utf();
      if (!key) return std::unexpected(key.error());
      // The slot reference stays valid during the nested decode, which adds no keys to this
      // object. A repeated key gets its old slot back and the new value overwrites it.
      if (Status st = DecodeTagged(out.Slot(std::move(*key))); !st) return st;
    }
    return {};
  }

  // Writes the type code and the payload together, which is what the accessors depend on. Naming T
  // picks the exact variant alternative, with no conversion between integer kinds.
  template <typename T, typename V>
  static void Set(SfsValue& out, SfsType type, V&& v) {
    out.type_ = type;
    out.val_.template emplace<T>(std::forward<V>(v));
  }

  // Restores the depth on every way out, including the early error returns.
  struct DepthGuard {
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    int& depth;
  };

  // The total covers the whole body and is never given back. Reaching exactly kMaxDecodedNodes is
  // still accepted.
  Status ChargeNodes(int64_t n) {
    nodes_ += n;
    if (nodes_ > kMaxDecodedNodes) return base::Failf("sfsobject: decoded node count exceeds {}", kMaxDecodedNodes);
    return {};
  }

  // A signed 16-bit element count, which must not be negative.
  Result<int> Count() {
    Result<const uint8_t*> p = Take(2);
    if (!p) return std::unexpected(p.error());
    // The cast makes 0x8000 and above negative, so the largest usable count is 32767.
    int16_t n = int16_t(base::LoadBe16(*p));
    if (n < 0) return base::Failf("sfsobject: array negative size: {}", n);
    return n;
  }

  // A signed 32-bit length (BYTE_ARRAY, TEXT), which must not be negative.
  Result<size_t> Length32(std::string_view what) {
    Result<const uint8_t*> p = Take(4);
    if (!p) return std::unexpected(p.error());
    int32_t n = int32_t(base::LoadBe32(*p));
    if (n < 0) return base::Failf("sfsobject: {} negative size: {}", what, n);
    return size_t(n);
  }

  // Unlike Count, the length is unsigned, so a string may have up to 65535 bytes. The bytes are
  // copied as they stand, zero bytes included.
  Result<std::string> Utf() {
    Result<const uint8_t*> p = Take(2);
    if (!p) return std::unexpected(p.error());
    size_t n = base::LoadBe16(*p);
    Result<const uint8_t*> s = Take(n);
    if (!s) return std::unexpected(s.error());
    return std::string(reinterpret_cast<const char*>(*s), n);
  }

  // Reads `count` fixed-width elements. A body that ends inside the list fails as reading
  // element by element would: on the first element that does not fit.
  template <typename T, typename Load>
  Result<std::vector<T>> FixedList(int count, size_t width, Load load) {
    if (Status st = ChargeNodes(count); !st) return std::unexpected(st.error());
    // Cannot overflow: count is at most 32767 and the callers' width at most 8.
    size_t need = size_t(count) * width;
    if (Remaining() < need) {
      // Whole elements that do fit are discounted: three INTs with 10 bytes left need 12, and the
      // error reports 4 bytes wanted with 10 % 4 = 2 available.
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

  // width must be the number of bytes load reads, since it sets both the bounds check and the step
  // between elements.
  template <typename T, typename Load>
  Status List(SfsValue& out, SfsType type, size_t width, Load load) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    Result<std::vector<T>> list = FixedList<T>(*count, width, load);
    if (!list) return std::unexpected(list.error());
    Set<std::vector<T>>(out, type, std::move(*list));
    return {};
  }

  Status DecodeTagged(SfsValue& out) {
    // Taken before Byte advances, so an unsupported-tag error names the position of the tag
    // itself.
    size_t tag_pos = pos_;
    Result<uint8_t> tag = Byte();
    if (!tag) return std::unexpected(tag.error());
    return DecodePayload(*tag, tag_pos, out);
  }

  // A value of fixed width, big-endian on the wire.
  template <typename T, typename Load>
  Status Scalar(SfsValue& out, SfsType type, size_t width, Load load) {
    Result<const uint8_t*> p = Take(width);
    if (!p) return std::unexpected(p.error());
    Set<T>(out, type, load(*p));
    return {};
  }

  // A 32-bit length, then that many bytes.
  template <typename T>
  Status Blob(SfsValue& out, SfsType type, std::string_view what) {
    Result<size_t> n = Length32(what);
    if (!n) return std::unexpected(n.error());
    // The bytes are checked to be present before T is built, so a large length cannot cause an
    // allocation beyond the body's size. A blob costs one node whatever its length.
    Result<const uint8_t*> p = Take(*n);
    if (!p) return std::unexpected(p.error());
    Set<T>(out, type, T(reinterpret_cast<const char*>(*p), reinterpret_cast<const char*>(*p) + *n));
    return {};
  }

  Status BoolList(SfsValue& out) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    Result<std::vector<uint8_t>> raw = FixedList<uint8_t>(*count, 1, [](const uint8_t* p) { return *p; });
    if (!raw) return std::unexpected(raw.error());
    std::vector<bool> bools(raw->size());
    // Any nonzero byte counts as true, as for a single BOOL.
    for (size_t i = 0; i < raw->size(); ++i) bools[i] = (*raw)[i] != 0;
    Set<std::vector<bool>>(out, SfsType::kBoolArray, std::move(bools));
    return {};
  }

  Status UtfList(SfsValue& out) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    if (Status st = ChargeNodes(*count); !st) return st;
    std::vector<std::string> list;
    // Each string takes at least its two length bytes, so the remaining body bounds how many can
    // follow.
    list.reserve(size_t(std::min<size_t>(*count, Remaining() / 2)));
    for (int i = 0; i < *count; ++i) {
      Result<std::string> s = Utf();
      if (!s) return std::unexpected(s.error());
      list.push_back(std::move(*s));
    }
    Set<std::vector<std::string>>(out, SfsType::kUtfStringArray, std::move(list));
    return {};
  }

  Status Array(SfsValue& out) {
    Result<int> count = Count();
    if (!count) return std::unexpected(count.error());
    DepthGuard guard(depth_);
    if (depth_ > kMaxDecodeDepth) return base::Failf("sfsobject: nesting depth exceeds {}", kMaxDecodeDepth);
    Set<SfsArray>(out, SfsType::kSfsArray, SfsArray());
    // Must come after Set, which creates the array inside out; items then refers to storage that
    // out owns.
    std::vector<SfsValue>& items = std::get<SfsArray>(out.val_).items_;
    // Every item takes at least its tag byte, so a hostile count cannot reserve more than
    // the body could hold.
    items.reserve(std::min<size_t>(size_t(*count), Remaining()));
    for (int i = 0; i < *count; ++i) {
      // Each item charges its own node in DecodePayload, so the array does not charge for its
      // count.
      if (Status st = DecodeTagged(items.emplace_back()); !st) return st;
    }
    return {};
  }

  // Charges one node for the value itself. Primitive lists other than BYTE_ARRAY charge their
  // elements on top: a LONG_ARRAY of 10 costs 11 nodes.
  Status DecodePayload(uint8_t tag, size_t tag_pos, SfsValue& out) {
    if (Status st = ChargeNodes(1); !st) return st;
    // The loaders yield unsigned bits, which are reinterpreted here: FFFF becomes -1 as a SHORT,
    // and 3F800000 becomes 1.0 as a FLOAT.
    auto be16 = [](const uint8_t* p) { return int16_t(base::LoadBe16(p)); };
    auto be32 = [](const uint8_t* p) { return int32_t(base::LoadBe32(p)); };
    auto be64 = [](const uint8_t* p) { return int64_t(base::LoadBe64(p)); };
    auto float32 = [](const uint8_t* p) { return std::bit_cast<float>(base::LoadBe32(p)); };
    auto float64 = [](const uint8_t* p) { return std::bit_cast<double>(base::LoadBe64(p)); };
    switch (SfsType(tag)) {
      case SfsType::kNull:
        Set<std::monostate>(out, SfsType::kNull, std::monostate{});
        return {};
      case SfsType::kBool:
      case SfsType::kByte: {
        Result<uint8_t> b = Byte();
        if (!b) return std::unexpected(b.error());
        if (SfsType(tag) == SfsType::kBool) {
          Set<bool>(out, SfsType::kBool, *b != 0);
        } else {
          Set<uint8_t>(out, SfsType::kByte, *b);
        }
        return {};
      }
      case SfsType::kShort:
        return Scalar<int16_t>(out, SfsType::kShort, 2, be16);
      case SfsType::kInt:
        return Scalar<int32_t>(out, SfsType::kInt, 4, be32);
      case SfsType::kLong:
        return Scalar<int64_t>(out, SfsType::kLong, 8, be64);
      case SfsType::kFloat:
        return Scalar<float>(out, SfsType::kFloat, 4, float32);
      case SfsType::kDouble:
        return Scalar<double>(out, SfsType::kDouble, 8, float64);
      case SfsType::kUtfString: {
        Result<std::string> s = Utf();
        if (!s) return std::unexpected(s.error());
        Set<std::string>(out, SfsType::kUtfString, std::move(*s));
        return {};
      }
      case SfsType::kText:
        return Blob<std::string>(out, SfsType::kText, "text");
      case SfsType::kByteArray:
        return Blob<base::Bytes>(out, SfsType::kByteArray, "byte array");
      case SfsType::kBoolArray:
        return BoolList(out);
      case SfsType::kShortArray:
        return List<int16_t>(out, SfsType::kShortArray, 2, be16);
      case SfsType::kIntArray:
        return List<int32_t>(out, SfsType::kIntArray, 4, be32);
      case SfsType::kLongArray:
        return List<int64_t>(out, SfsType::kLongArray, 8, be64);
      case SfsType::kFloatArray:
        return List<float>(out, SfsType::kFloatArray, 4, float32);
      case SfsType::kDoubleArray:
        return List<double>(out, SfsType::kDoubleArray, 8, float64);
      case SfsType::kUtfStringArray:
        return UtfList(out);
      case SfsType::kSfsArray:
        return Array(out);
      case SfsType::kSfsObject:
        // Starting from a fresh object matters when a key repeats: the later object replaces the
        // earlier one instead of merging into it.
        Set<SfsObject>(out, SfsType::kSfsObject, SfsObject());
        return DecodeObjectPayload(std::get<SfsObject>(out.val_));
    }
    // Tags without a case, such as 19 or anything above 20, end up here.
    return base::Failf("sfsobject: unsupported decode tag {} at pos {}", tag, tag_pos);
  }

  ByteView body_;
  size_t pos_ = 0;
  int depth_ = 0;
  int64_t nodes_ = 0;
};

Result<SfsObject> DecodeObject(ByteView body) {
  ObjectReader reader(body);
  // Consumes the tag, because DecodeTop expects the position to be at the entry count. An empty
  // body fails here.
  Result<uint8_t> tag = reader.Byte();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != uint8_t(SfsType::kSfsObject)) {
    return base::Failf("sfsobject: expected top-level tag 18 (SFS_OBJECT), got {}", *tag);
  }
  SfsObject object;
  if (Status st = reader.DecodeTop(object); !st) return std::unexpected(st.error());
  // The object must fill the body exactly, so leftover bytes fail the decode even though the
  // object itself was complete.
  if (size_t left = reader.Remaining(); left > 0) {
    return base::Failf("sfsobject: {} trailing bytes after decoded object", left);
  }
  return object;
}

}  // namespace ostvald::sfs
