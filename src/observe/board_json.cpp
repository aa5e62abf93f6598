#include "observe/board_json.h"

#include <cmath>

#include "observe/json_values.h"

namespace ostvald::observe::boardjson {

base::Time TimeOf(const Json& j, std::string_view key) {
  const std::string text = base::JsonString(j, key);
  if (text.empty()) return base::Time();
  auto t = base::ParseRfc3339(text);
  return t ? *t : base::Time();
}

std::vector<std::pair<int64_t, const Json*>> IntKeyed(const Json& obj) {
  std::vector<std::pair<int64_t, const Json*>> out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    auto n = ParseInt64(it.key());
    if (n && it->is_object()) out.emplace_back(*n, &*it);
  }
  return out;
}

std::optional<int64_t> IntElement(const Json& e) {
  if (e.is_number_unsigned()) return int64_t(e.get<uint64_t>());
  if (e.is_number_integer()) return e.get<int64_t>();
  if (e.is_number_float()) {
    // Out of the int64 range a float has no integer value; it reads as 0 rather than
    // overflowing the conversion.
    const double d = e.get<double>();
    return std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18 ? int64_t(d) : 0;
  }
  return std::nullopt;
}

}  // namespace ostvald::observe::boardjson
