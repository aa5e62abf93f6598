// The one frame loop of every decode path: SFS frames read from a server-to-client byte
// stream, each decoded object's game command handed to the decoder in stream order.
#pragma once

#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/time.h"
#include "observe/decoder.h"
#include "pcap/conversation.h"

namespace ostvald::capture {

struct FrameLoopResult {
  int64_t end = 0;          // offset of the first frame that could not be read
  int64_t objects = 0;      // objects decoded, commands or not
  int64_t undecodable = 0;  // frames read that were no object, and a read error other than the data's end
  bool ran_out = false;     // the loop stopped because the data ended (at `end`, maybe inside a frame)
};

// Told how many bytes of the stream the loop has consumed so far.
using StreamProgress = std::function<void(int64_t consumed)>;

// When the frame that ends at the given offset of the data arrived; the zero time for "now"
// (live traffic). A capture file's streams give the time of the packet that completed it.
using FrameTime = std::function<base::Time(int64_t end)>;

// Asked after each decoded object whether the reader has what it came for; true ends the loop
// there (a probe that only needs the identity, say).
using LoopDone = std::function<bool()>;

// Reads frames from `from` on (clamped to the data) until the first read error, the end of
// the data included; a frame whose body is no object is skipped. A frame cut off at the end
// is not consumed, so a live caller reads it again, whole, once the rest has arrived.
// `progress`, when set, hears about every few MiB.
FrameLoopResult DecodeFrames(base::ByteView bytes, int64_t from, observe::Decoder& decoder,
                             const StreamProgress& progress = {}, const FrameTime& frame_time = {},
                             const LoopDone& done = {});

// How much of a long stream DecodeStream rebuilds at a time: large enough that frames rarely
// straddle two windows and the reader thread stays busy, small beside a capture of hundreds
// of MiB.
inline constexpr int64_t kStreamWindow = 16 << 20;

// The same loop over one direction of a conversation, rebuilt `window` bytes at a time so
// that a long stream is never held whole; the decoder sees what DecodeFrames on the whole
// stream would show it, each message at the capture time of the packet that completed its
// frame. `progress` counts from the stream's start; `done` ends it early as in DecodeFrames.
FrameLoopResult DecodeStream(const pcap::DirectionStream& stream, observe::Decoder& decoder,
                             const StreamProgress& progress = {}, int64_t window = kStreamWindow,
                             const LoopDone& done = {});

}  // namespace ostvald::capture
