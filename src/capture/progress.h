// Progress of long work on standard error: nothing for the first couple of seconds, then at
// most one report a second; on a terminal one line that updates in place, otherwise plain
// lines. Standard output, where the result record goes, is never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace ostvald::capture {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // `out` is where reports go (stderr by default); `terminal` says whether it is one.
  explicit ProgressLine(std::FILE* out = stderr);
  ProgressLine(std::FILE* out, bool terminal);
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Reports `text()` when a report is due; `text` is only called then.
  void Update(const std::function<std::string()>& text);
  // Ends an updating line with a line feed, once, if anything was shown.
  void Finish();
  Clock::duration Elapsed() const { return Clock::now() - started_; }

 private:
  std::FILE* out_;
  bool terminal_;
  Clock::time_point started_;
  Clock::time_point last_{};
  bool shown_ = false;
};

// "312.4 of 1100.0 MB of capture decoded (28%), 12345 records stored, 45.2 MB/s"
std::string CaptureProgressText(int64_t done_bytes, int64_t total_bytes, int64_t records,
                                ProgressLine::Clock::duration elapsed);

}  // namespace ostvald::capture
