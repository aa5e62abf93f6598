/*
 * Parses text into a JSON tree and reads single members from it, tolerating absent or mistyped
 * data. The typed readers fetch through JsonMember, whose null fallback fails their type checks
 * and so ends in the empty value.
 */
#include "base/json_read.h"

#include <cmath>

namespace ostvald::base {

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid json: ") + e.what());
  }
}

const Json& JsonMember(const Json& obj, std::string_view key) {
  // Shared by every miss, so that a reference can be returned either way.
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string JsonString(const Json& obj, std::string_view key) {
  const Json& v = JsonMember(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t JsonInt(const Json& obj, std::string_view key) {
  const Json& v = JsonMember(obj, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return int64_t(v.get<uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a double outside int64_t's range is undefined, hence bounds just inside 2^63
    // (about 9.22e18): 2.9 reads as 2, 1e19 as 0.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
  }
  return 0;
}

double JsonDouble(const Json& obj, std::string_view key) {
  const Json& v = JsonMember(obj, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

bool JsonBool(const Json& obj, std::string_view key) {
  const Json& v = JsonMember(obj, key);
  return v.is_boolean() && v.get<bool>();
}

}  // namespace ostvald::base
