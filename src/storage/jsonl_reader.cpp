#include "storage/jsonl_reader.h"

#include <algorithm>
#include <cstring>

namespace ostvald::storage {

JsonlLineReader::JsonlLineReader(std::istream& in, size_t max_line)
    : in_(in), max_line_(max_line), buf_(kJsonlInitialBuffer, '\0') {}

bool JsonlLineReader::Fill() {
  if (eof_) return false;
  // Move the unread part to the front before growing, so the buffer holds at most one line.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    // Room for the longest line with its carriage return and line feed, and no more.
    buf_.resize(std::max(buf_.size(), std::min(buf_.size() * 2, max_line_ + 2)));
    if (end_ == buf_.size()) return false;
  }
  // Takes what the stream has ready rather than waiting for a full buffer, so a pipe is read
  // line by line as its writer produces them.
  if (in_.peek() == std::char_traits<char>::eof()) {
    eof_ = true;
    return false;
  }
  const std::streamsize got = in_.readsome(buf_.data() + end_, std::streamsize(buf_.size() - end_));
  if (got > 0) {
    end_ += size_t(got);
  } else {
    buf_[end_++] = char(in_.get());  // a stream that cannot say what it has ready
  }
  return true;
}

bool JsonlLineReader::MayWait() const {
  const size_t unscanned = end_ - begin_ - scanned_;
  if (unscanned > 0 && std::memchr(buf_.data() + begin_ + scanned_, '\n', unscanned) != nullptr) return false;
  return in_.rdbuf()->in_avail() <= 0;
}

namespace {

base::Result<std::optional<std::string_view>> LineOrTooLong(std::string_view line, size_t max_line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > max_line)
    return base::Failf("read observation JSONL: line too long (more than {} bytes)", max_line);
  return std::optional<std::string_view>(line);
}

}  // namespace

base::Result<std::optional<std::string_view>> JsonlLineReader::Next() {
  for (;;) {
    const char* start = buf_.data() + begin_;
    const size_t avail = end_ - begin_;
    if (const void* nl = std::memchr(start + scanned_, '\n', avail - scanned_)) {
      const size_t len = size_t(static_cast<const char*>(nl) - start);
      begin_ += len + 1;
      scanned_ = 0;
      return LineOrTooLong(std::string_view(start, len), max_line_);
    }
    scanned_ = avail;
    // Even with a carriage return at its end this line can no longer fit.
    if (avail > max_line_ + 1)
      return base::Failf("read observation JSONL: line too long (more than {} bytes)", max_line_);
    if (!Fill()) {
      if (in_.bad()) return base::Fail("read observation JSONL: read error");
      if (end_ == begin_) return std::optional<std::string_view>();
      // The last line, without a line feed.
      std::string_view line(buf_.data() + begin_, end_ - begin_);
      begin_ = end_;
      scanned_ = 0;
      return LineOrTooLong(line, max_line_);
    }
  }
}

}  // namespace ostvald::storage
