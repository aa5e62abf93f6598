// Import of an observation JSONL file decoded earlier into the store of a data folder.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>

#include "base/error.h"

namespace ostvald::capture {

// Imports `in` into data_dir/observer.db for the allowed account, whose name must appear in
// the file, and prints how many observations were new. The file is read through once before
// anything is stored, and taken whole or not at all: a line that cannot be stored (broken
// JSON, a value no observation can have, a line over the 8 MiB limit) or a record of another
// alliance than the account's own refuses the file, names the line, and leaves the store and
// the export file as they were. A file that is not observation JSONL (empty, random bytes, a
// capture) is refused as such. Memory stays bounded by the line limit, whatever the file's size.
// Progress goes to `progress` (see ProgressLine) when given.
base::Status ImportDecodedJsonl(const std::string& in, const std::string& data_dir, const std::string& allowed_uid,
                                std::ostream& out, std::FILE* progress = nullptr);

}  // namespace ostvald::capture
