// A minimal protobuf reader for the blobs the game embeds in marches: every field of a
// message is kept as the list of its raw values; sub-messages are parsed on request.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ostvald::observe {

struct protoValue {
  int wire = 0;        // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t varint = 0;
  base::Bytes bytes;   // 8 raw bytes, 4 raw bytes, or the payload
};

using protoMessage = std::map<uint64_t, std::vector<protoValue>>;

base::Result<protoMessage> parseProtoMessage(base::ByteView data);

int64_t protoInt(const protoMessage& m, uint64_t field);
std::string protoString(const protoMessage& m, uint64_t field);
base::Bytes protoBytes(const protoMessage& m, uint64_t field);
// Whether the field occurs at all.
bool protoHas(const protoMessage& m, uint64_t field);
protoMessage protoMessageAt(const protoMessage& m, uint64_t field);
std::vector<protoMessage> protoMessagesAt(const protoMessage& m, uint64_t field);

}  // namespace ostvald::observe
