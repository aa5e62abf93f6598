// The export file (observations/observations.jsonl) holds one line for every observation the
// store holds. Lines are appended after their batch commits, so a process killed between the
// two, or a disk that fills in the middle of a line, leaves the file behind the store. These
// bring it back before the next import appends to it.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "storage/sqlite.h"

namespace ostvald::storage {

// Makes the file equal to the store: a last line without its line feed (a write cut short)
// is cut off, never extended, and every stored observation the file lacks is appended (its
// stored JSON, which is the line the import would have written). A file that holds more than
// the store (a second line of one observation, lines of observations the store no longer
// holds, lines that are no observation) is written anew, beside it, and put in its place,
// keeping the first line of every stored observation in its order. Cheap when the file is as
// the last NoteExportInSync left it: the full comparison runs only when the file's size or
// the number of stored observations changed behind the import's back.
base::Status SyncExportFile(sqlite::Connection& db, const std::filesystem::path& export_path);

// Records that the file and the store agree now (after an import appended its new lines).
base::Status NoteExportInSync(sqlite::Connection& db, const std::filesystem::path& export_path);

}  // namespace ostvald::storage
