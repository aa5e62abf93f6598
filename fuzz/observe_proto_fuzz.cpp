// Protobuf blobs from the game: the message reader, the army blob and the world-march
// message applied to a record must take any bytes without crashing.
#include <cstddef>
#include <cstdint>

#include "observe/army.h"
#include "observe/formation.h"
#include "observe/proto.h"

using namespace ostvald;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView bytes(data, size);
  if (auto message = observe::ParseProtoMessage(bytes)) {
    observe::ProtoMessagesAt(*message, 2);
    observe::Observation record;
    observe::ApplyWorldMarchMessage(*message, record);
    observe::ClassifyFormationSource(&record);
  }
  observe::DecodedArmy army = observe::DecodeArmyBytes(bytes);
  if (army.army) {
    observe::Observation record;
    observe::ApplyArmy(*army.army, record);
  }
  return 0;
}
