// Where the time of a replay goes: runs the stages of the offline replay one after the
// other over a capture file and prints the wall time of each (read, parse, conversations,
// reassembly, frames, objects, decoder with its JSON lines, import into a fresh store).
// A plain program with its own main, driven by bench/replay_e2e.sh. Unlike the replay, it
// runs the decoder once (no probe pass) and its plain file stream is flushed per line.
//
//   replay_stages_bench CAPTURE SCRATCH_DIR
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "observe/decoder.h"
#include "observe/login.h"
#include "pcap/capture_file.h"
#include "pcap/conversation.h"
#include "sfs/frame.h"
#include "sfs/object.h"
#include "storage/store.h"

using namespace ostvald;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Report(const char* stage, double seconds, double total_mb) {
  std::printf("%-34s %8.3f s  %9.1f MB/s\n", stage, seconds, total_mb / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: replay_stages_bench CAPTURE SCRATCH_DIR\n");
    return 2;
  }
  const std::filesystem::path scratch = argv[2];
  std::filesystem::create_directories(scratch);

  auto t = Clock::now();
  auto file = pcap::CaptureFile::Open(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().text().c_str());
    return 1;
  }
  const double mb = double(file->bytes().size()) / 1e6;
  Report("read file", Since(t), mb);

  t = Clock::now();
  auto packets = pcap::Parse(file->bytes());
  if (!packets) {
    std::fprintf(stderr, "%s\n", packets.error().text().c_str());
    return 1;
  }
  Report("parse records", Since(t), mb);

  t = Clock::now();
  auto conversations = pcap::Conversations(*packets);
  packets->clear();
  packets->shrink_to_fit();
  Report("group conversations", Since(t), mb);

  // Conversation by conversation, as the replay does, so no stage holds the whole capture.
  const std::filesystem::path jsonl = scratch / "stages.jsonl";
  std::ofstream out(jsonl, std::ios::binary | std::ios::trunc);
  observe::Decoder decoder(&out, "7001", "");  // learns the alliance from the own march
  double reassemble = 0, frames = 0, objects = 0, decode = 0;
  size_t object_count = 0;
  for (const auto& c : conversations) {
    if (c.tls) continue;
    auto client = c.ClientEndpoint();
    if (!client) continue;
    t = Clock::now();
    const base::Bytes down = c.Reassemble(*client).server_to_client;
    reassemble += Since(t);
    t = Clock::now();
    std::vector<base::Bytes> bodies;
    sfs::MemorySource src(down);
    while (auto body = sfs::ReadPacket(src)) bodies.push_back(std::move(*body));
    frames += Since(t);
    t = Clock::now();
    std::vector<sfs::SfsObject> decoded;
    decoded.reserve(bodies.size());
    for (const auto& body : bodies)
      if (auto obj = sfs::DecodeObject(body)) decoded.push_back(std::move(*obj));
    objects += Since(t);
    object_count += decoded.size();
    t = Clock::now();
    for (const auto& obj : decoded)
      if (auto message = observe::Extension(obj)) (void)decoder.Handle(message->command, *message->params);
    decode += Since(t);
  }
  out.close();
  Report("reassemble (both directions)", reassemble, mb);
  Report("frames (inflate, unmask)", frames, mb);
  Report("objects", objects, mb);
  Report("decoder and JSON lines", decode, mb);
  std::printf("%-34s %8lld lines, %zu objects\n", "", static_cast<long long>(decoder.Count()), object_count);

  const std::filesystem::path db = scratch / "stages" / "observer.db";
  std::filesystem::remove_all(db.parent_path());
  t = Clock::now();
  int64_t added = 0;
  auto s = storage::WithStore(db, [&](storage::Store& store) -> base::Status {
    auto r = store.ImportJsonl(base::Context::Background(), jsonl, db.parent_path() / "raw-decoded",
                               db.parent_path() / "observations" / "observations.jsonl");
    added = r.added;
    return r.status;
  });
  if (!s) {
    std::fprintf(stderr, "import: %s\n", s.error().text().c_str());
    return 1;
  }
  Report("import into the store", Since(t), mb);
  std::printf("%-34s %8lld new observations\n", "", static_cast<long long>(added));
  return 0;
}
