// Two numbers that grow with every change to what the status page shows, whoever writes it
// (this process, another one, a plain SQLite shell): triggers on the tables the status reads
// bump them. A reload that finds the numbers it loaded last time has nothing new to read; one
// that finds only the formations changed keeps the boards it has.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "storage/sqlite.h"

namespace ostvald::storage {

struct StatusVersions {
  int64_t formations = 0;  // the snapshot's tables and the virus data
  int64_t boards = 0;      // the alliance boards
  bool operator==(const StatusVersions&) const = default;
};

// Creates the counters and their triggers (schema step of the opening sequence).
base::Status EnsureStatusVersionSchema(sqlite::Connection& db);

// The current numbers; zeros on a store that has not counted anything yet.
base::Result<StatusVersions> ReadStatusVersions(sqlite::Connection& db);

}  // namespace ostvald::storage
