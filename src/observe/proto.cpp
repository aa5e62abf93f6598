/*
 * Splits protobuf wire bytes into a flat list of field values without a schema, and looks values
 * up by field number. ParseProtoMessage keeps them in wire order, repeats included. Nested
 * messages stay plain bytes until a lookup parses them. Those bytes are views into the input, so
 * the buffer must outlive the message.
 */
#include "observe/proto.h"

namespace ostvald::observe {
namespace {

// A base-128 varint of at most 10 bytes; the tenth may only carry the top bit (0 or 1).
bool ReadVarint(base::ByteView data, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return false;
    const uint8_t b = data[pos++];
    if (i == 9 && b > 1) return false;
    // The lowest seven bits come first: the bytes AC 02 give 44 + (2 << 7) = 300.
    v |= uint64_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<ProtoMessage> ParseProtoMessage(base::ByteView data) {
  ProtoMessage m;
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t key;
    if (!ReadVarint(data, pos, key)) return base::Fail("invalid protobuf key");
    // A key below 8 would mean field number 0, which protobuf does not allow.
    if (key < 8) return base::Fail("invalid protobuf field");
    ProtoValue v;
    // A key of 26 splits into field 3 and wire type 2.
    v.field = key >> 3;
    v.wire = int(key & 7);
    switch (v.wire) {
      case 0:
        if (!ReadVarint(data, pos, v.varint)) return base::Fail("invalid protobuf varint");
        break;
      case 1:
      case 5: {
        const size_t n = v.wire == 1 ? 8 : 4;
        if (data.size() - pos < n) return base::Fail(v.wire == 1 ? "truncated protobuf fixed64" : "truncated protobuf fixed32");
        v.bytes = data.subspan(pos, n);
        pos += n;
        break;
      }
      case 2: {
        uint64_t len;
        // The length may be any 64-bit number, so it is compared with the bytes that remain;
        // adding it to `pos` could wrap around.
        if (!ReadVarint(data, pos, len) || len > data.size() - pos) return base::Fail("invalid protobuf bytes");
        v.bytes = data.subspan(pos, size_t(len));
        pos += size_t(len);
        break;
      }
      // Without a known length the next key cannot be found, so the whole parse fails.
      default:
        return base::Failf("unsupported protobuf wire type {}", v.wire);
    }
    m.values.push_back(v);
  }
  return m;
}

// The first varint with this number wins. A missing field and a stored 0 both give 0; ProtoHas
// tells them apart.
int64_t ProtoInt(const ProtoMessage& m, uint64_t field) {
  for (const auto& v : m.values)
    if (v.field == field && v.wire == 0) return int64_t(v.varint);
  return 0;
}

// A varint is given as decimal text, so an id sent as a number or as a string reads the same.
std::string ProtoString(const ProtoMessage& m, uint64_t field) {
  for (const auto& v : m.values) {
    if (v.field != field) continue;
    if (v.wire == 0) return std::to_string(v.varint);
    if (v.wire == 2) return std::string(base::AsChars(v.bytes));
  }
  return {};
}

// The pointer leads into `m.values` and is good only while that message lives unchanged.
const ProtoValue* ProtoPayload(const ProtoMessage& m, uint64_t field) {
  for (const auto& v : m.values)
    if (v.field == field && v.wire == 2) return &v;
  return nullptr;
}

base::Bytes ProtoBytes(const ProtoMessage& m, uint64_t field) {
  const ProtoValue* v = ProtoPayload(m, field);
  return v ? base::Bytes(v->bytes.begin(), v->bytes.end()) : base::Bytes{};
}

bool ProtoHas(const ProtoMessage& m, uint64_t field) {
  for (const auto& v : m.values)
    if (v.field == field) return true;
  return false;
}

// A missing field and one that does not parse both give an empty message.
ProtoMessage ProtoMessageAt(const ProtoMessage& m, uint64_t field) {
  const ProtoValue* v = ProtoPayload(m, field);
  if (!v) return {};
  auto sub = ParseProtoMessage(v->bytes);
  return sub ? std::move(*sub) : ProtoMessage{};
}

// Entries that do not parse are dropped, so positions in the result may not match those on the
// wire.
std::vector<ProtoMessage> ProtoMessagesAt(const ProtoMessage& m, uint64_t field) {
  std::vector<ProtoMessage> out;
  for (const auto& v : m.values) {
    if (v.field != field || v.wire != 2) continue;
    if (auto sub = ParseProtoMessage(v.bytes)) out.push_back(std::move(*sub));
  }
  return out;
}

}  // namespace ostvald::observe
