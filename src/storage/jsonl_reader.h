// Reads a stream line by line: lines end at a line feed, a carriage return before it is
// dropped, and the last line may lack its line feed. The buffer starts at 64 KiB and grows up
// to the line cap; a longer line is an error, not a silent cut.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostvald::storage {

inline constexpr size_t kJsonlInitialBuffer = 64 * 1024;
inline constexpr size_t kJsonlMaxLine = 8 * 1024 * 1024;

class JsonlLineReader {
 public:
  explicit JsonlLineReader(std::istream& in, size_t max_line = kJsonlMaxLine);

  // The next line without its ending, valid until the next call; std::nullopt at the end.
  base::Result<std::optional<std::string_view>> Next();

  // False when the next line is already buffered or the stream says it has data ready: a
  // caller holding work open (a batch transaction) settles it before Next() may wait on a
  // pipe whose writer is idle.
  bool MayWait() const;

 private:
  bool Fill();  // reads more into buf_; false at the end of the stream

  std::istream& in_;
  size_t max_line_;
  std::string buf_;
  size_t begin_ = 0;   // start of the unread data in buf_
  size_t end_ = 0;     // end of the valid data in buf_
  size_t scanned_ = 0; // bytes after begin_ already known to hold no line feed
  bool eof_ = false;
};

}  // namespace ostvald::storage
