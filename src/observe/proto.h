// A minimal protobuf reader for the blobs the game embeds in marches: every field of a
// message is kept, in wire order, as its raw value; sub-messages are parsed on request.
// Values are views into the parsed bytes, which must outlive the message and every
// sub-message parsed from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ostvald::observe {

struct ProtoValue {
  uint64_t field = 0;
  int wire = 0;           // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t varint = 0;
  base::ByteView bytes;   // 8 raw bytes, 4 raw bytes, or the payload
};

// The fields in the order they appear; a repeated field appears once per value. Messages
// hold a handful of fields, so a scan is faster than any index.
struct ProtoMessage {
  std::vector<ProtoValue> values;

  bool empty() const { return values.empty(); }
};

base::Result<ProtoMessage> ParseProtoMessage(base::ByteView data);

int64_t ProtoInt(const ProtoMessage& m, uint64_t field);
std::string ProtoString(const ProtoMessage& m, uint64_t field);
base::Bytes ProtoBytes(const ProtoMessage& m, uint64_t field);
// The first length-delimited value of the field, or nullptr.
const ProtoValue* ProtoPayload(const ProtoMessage& m, uint64_t field);
// Whether the field occurs at all.
bool ProtoHas(const ProtoMessage& m, uint64_t field);
ProtoMessage ProtoMessageAt(const ProtoMessage& m, uint64_t field);
std::vector<ProtoMessage> ProtoMessagesAt(const ProtoMessage& m, uint64_t field);

}  // namespace ostvald::observe
