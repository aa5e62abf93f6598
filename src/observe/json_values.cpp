/*
 * Reads loosely typed JSON values, where the same number may arrive as an integer, a double or a
 * text. Lookups return a null pointer for a missing member and the readers accept null, so calls
 * can be chained without checks in between. ParseJsonMap produces trees whose numbers are all
 * doubles, and the integer readers later cut these back toward zero.
 */
#include "observe/json_values.h"

#include <charconv>
#include <cmath>

#include "base/base64.h"
#include "base/json_writer.h"

namespace ostvald::observe {
namespace {

// Converting a double outside the int64_t range is undefined behaviour, so such values are clamped
// first; NaN and both infinities give 0 instead.
int64_t TruncateDouble(double d) {
  if (!std::isfinite(d)) return 0;
  // This literal rounds to 2^63, one more than INT64_MAX, hence >= and not >.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(d);
}

// An object's own params come first, then all its members. That second step enters params again
// but adds nothing twice, since a number is taken only from an element seen through its parent's
// params.
void WalkDialog(const Json& v, std::vector<int64_t>& out) {
  if (v.is_array()) {
    for (const auto& e : v) WalkDialog(e, out);
    return;
  }
  if (!v.is_object()) return;
  if (const Json* params = JsonMember(v, "params"); params && params->is_array()) {
    for (const auto& e : *params) {
      if (!e.is_object()) continue;
      const Json* text = JsonMember(e, "text");
      if (!text) continue;
      // A text that is no integer is skipped, not recorded as 0; a double such as 12.7 counts as
      // 12.
      if (auto n = ParseInt64(JsonString(text))) out.push_back(*n);
    }
  }
  for (const auto& [key, value] : v.items()) WalkDialog(value, out);
}

}  // namespace

// Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
Json NumbersAsDoubles(Json v) {
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_structured())
    for (auto& e : v) e = NumbersAsDoubles(std::move(e));
  return v;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  text = TrimSpace(text);
  // std::from_chars takes a minus sign but rejects a leading plus.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters and overflow both fail, so "12a" gives none rather than 12.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The result points into obj and is valid only while that tree lives unchanged.
const Json* JsonMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

int64_t AnyInt64(const Json* v) {
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return int64_t(v->get<uint64_t>());
  if (v->is_number_float()) return TruncateDouble(v->get<double>());
  if (v->is_string()) return ParseInt64(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

int64_t JsonNumber(const Json* v) {
  if (v && v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return AnyInt64(v);
}

std::string JsonString(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_float()) return std::to_string(TruncateDouble(v->get<double>()));
  return {};
}

base::Result<Json> ParseJsonMap(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return base::Fail("empty");
  try {
    Json j = Json::parse(text);
    if (!j.is_object()) return base::Fail("json: cannot unmarshal non-object into map");
    return NumbersAsDoubles(std::move(j));
  } catch (const Json::exception& e) {
    return base::Fail(std::string("invalid json: ") + e.what());
  }
}

std::string MustJson(const Json& tree) { return base::ToJson(tree); }

std::vector<int64_t> DialogParams(const Json& tree) {
  std::vector<int64_t> out;
  WalkDialog(tree, out);
  return out;
}

base::Time MillisTime(int64_t n) {
  if (n <= 0) return base::Time();
  // Read as seconds, 1e12 already lies more than 30000 years ahead, so larger values can only
  // sensibly be milliseconds.
  if (n <= 1000000000000) return base::Time::FromUnix(n);
  return base::Time::FromUnixMilli(n);
}

std::optional<base::Bytes> BytesFromJson(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // Base64 is tried first, so a plain text that happens to be valid, such as "abcd", comes back as
  // three decoded bytes.
  if (auto decoded = base::Base64Decode(s)) return std::move(*decoded);
  return base::Bytes(s.begin(), s.end());
}

}  // namespace ostvald::observe
