// A number that grows with every change to what the status page shows, whoever writes it
// (this process, another one, a plain SQLite shell): triggers on the tables the status reads
// bump it. A reload that finds the number it loaded last time has nothing new to read.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "storage/sqlite.h"

namespace ostvald::storage {

// Creates the counter and its triggers (schema step of the opening sequence).
base::Status EnsureStatusVersionSchema(sqlite::Connection& db);

// The current number; 0 on a store that has not counted anything yet.
base::Result<int64_t> StatusVersion(sqlite::Connection& db);

}  // namespace ostvald::storage
