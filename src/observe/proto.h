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

struct protoValue {
  uint64_t field = 0;
  int wire = 0;           // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t varint = 0;
  base::ByteView bytes;   // 8 raw bytes, 4 raw bytes, or the payload
};

// The fields in the order they appear; a repeated field appears once per value. Messages
// hold a handful of fields, so a scan is faster than any index.
struct protoMessage {
  std::vector<protoValue> values;

  bool empty() const { return values.empty(); }
};

base::Result<protoMessage> parseProtoMessage(base::ByteView data);

int64_t protoInt(const protoMessage& m, uint64_t field);
std::string protoString(const protoMessage& m, uint64_t field);
base::Bytes protoBytes(const protoMessage& m, uint64_t field);
// The first length-delimited value of the field, or nullptr.
const protoValue* protoPayload(const protoMessage& m, uint64_t field);
// Whether the field occurs at all.
bool protoHas(const protoMessage& m, uint64_t field);
protoMessage protoMessageAt(const protoMessage& m, uint64_t field);
std::vector<protoMessage> protoMessagesAt(const protoMessage& m, uint64_t field);

}  // namespace ostvald::observe
