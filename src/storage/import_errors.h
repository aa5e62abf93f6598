// What an import says about a line it cannot take: where in the file the line is, where in
// the line the fault is, and a short, escaped excerpt of the bad input, never the input
// itself (a line may be megabytes long or hold bytes that a terminal would act on).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "observe/observation.h"

namespace ostvald::storage {

inline constexpr size_t kMaxEchoedInput = 40;

// `text` cut to kMaxEchoedInput bytes (with "…" when cut) and made printable: control bytes,
// invalid UTF-8 and quotes as \xNN or \" escapes.
std::string EchoInput(std::string_view text);

// "decode observation JSONL: line <n>: <cause>", where the JSON reader's own position
// ("line 1, column N", always line 1 since it reads one line) becomes "column N" and the
// input it quotes is cut and escaped.
base::Error DecodeLineError(int64_t line_number, const base::Error& cause);

// The first number of `line` that no integer field can hold (beyond 64-bit signed, or a
// fraction form outside that range), as "field <name>: number <text> is out of range", or
// nothing. Only lines that hold such a number in their text pay for a second reading.
std::optional<base::Error> OutOfRangeNumber(std::string_view line);

// The first member of an observation line (parsed as JSON) that holds a value no observation
// can have, as "field <name>: <what is wrong>", or nothing: a member of the wrong type (a
// command of null, an ownerUid or timestamp given as a number), a fraction where a whole
// number belongs, a negative power or hit-point count, a squad slot other than 0 (none) to 4,
// and a line without a command. Stored, each would be something the game never sent.
std::optional<base::Error> WrongValue(const nlohmann::json& line);

// One line of an observation JSONL file read back and checked: the record, or why the line
// cannot be taken (its JSON, WrongValue, OutOfRangeNumber), without the line number.
base::Result<observe::Observation> ReadCheckedLine(std::string_view line);

// "save observation <id> (line <n>): <cause>".
base::Error SaveLineError(int64_t line_number, std::string_view observation_id, const base::Error& cause);
// "save observation <id>: <cause>", for observations saved as values (no line to name).
base::Error SaveObservationError(std::string_view observation_id, const base::Error& cause);

}  // namespace ostvald::storage
