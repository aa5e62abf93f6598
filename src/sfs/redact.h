// Redaction of SFS values: the one list of sensitive keys, the stub a sensitive text is
// shortened to, and the sanitised copy of an object that may be stored or attached to
// records. The bounded text form of SfsObject (object.h) is built on these.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sfs/object.h"

namespace ostvald::sfs {

// Keys whose values are credentials, device identifiers or personal data, as the game
// spells them. Matching ignores letter case.
std::span<const std::string_view> SensitiveSfsKeys();

// True when the lower-cased key is one of SensitiveSfsKeys(), contains "pass", "pwd",
// "secret", "token", "auth", "sign", "key", "ticket", "session", "jwt", "otp", "credential"
// or "cookie", or is "sid" or "pin". Such keys are left out of the sanitised copy and their
// values print as stubs in the text forms.
bool IsSensitiveSfsKey(std::string_view key);

// A recognisable stub of a sensitive text: "***" for short texts, otherwise the first and
// last few characters around "...".
std::string Redact(std::string_view text);

// The first / last n characters (code points) of text; the whole text when it has fewer.
// Bytes that are not valid UTF-8 count as one character each and are kept as they are.
std::string_view FirstNRunesPrefix(std::string_view text, size_t n);
std::string_view LastNRunesSuffix(std::string_view text, size_t n);

// The redacted text of one value: the stub of a text, the size of a list or object, or
// "[REDACTED]" for numbers, booleans and NULL.
std::string RedactSfsValue(const SfsValue& value);

// Budget and marker of the bounded text forms.
inline constexpr int kMaxFormattedNodes = 50000;
inline constexpr std::string_view kTruncationMarker =
    "...[truncated: exceeded maxFormattedNodes format budget]";

// A plain copy of the object for storing: keys for which IsSensitiveSfsKey holds are left
// out, nesting stops at depth 32 (deeper values become null), byte arrays become Base64
// text and everything else keeps its type. A null pointer gives null.
nlohmann::json SanitizedObject(const SfsObject& object);
nlohmann::json SanitizedObject(const SfsObject* object);

}  // namespace ostvald::sfs
