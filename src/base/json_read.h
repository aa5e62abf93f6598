// Reading JSON on nlohmann::json, with the house reader rules: unknown keys are ignored
// and a missing key or a value of the wrong type reads as the empty value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ostvald::base {

using Json = nlohmann::json;

// Parses one JSON text; the parser's complaint becomes the error's text.
Result<Json> ParseJson(std::string_view text);

std::string JsonString(const Json& obj, std::string_view key);
int64_t JsonInt(const Json& obj, std::string_view key);
double JsonDouble(const Json& obj, std::string_view key);
bool JsonBool(const Json& obj, std::string_view key);
// The member, or a null value when it is missing or `obj` is no object.
const Json& JsonMember(const Json& obj, std::string_view key);

}  // namespace ostvald::base
