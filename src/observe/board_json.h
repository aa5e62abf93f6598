// Shared pieces of the board snapshot JSON: the omit rules, always-written times, lenient
// member readers, and the generic entry points ToJSON / ParseJSON that work for every
// snapshot type with WriteJSON and ReadJSON overloads (found by argument-dependent lookup).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace ostvald::observe {

namespace boardjson {

using base::Json;
using base::JsonWriter;

inline void OmitString(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}
inline void OmitInt(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Field(key, v);
}
inline void OmitBool(JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Field(key, true);
}
// Times are always written, the zero time as year 1.
inline void TimeField(JsonWriter& w, std::string_view key, base::Time t) {
  w.Field(key, base::FormatRFC3339Nano(t));
}

inline std::string Str(const Json& j, std::string_view key) { return base::JsonString(j, key); }
inline int64_t Int(const Json& j, std::string_view key) { return base::JsonInt(j, key); }
inline bool Bool(const Json& j, std::string_view key) { return base::JsonBool(j, key); }
// An unreadable or missing time reads as the zero time.
base::Time TimeOf(const Json& j, std::string_view key);
// Integer-keyed maps are JSON objects keyed by the decimal number; an unreadable key is
// skipped.
std::vector<std::pair<int64_t, const Json*>> IntKeyed(const Json& obj);
// Writes the keys of an integer-keyed map in byte-wise order of their decimal text.
template <typename V, typename Fn>
void WriteIntKeyed(JsonWriter& w, const std::map<int, V>& m, Fn&& write_value) {
  std::map<std::string, const V*> sorted;
  for (const auto& [k, v] : m) sorted.emplace(std::to_string(k), &v);
  w.BeginObject();
  for (const auto& [k, v] : sorted) {
    w.Key(k);
    write_value(*v);
  }
  w.EndObject();
}
// A list of records, or `null` when it is empty.
template <typename V, typename Fn>
void WriteListOrNull(JsonWriter& w, std::string_view key, const std::vector<V>& list, Fn&& write_value) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const V& v : list) write_value(v);
  w.EndArray();
}
// A list of records left out when it is empty.
template <typename V, typename Fn>
void WriteListOmit(JsonWriter& w, std::string_view key, const std::vector<V>& list, Fn&& write_value) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const V& v : list) write_value(v);
  w.EndArray();
}
template <typename V, typename Fn>
std::vector<V> ReadList(const Json& j, std::string_view key, Fn&& read_value) {
  std::vector<V> out;
  const Json& list = base::JsonMember(j, key);
  if (!list.is_array()) return out;
  for (const Json& e : list)
    if (e.is_object()) out.push_back(read_value(e));
  return out;
}

// Lists of snapshot records through their WriteJSON / ReadJSON overloads.
template <typename T>
void RecordsOrNull(JsonWriter& w, std::string_view key, const std::vector<T>& list) {
  WriteListOrNull(w, key, list, [&w](const T& v) { WriteJSON(w, v); });
}
template <typename T>
void RecordsOmit(JsonWriter& w, std::string_view key, const std::vector<T>& list) {
  WriteListOmit(w, key, list, [&w](const T& v) { WriteJSON(w, v); });
}
template <typename T>
std::vector<T> ReadRecords(const Json& j, std::string_view key) {
  return ReadList<T>(j, key, [](const Json& e) {
    T v{};
    ReadJSON(e, &v);
    return v;
  });
}

}  // namespace boardjson

// One snapshot as compact house JSON.
template <typename T>
std::string ToJSON(const T& value) {
  base::JsonWriter w;
  WriteJSON(w, value);
  return w.Take();
}

// Decodes a JSON text into `dest`; the text must be a JSON object. Unknown keys are
// ignored and missing ones give empty values.
template <typename T>
base::Status ParseJSON(std::string_view text, T* dest) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return base::Fail("json: cannot unmarshal non-object into snapshot");
  T value{};
  ReadJSON(*parsed, &value);
  *dest = std::move(value);
  return {};
}

}  // namespace ostvald::observe
