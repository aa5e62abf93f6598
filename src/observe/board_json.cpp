#include "observe/board_json.h"

#include "observe/json_values.h"

namespace ostvald::observe::boardjson {

base::Time TimeOf(const Json& j, std::string_view key) {
  const std::string text = Str(j, key);
  if (text.empty()) return base::Time();
  auto t = base::ParseRFC3339(text);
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

}  // namespace ostvald::observe::boardjson
