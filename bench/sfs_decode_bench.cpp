// Decode throughput of ReadPacket + DecodeObject over a realistic mix of game frames (small
// pushes plain and masked, march lists zlib-compressed, board replies Zstandard- and
// zlib-compressed), and of DecodeObject alone compared in the same run with the official
// JavaScript client's decoder (SfsObject.newFromBinaryData of npm sfs2x-api under node) on
// the same bodies.
//
//   build/bench/bench/sfs_decode_bench                  Google Benchmark figures, then the
//                                                      comparison with the JavaScript decoder
//   SFS2X_DIR=/path/with/node_modules/..  overrides where sfs2x-api is installed (default:
//   sfs2x-api/ in the build tree, installed there with npm on first use)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sfs/frame.h"
#include "sfs/object.h"
#include "support/sfs_encoder.h"

namespace {

using namespace ostvald;
using base::Bytes;
using testsupport::ArrayBuilder;
using testsupport::Compression;
using testsupport::FrameOptions;
using testsupport::ObjectBuilder;
using testsupport::WriteFrame;

// Body of a small push. i shifts the ids, coordinates and state, so neighbouring frames are not
// identical, while the layout stays the same for every i.
Bytes SmallPush(int i) {
  const std::vector<int32_t> heroes = {101 + i % 7, 205, 311};
  return ObjectBuilder()
      .Put("c", "push.march.update")
      .PutObject("p", ObjectBuilder()
                          .PutLong("uid", 88001230 + i)
                          .PutLong("marchId", 5000000 + i)
                          .PutByte("state", uint8_t(i % 5))
                          .PutInt("x", 512 + i)
                          .PutInt("y", 733 - i)
                          .PutLong("arrive", 1765870000123 + i)
                          .Put("name", "Eira Vale")
                          .PutIntArray("heroes", heroes))
      .Build();
}

// Body of a list of n marches with three heroes each. Nested arrays of objects make the decoder
// recurse, unlike the flat parameters of the small push.
Bytes MarchList(int n) {
  ArrayBuilder marches;
  for (int i = 0; i < n; ++i) {
    ArrayBuilder heroes;
    for (int h = 0; h < 3; ++h) {
      heroes.AddObject(ObjectBuilder().PutInt("id", 100 + h).PutShort("lv", int16_t(60 + h)).PutByte("star", 5).PutLong(
          "power", 1200000 + h * 1000));
    }
    marches.AddObject(ObjectBuilder()
                          .PutLong("marchId", 7000 + i)
                          .PutLong("ownerUid", 88001230 + i)
                          .Put("ownerName", "Officer " + std::to_string(i))
                          .PutByte("type", uint8_t(i % 3))
                          .PutDouble("speed", 1.25 * i)
                          .PutLong("start", 1765870000000 + i)
                          .PutLong("end", 1765870300000 + i)
                          .PutArray("heroes", heroes)
                          .PutBool("rally", i % 2 == 0));
  }
  return ObjectBuilder().Put("c", "world.march.list").PutObject("p", ObjectBuilder().PutArray("marches", marches)).Build();
}

// Body of a member board, the largest of the three kinds at 100 members. Every member carries ten
// fields, one of them an array of seven integers, so object count and key lookups grow linearly
// with members.
Bytes BoardReply(int members) {
  ArrayBuilder list;
  for (int i = 0; i < members; ++i) {
    const std::vector<int32_t> vs = {i * 1000, i * 2000, 0, 15, 700000, 12, i};
    list.AddObject(ObjectBuilder()
                       .PutLong("uid", 88000000 + i * 37)
                       .Put("name", "Member " + std::to_string(i))
                       .PutLong("power", 50000000 + i * 12345)
                       .PutByte("rank", uint8_t(1 + i % 5))
                       .PutInt("lv", 25 + i % 6)
                       .PutBool("online", i % 3 == 0)
                       .PutLong("lastLogin", 1765800000000 + i * 1000)
                       .PutInt("donation", i * 321)
                       .Put("avatar", "av_" + std::to_string(i % 40))
                       .PutIntArray("vs", vs));
  }
  return ObjectBuilder()
      .Put("c", "alliance.member.list")
      .PutObject("p", ObjectBuilder().PutInt("allianceId", 4242).Put("tag", "WLF").PutArray("list", list))
      .Build();
}

// The same messages in two forms: bodies feeds DecodeObject alone and the JavaScript comparison,
// stream feeds ReadPacket. body_bytes counts uncompressed bodies, so MB/s figures refer to decoded
// data and not to the size on the wire.
struct Corpus {
  std::vector<Bytes> bodies;  // decoded bodies, in stream order
  Bytes stream;               // the frames of those bodies
  size_t body_bytes = 0;
};

// 100 frames: 70 small pushes (every other one masked), 20 march lists of 10 marches with
// zlib, 5 member boards of 100 members with Zstandard and 5 with zlib and masking.
const Corpus& Mix() {
  // Built on the first call and kept until the program ends, so all benchmarks and the comparison
  // work on identical input and may hold the reference.
  static const Corpus kCorpus = [] {
    Corpus c;
    // The body is framed and measured before it is moved into the list; after the move its size
    // could no longer be relied on.
    auto add = [&](Bytes body, FrameOptions opt) {
      base::AppendBytes(c.stream, WriteFrame(body, opt));
      c.body_bytes += body.size();
      c.bodies.push_back(std::move(body));
    };
    for (int i = 0; i < 100; ++i) {
      // The last digit of i picks the kind, which spreads the large frames through the stream: 0
      // to 6 is a small push, 7 and 8 a march list, 9 a board. Boards alternate, so 9, 29, 49 use
      // Zstandard and 19, 39, 59 use zlib.
      if (i % 10 < 7) {
        // Odd i are masked. As the last digit runs from 0 to 6 here, that makes 30 masked pushes
        // and 40 plain ones.
        add(SmallPush(i), {.masked = i % 2 == 1});
      } else if (i % 10 < 9) {
        add(MarchList(10), {.compression = Compression::kZlib});
      } else if (i % 20 == 9) {
        add(BoardReply(100), {.compression = Compression::kZstd, .big_length = true});
      } else {
        add(BoardReply(100), {.compression = Compression::kZlib, .masked = true});
      }
    }
    return c;
  }();
  return kCorpus;
}

void BM_ReadPacketAndDecodeMix(benchmark::State& state) {
  const Corpus& c = Mix();
  size_t objects = 0;
  for (auto _ : state) {
    // A new source per iteration starts again at the first frame; a used one would be at the end
    // and give nothing to read.
    sfs::MemorySource src(c.stream);
    while (true) {
      base::Result<Bytes> body = sfs::ReadPacket(src);
      // The end of the stream shows up as a failed read. Any other read error ends the pass in the
      // same way, so objects counts just the frames that were really read.
      if (!body) break;
      base::Result<sfs::SfsObject> obj = sfs::DecodeObject(*body);
      benchmark::DoNotOptimize(obj);
      ++objects;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.body_bytes));
  state.SetItemsProcessed(int64_t(objects));
  // The inverted rate is measured time divided by objects, in seconds: 1,000,000 objects in 2 s
  // give 2e-6.
  state.counters["ns_per_object"] =
      benchmark::Counter(double(objects), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadPacketAndDecodeMix)->Unit(benchmark::kMicrosecond);

// Shared loop for the benchmarks that decode bodies without framing. Sizes are summed before
// timing starts, and DoNotOptimize keeps the compiler from dropping results that nobody reads.
void DecodeBodies(benchmark::State& state, const std::vector<Bytes>& bodies) {
  size_t bytes = 0;
  for (const Bytes& b : bodies) bytes += b.size();
  for (auto _ : state) {
    for (const Bytes& b : bodies) {
      base::Result<sfs::SfsObject> obj = sfs::DecodeObject(b);
      benchmark::DoNotOptimize(obj);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.SetItemsProcessed(int64_t(state.iterations() * bodies.size()));
  state.counters["ns_per_object"] = benchmark::Counter(double(state.iterations() * bodies.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Decodes the same bodies as the mix above but skips ReadPacket, so the gap between the two times
// is roughly the cost of unmasking and decompressing.
void BM_DecodeObjectMix(benchmark::State& state) { DecodeBodies(state, Mix().bodies); }
BENCHMARK(BM_DecodeObjectMix)->Unit(benchmark::kMicrosecond);

void BM_DecodeObjectSmallPush(benchmark::State& state) { DecodeBodies(state, {SmallPush(1)}); }
BENCHMARK(BM_DecodeObjectSmallPush);

void BM_DecodeObjectBoard(benchmark::State& state) { DecodeBodies(state, {BoardReply(100)}); }
BENCHMARK(BM_DecodeObjectBoard)->Unit(benchmark::kMicrosecond);

// The counterpart to the board decode: only ReadPacket runs on one compressed frame and the body
// is not decoded. Throughput is given in decompressed bytes, which are what the later stage
// receives.
void BM_ReadPacketZstdBoard(benchmark::State& state) {
  Bytes body = BoardReply(100);
  Bytes frame = WriteFrame(body, {.compression = Compression::kZstd});
  for (auto _ : state) {
    sfs::MemorySource src(frame);
    benchmark::DoNotOptimize(sfs::ReadPacket(src));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadPacketZstdBoard)->Unit(benchmark::kMicrosecond);

// ---- comparison with the JavaScript client ----

constexpr const char* kNodeScript = R"JS(
'use strict';
const S = require('sfs2x-api');
const fs = require('fs');
const buf = fs.readFileSync(process.argv[2]);
const bodies = [];
for (let p = 0; p < buf.length;) {
  const n = buf.readUInt32BE(p); p += 4;
  bodies.push(new Uint8Array(buf.subarray(p, p + n))); p += n;
}
let bytes = 0; for (const b of bodies) bytes += b.length;
const run = (ms) => {
  let rounds = 0; const start = process.hrtime.bigint(); let now = start;
  while (Number(now - start) < ms * 1e6) {
    for (const b of bodies) S.SFSObject.newFromBinaryData(b);
    rounds++; now = process.hrtime.bigint();
  }
  return {rounds, secs: Number(now - start) / 1e9};
};
run(1000);  // warm-up for the JIT
const r = run(3000);
const objs = r.rounds * bodies.length;
console.log(JSON.stringify({mbps: r.rounds * bytes / r.secs / 1e6, objps: objs / r.secs}));
)JS";

// The environment variable wins. Otherwise the directory lies two levels above the binary:
// build/bench/bench/sfs_decode_bench gives build/bench/sfs2x-api. If the link cannot be read, the
// path is empty and the result is relative to the working directory.
std::filesystem::path ClientDir() {
  if (const char* env = std::getenv("SFS2X_DIR")) return env;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "sfs2x-api";
}

// Returns at once when the package is present, so just the first run needs the network. The
// directory must be created before the command, which changes into it and puts its lock file
// there.
bool EnsureClient(const std::filesystem::path& dir) {
  if (std::filesystem::exists(dir / "node_modules" / "sfs2x-api")) return true;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string d = dir.string();
  // The steps are chained, so a machine without node stops before npm is called. flock lets
  // parallel runs install one after the other, and the 180 s limit covers the install but not the
  // wait for the lock.
  const std::string cmd = "command -v node >/dev/null && cd '" + d + "' && flock '" + d +
                          "/.lock' timeout 180 npm install --no-audit --no-fund --no-package-lock "
                          "--loglevel=error --prefix . sfs2x-api@1.8.6 >/dev/null 2>&1";
  // The package is looked for again, so an install that reports success without leaving it in
  // place still counts as a failure.
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(dir / "node_modules" / "sfs2x-api");
}

void CompareWithClient() {
  const Corpus& c = Mix();
  // Ours: DecodeObject over the same bodies for about three seconds.
  size_t rounds = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  // The clock is read after whole rounds, so the loop runs slightly past three seconds. Dividing
  // by the real elapsed time keeps the figures right.
  while (elapsed.count() < 3.0) {
    for (const Bytes& b : c.bodies) benchmark::DoNotOptimize(sfs::DecodeObject(b));
    ++rounds;
    elapsed = std::chrono::steady_clock::now() - start;
  }
  const double our_mbps = double(rounds * c.body_bytes) / elapsed.count() / 1e6;
  const double our_objps = double(rounds * c.bodies.size()) / elapsed.count();
  std::printf("\nsame %zu bodies (%zu bytes): DecodeObject %.1f MB/s, %.0f objects/s (%.0f ns/object)\n",
              c.bodies.size(), c.body_bytes, our_mbps, our_objps, 1e9 / our_objps);

  const std::filesystem::path dir = ClientDir();
  if (!EnsureClient(dir)) {
    std::printf("JavaScript comparison skipped: node or npm's sfs2x-api is not available in %s\n",
                dir.c_str());
    return;
  }
  const std::string pid = std::to_string(getpid());
  // The process id in both names keeps parallel runs in one directory from overwriting each
  // other's files.
  const std::filesystem::path data = dir / ("bench-bodies-" + pid);
  const std::filesystem::path script = dir / ("bench-" + pid + ".js");
  {
    // The inner scope closes the stream, and so writes out its buffer, before node opens the file.
    std::ofstream out(data, std::ios::binary);
    for (const Bytes& b : c.bodies) {
      Bytes len;
      // Each body is preceded by its length as four big-endian bytes, which the script reads with
      // readUInt32BE; 300 becomes 00 00 01 2C. Both sides must change together.
      base::AppendBe32(len, uint32_t(b.size()));
      out.write(reinterpret_cast<const char*>(len.data()), 4);
      out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    std::ofstream(script) << kNodeScript;
  }
  const std::string cmd = "NODE_PATH='" + (dir / "node_modules").string() + "' node '" + script.string() +
                          "' '" + data.string() + "'";
  std::string output;
  // The pipe carries standard output only. If it cannot be opened, output stays empty and the
  // parse below reports the failure.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) output += buf;
    pclose(p);
  }
  // pclose has waited for node to exit, so the files are no longer in use. They are removed before
  // the result is checked, which covers the failure path too.
  std::filesystem::remove(data);
  std::filesystem::remove(script);
  double js_mbps = 0, js_objps = 0;
  // The format relies on the script printing mbps first, then objps, without spaces. Both numbers
  // must parse, and a rate of zero or less is refused because the ratio below divides by it.
  if (std::sscanf(output.c_str(), "{\"mbps\":%lf,\"objps\":%lf}", &js_mbps, &js_objps) != 2 || js_mbps <= 0) {
    std::printf("JavaScript comparison failed: %s\n", output.c_str());
    return;
  }
  std::printf("sfs2x-api SFSObject.newFromBinaryData under node: %.1f MB/s, %.0f objects/s\n", js_mbps, js_objps);
  // Both rates use the same bodies and units of 10^6 bytes, so 300 MB/s against 20 MB/s prints
  // 15.0x.
  std::printf("ratio DecodeObject / JavaScript decoder: %.1fx\n", our_mbps / js_mbps);
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv, so whatever the next check finds is a
  // mistyped option and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks whatever filter was given. A skipped or failed comparison only
  // prints a message, and the exit code stays 0.
  CompareWithClient();
  return 0;
}
