// The import's line reader and line decoding on arbitrary bytes: lines are cut, decoded,
// re-encoded and given their id exactly as the import does before it stores them.
#include <cstddef>
#include <cstdint>
#include <spanstream>
#include <string_view>

#include "observe/formation.h"
#include "observe/observation.h"
#include "storage/jsonl_reader.h"
#include "storage/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostvald;
  std::ispanstream in(std::span<const char>(reinterpret_cast<const char*>(data), size));
  // A small cap so the fuzzer reaches the too-long path without megabytes of input.
  storage::JsonlLineReader reader(in, 4096);
  for (;;) {
    auto next = reader.Next();
    if (!next || !*next) break;
    if ((*next)->size() > 4096) __builtin_trap();
    auto obs = observe::ParseObservationLine(**next);
    if (!obs) continue;
    observe::EnrichObservation(&*obs);
    const std::string line = observe::ObservationJson(*obs);
    // The normalised line reads back to the same id.
    auto again = observe::ParseObservationLine(line);
    if (!again) __builtin_trap();
    if (storage::ObservationId(*again) != storage::ObservationId(*obs)) __builtin_trap();
  }
  return 0;
}
