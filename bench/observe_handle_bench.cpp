// Decoder throughput on world-march pushes: several marches per push, each with an army
// blob of four heroes, all of the observer's alliance, so every march becomes a JSON line.
// A fresh decoder per pass keeps the de-duplication from skipping the writes.
#include <streambuf>
#include <ostream>

#include <benchmark/benchmark.h>

#include "observe/decoder.h"
#include "support/proto_writer.h"

namespace {

using namespace ostvald;
using sfs::SfsArray;
using sfs::SfsObject;
using sfs::SfsValue;

// Counts bytes and drops them: the benchmark measures the decoder, not the disk.
class NullBuffer : public std::streambuf {
 public:
  int64_t bytes = 0;

 protected:
  // Reporting all n bytes as written keeps the stream in a good state, so the decoder sees no
  // write error.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += n;
    return n;
  }
  // No put area is ever set, so single characters arrive here one by one. Returning c, which is
  // not EOF for a real character, signals success.
  int overflow(int c) override {
    ++bytes;
    return c;
  }
};

// Builds one march whose values depend on the push and its position, so marches differ but every
// run decodes the same input.
SfsObject March(int push, int i) {
  testsupport::Squad army;
  army.squad_slot = 1 + i % 4;
  army.max_hp = 200000;
  army.cur_hp = 150000 + i;
  for (int h = 0; h < 4; ++h)
    army.heroes.push_back({100 + h, 80, 5, h + 1, 12, 0, {{900 + h, 3}, {950 + h, 2}}});
  army.drone_type = 2;
  army.drone_level = 30;
  SfsObject m;
  // Push and position together make the id unique within a pass: push 3, position 2 gives "m-3-2".
  m.Put("uuid", SfsValue::FromUtfString("m-" + std::to_string(push) + "-" + std::to_string(i)));
  m.Put("ownerUid", SfsValue::FromLong(7000 + i));
  m.Put("ownerName", SfsValue::FromUtfString("Player " + std::to_string(i)));
  // Must equal the alliance passed to the decoder in the benchmark, or the marches no longer count
  // as the observer's own.
  m.Put("allianceId", SfsValue::FromUtfString("a1b2c3"));
  m.Put("allianceAbbr", SfsValue::FromUtfString("OSV"));
  m.Put("target", SfsValue::FromInt(11));
  m.Put("power", SfsValue::FromLong(2500000 + i));
  m.Put("startPos", SfsValue::FromUtfString("512,640"));
  m.Put("targetPos", SfsValue::FromUtfString("530,700"));
  m.Put("startTime", SfsValue::FromLong(1765000000000));
  m.Put("endTime", SfsValue::FromLong(1765000060000));
  m.Put("armyInfo", SfsValue::FromByteArray(testsupport::EncodeArmy(army)));
  return m;
}

std::vector<SfsObject> Pushes(int pushes, int per_push) {
  std::vector<SfsObject> out;
  for (int p = 0; p < pushes; ++p) {
    SfsArray list;
    for (int i = 0; i < per_push; ++i) list.Add(SfsValue::FromObject(March(p, i)));
    SfsObject params;
    params.Put("marches", SfsValue::FromArray(std::move(list)));
    out.push_back(std::move(params));
  }
  return out;
}

// The 64 pushes are built once before the timed loop, so encoding them is not measured. Sink,
// stream and decoder are made anew inside it, and their small setup cost is part of the time.
void BM_HandleWorldMarchPushes(benchmark::State& state) {
  const int per_push = int(state.range(0));
  const std::vector<SfsObject> pushes = Pushes(64, per_push);
  int64_t lines = 0, commands = 0, bytes = 0;
  for (auto _ : state) {
    NullBuffer sink;
    std::ostream out(&sink);
    observe::Decoder decoder(&out, "7000", "a1b2c3");
    for (const SfsObject& push : pushes) {
      if (!decoder.Handle(observe::kWorldMarchNew, push)) state.SkipWithError("write failed");
    }
    lines += decoder.Count();
    commands += int64_t(pushes.size());
    bytes += sink.bytes;
  }
  // The totals cover all iterations, and kIsRate divides them by the measured time. With 16
  // marches per push, one pass adds 64 commands and offers 1024 marches.
  state.counters["commands/s"] = benchmark::Counter(double(commands), benchmark::Counter::kIsRate);
  state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
  state.counters["json_MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandleWorldMarchPushes)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
