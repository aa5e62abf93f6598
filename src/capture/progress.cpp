/*
 * Limits how often progress is printed and words the capture's progress text. Update may be called
 * as often as the work likes, since the time checks come before text() is built. Finish ends the
 * reporting for good.
 */
#include "capture/progress.h"

#include <unistd.h>

#include <fmt/format.h>

namespace ostvald::capture {
namespace {

constexpr auto kQuietStart = std::chrono::seconds(2);
constexpr auto kInterval = std::chrono::seconds(1);

}  // namespace

// The null test comes first because fileno needs a valid stream.
ProgressLine::ProgressLine(std::FILE* out) : ProgressLine(out, out != nullptr && ::isatty(::fileno(out)) == 1) {}

ProgressLine::ProgressLine(std::FILE* out, bool terminal) : out_(out), terminal_(terminal), started_(Clock::now()) {}

void ProgressLine::Update(const std::function<std::string()>& text) {
  if (out_ == nullptr) return;
  const auto now = Clock::now();
  // Calls at 1.5, 2.1, 2.9 and 3.2 seconds print at 2.1 and 3.2 only; last_ counts once something
  // was shown.
  if (now - started_ < kQuietStart || (shown_ && now - last_ < kInterval)) return;
  last_ = now;
  shown_ = true;
  const std::string line = text();
  if (terminal_) {
    // Back to the start of the line and clear it, so a shorter text leaves no tail.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

void ProgressLine::Finish() {
  if (out_ != nullptr && shown_ && terminal_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  shown_ = false;
  // Turns later Update calls, and the destructor's own Finish, into no-ops.
  out_ = nullptr;
}

std::string CaptureProgressText(int64_t done_bytes, int64_t total_bytes, int64_t records,
                                ProgressLine::Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // An empty total counts as complete, which avoids dividing by zero.
  const double percent = total_bytes > 0 ? 100.0 * double(done_bytes) / double(total_bytes) : 100.0;
  // MB means 10^6 bytes: 50,000,000 of 200,000,000 bytes after 4 seconds gives 25% and 12.5 MB/s.
  return fmt::format("{:.1f} of {:.1f} MB of capture decoded ({:.0f}%), {} records stored, {:.1f} MB/s",
                     double(done_bytes) / 1e6, double(total_bytes) / 1e6, percent, records,
                     seconds > 0 ? double(done_bytes) / 1e6 / seconds : 0.0);
}

}  // namespace ostvald::capture
