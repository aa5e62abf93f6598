// The spreadsheet export of captured formations: a UTF-8 CSV with a byte order mark, one
// header record of fifteen fields, then one record per observation. Every text that came
// from the game is guarded against being read as a formula by spreadsheet programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "observe/observation.h"

namespace ostvald::companion {

inline constexpr std::string_view kCsvFileName = "quorvan-formations.csv";

// Trimmed; an apostrophe in front when it then begins with "=", "+", "-" or "@".
std::string CsvCell(std::string_view value);
// One field as CSV: quoted when it holds a comma, a double quote, a line break or begins
// with a blank, inner quotes doubled.
std::string CsvField(std::string_view value);
// The whole file, built in memory.
std::string FormationsCsv(const std::vector<observe::Observation>& observations);

}  // namespace ostvald::companion
