// Readers of JSON-tree values (rawDecoded trees read back from lines, JSON embedded in
// game strings): numbers, texts and bytes come out of whatever form the tree holds them in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "base/text.h"

namespace ostvald::observe {

using Json = nlohmann::json;

// Integer → itself; double → truncated toward zero; string → base-10 integer or 0; else 0.
int64_t AnyInt64(const Json* v);
// As AnyInt64, and booleans count 1 or 0.
int64_t JsonNumber(const Json* v);
// String → itself; double → its integer part in decimal; integer → decimal; else empty.
std::string JsonString(const Json* v);
// Trimmed text decoded as a JSON object with numbers as doubles; "empty" for blank text.
base::Result<Json> ParseJsonMap(std::string_view text);
// The tree with every number turned into a double, as the game's decoded maps read back
// whatever their number text.
Json NumbersAsDoubles(Json v);
// Compact house JSON text of the tree.
std::string MustJson(const Json& tree);
// Integers of every {"text": N} element of every "params" array, depth first.
std::vector<int64_t> DialogParams(const Json& tree);
// n <= 0 → zero time; n <= 1e12 → seconds since 1970; larger → milliseconds.
base::Time MillisTime(int64_t n);

// A string holding standard Base64 → its bytes; any other string → its own bytes;
// anything else → none.
std::optional<base::Bytes> BytesFromJson(const Json* v);
// The member of an object, or nullptr.
const Json* JsonMember(const Json& obj, std::string_view key);
// Base-10 64-bit integer of the trimmed text, if it reads completely.
std::optional<int64_t> ParseInt64(std::string_view text);
using base::LowerAscii;
using base::TrimSpace;
using base::EqualFoldAscii;

}  // namespace ostvald::observe
