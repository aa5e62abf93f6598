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
  sfs::SFSObject obj;
  int64_t end;  // stream offset just past the frame
};

// Reads objects from `src` and hands each to `emit` (false stops the loop). Returns the
// offset of the frame that could not be read.
template <typename Emit>
int64_t ReadObjects(base::ByteView bytes, int64_t from, int64_t& undecodable, Emit&& emit) {
  sfs::MemorySource src(bytes.subspan(size_t(from)));
  for (;;) {
    const int64_t at = from + int64_t(src.Position());
    auto body = sfs::ReadPacket(src);
    if (!body) {
      const base::Error& err = body.error();
      if (!err.Is(base::ErrorKind::kEndOfInput) && !err.Is(base::ErrorKind::kUnexpectedEnd)) ++undecodable;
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
                             const StreamProgress& progress) {
  FrameLoopResult r;
  from = std::clamp<int64_t>(from, 0, int64_t(bytes.size()));
  int64_t reported = from;
  auto handle = [&](const ReadObject& item) {
    ++r.objects;
    // Only a failed write of a line is an error here; the sink keeps it and the caller
    // reports it when it closes the session file.
    if (auto message = observe::Extension(item.obj)) (void)decoder.Handle(message->command, *message->params);
    if (progress && item.end - reported >= kProgressStep) {
      progress(item.end - from);
      reported = item.end;
    }
  };
  if (bytes.size() - size_t(from) < kThreadedStream) {
    r.end = ReadObjects(bytes, from, r.undecodable, [&](ReadObject item) {
      handle(item);
      return true;
    });
  } else {
    int64_t end = from, undecodable = 0;  // written by the reader before it hands over its end
    base::Handoff<ReadObject> objects(
        [&](auto& sink) {
          end = ReadObjects(bytes, from, undecodable, [&](ReadObject item) { return sink.Push(std::move(item)); });
        },
        64);
    for (std::vector<ReadObject> chunk = objects.Next(); !chunk.empty(); chunk = objects.Next())
      for (const ReadObject& item : chunk) handle(item);
    r.end = end;
    r.undecodable = undecodable;
  }
  if (progress) progress(r.end - from);
  return r;
}

}  // namespace ostvald::capture
