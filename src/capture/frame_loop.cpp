#include "capture/frame_loop.h"

#include <algorithm>

#include "base/handoff.h"
#include "observe/login.h"
#include "sfs/frame.h"
#include "sfs/object.h"

namespace ostvald::capture {
namespace {

constexpr int64_t kProgressStep = 4 << 20;

// Reading frames (inflating, unmasking) and decoding objects is about half the work of a
// long stream; on a second thread it runs ahead of the decoder, which still sees the objects
// in stream order. A short stream is not worth a thread.
constexpr size_t kThreadedStream = 256 * 1024;

struct ReadObject {
  sfs::SfsObject obj;
  int64_t end;  // stream offset just past the frame
};

// Reads objects from `src` and hands each to `emit` (false stops the loop). Returns the
// offset of the frame that could not be read; `ran_out` tells whether the data ended there.
template <typename Emit>
int64_t ReadObjects(base::ByteView bytes, int64_t from, int64_t& undecodable, bool& ran_out, Emit&& emit) {
  sfs::MemorySource src(bytes.subspan(size_t(from)));
  ran_out = false;
  for (;;) {
    const int64_t at = from + int64_t(src.Position());
    auto body = sfs::ReadPacket(src);
    if (!body) {
      const base::Error& err = body.error();
      ran_out = err.Is(base::ErrorKind::kEndOfInput) || err.Is(base::ErrorKind::kUnexpectedEnd);
      if (!ran_out) ++undecodable;
      return at;
    }
    auto obj = sfs::DecodeObject(*body);
    if (!obj) {
      ++undecodable;
      continue;
    }
    if (!emit(ReadObject{std::move(*obj), from + int64_t(src.Position())})) return at;
  }
}

}  // namespace

FrameLoopResult DecodeFrames(base::ByteView bytes, int64_t from, observe::Decoder& decoder,
                             const StreamProgress& progress, const FrameTime& frame_time, const LoopDone& done) {
  FrameLoopResult r;
  from = std::clamp<int64_t>(from, 0, int64_t(bytes.size()));
  int64_t reported = from;
  bool finished = false;
  // False once `done` says the caller has what it came for.
  auto handle = [&](const ReadObject& item) {
    ++r.objects;
    // Only a failed write of a line is an error here; the sink keeps it and the caller
    // reports it when it closes the session file.
    if (auto message = observe::Extension(item.obj))
      (void)decoder.Handle(message->command, *message->params, frame_time ? frame_time(item.end) : base::Time{});
    if (progress && item.end - reported >= kProgressStep) {
      progress(item.end - from);
      reported = item.end;
    }
    if (done && done()) {
      finished = true;
      r.end = item.end;
    }
    return !finished;
  };
  if (bytes.size() - size_t(from) < kThreadedStream) {
    const int64_t end = ReadObjects(bytes, from, r.undecodable, r.ran_out, [&](ReadObject item) { return handle(item); });
    if (!finished) r.end = end;
  } else {
    int64_t end = from, undecodable = 0;  // written by the reader before it hands over its end
    bool ran_out = false;
    base::Handoff<ReadObject> objects(
        [&](auto& sink) {
          end = ReadObjects(bytes, from, undecodable, ran_out,
                            [&](ReadObject item) { return sink.Push(std::move(item)); });
        },
        64);
    for (std::vector<ReadObject> chunk = objects.Next(); !finished && !chunk.empty(); chunk = objects.Next())
      for (const ReadObject& item : chunk)
        if (!handle(item)) break;
    if (!finished) {
      // The reader is done: what it says about the end holds.
      r.end = end;
      r.undecodable = undecodable;
      r.ran_out = ran_out;
    }
  }
  if (progress) progress(r.end - from);
  return r;
}

FrameLoopResult DecodeStream(const pcap::DirectionStream& stream, observe::Decoder& decoder,
                             const StreamProgress& progress, int64_t window, const LoopDone& done) {
  FrameLoopResult total;
  base::Bytes bytes;
  int64_t at = 0, length = std::max<int64_t>(window, 1);
  const pcap::DirectionStream::CompletionTimes completion = stream.Completion();
  const FrameTime frame_time = [&](int64_t end) {
    const int64_t ns = completion.At(at + end);
    return ns == pcap::kNoPacketTime ? base::Time{} : base::Time::FromUnixNano(ns);
  };
  for (;;) {
    stream.Read(at, length, bytes);
    const bool last = at + int64_t(bytes.size()) >= stream.size();
    StreamProgress window_progress;
    if (progress) window_progress = [&](int64_t consumed) { progress(at + consumed); };
    const FrameLoopResult r = DecodeFrames(bytes, 0, decoder, window_progress, frame_time, done);
    total.objects += r.objects;
    total.undecodable += r.undecodable;
    total.end = at + r.end;
    total.ran_out = r.ran_out;
    if (last || !r.ran_out || (done && done())) return total;
    // The window ended inside a frame: read it again from that frame on, and give a frame
    // longer than a whole window the room it needs.
    if (r.end == 0) length *= 2;
    at += r.end;
  }
}

}  // namespace ostvald::capture
