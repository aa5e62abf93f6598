// Import of an observation JSONL file decoded earlier into the store of a data folder.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>

#include "base/error.h"

namespace ostvald::capture {

// Imports `in` into data_dir/observer.db for the allowed account, whose name must appear in
// the file, and prints how many observations were new.
// Progress goes to `progress` (see ProgressLine) when given.
base::Status ImportDecodedJSONL(const std::string& in, const std::string& data_dir, const std::string& allowed_uid,
                                std::ostream& out, std::FILE* progress = nullptr);

}  // namespace ostvald::capture
