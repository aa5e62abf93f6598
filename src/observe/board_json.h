// How a board record becomes house JSON and back: each record has one field description,
// and the one writer and the one reader below follow it. A description is an overload
//
//   constexpr auto BoardFields(const MyRow*) {
//     using namespace boardjson;
//     return std::tuple{Always("uid", &MyRow::uid), Omit("power", &MyRow::power), ...};
//   }
//
// beside the record, found by argument-dependent lookup. The keys come out in the order
// listed. The JSON rules live here once:
//   Always       the key is always written;
//   Omit         the key is left out when the value is empty ("", 0, false, no elements,
//                no value);
//   NullIfEmpty  a list written as null when it has no elements;
//   times are always written, the zero time as year 1, whatever the field's presence;
//   integer-keyed maps are objects keyed by the decimal number, keys in byte-wise order;
//   readers ignore unknown keys, give empty values for missing or mistyped ones and skip
//   list elements of the wrong kind (text lists keep them, as empty text, in their place).
//
// Adding a board takes three steps:
//   1. the record: its BoardFields description and its Carries (whether it holds anything
//      worth saving) beside it (observe/boards.h, activities.h, ...);
//   2. one ingest step: an Ingest… method on the Decoder that fills the record's member of
//      BoardState (observe/*_ingest.cpp), with its command's line in Decoder::DispatchBoards;
//      Decoder::Board(&BoardState::member) copies it out;
//   3. one store step: a board kept whole as a JSON document is one kBlobBoard row (its kind)
//      in storage/bookkeeping.h, which gives it SaveBoard/LoadBoard; a board with tables of
//      its own has a Save…/Load… pair. Its row in capture/board_saves.cpp says when the
//      capture saves it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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

// When a field's key is written.
enum class Presence { kAlways, kOmitEmpty, kNullIfEmpty };

// One member of a record under its JSON key.
template <typename Record, typename Value>
struct Field {
  std::string_view key;
  Value Record::*member;
  Presence presence;
};

template <typename T>
inline constexpr bool kIsVector = false;
template <typename E>
inline constexpr bool kIsVector<std::vector<E>> = true;
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename E>
inline constexpr bool kIsOptional<std::optional<E>> = true;
template <typename T>
inline constexpr bool kIsIntMap = false;
template <typename V>
inline constexpr bool kIsIntMap<std::map<int, V>> = true;
template <typename T>
inline constexpr bool kIsTextMap = false;
template <typename V>
inline constexpr bool kIsTextMap<std::map<std::string, V>> = true;

template <typename R, typename V>
constexpr Field<R, V> Always(std::string_view key, V R::*member) {
  return {key, member, Presence::kAlways};
}
template <typename R, typename V>
constexpr Field<R, V> Omit(std::string_view key, V R::*member) {
  return {key, member, Presence::kOmitEmpty};
}
template <typename R, typename V>
constexpr Field<R, V> NullIfEmpty(std::string_view key, V R::*member) {
  static_assert(kIsVector<V>, "only lists are written as null when empty");
  return {key, member, Presence::kNullIfEmpty};
}

// A record is described when a BoardFields overload for it is found.
template <typename T>
concept Described = requires(const T* record) { BoardFields(record); };

template <Described T>
constexpr auto FieldsOf() {
  return BoardFields(static_cast<const T*>(nullptr));
}

// An unreadable or missing time reads as the zero time.
base::Time TimeOf(const Json& j, std::string_view key);
// Integer-keyed maps are JSON objects keyed by the decimal number; an unreadable key or a
// value that is no object is skipped.
std::vector<std::pair<int64_t, const Json*>> IntKeyed(const Json& obj);
// A list element as an integer: any JSON number, floating-point ones truncated; nullopt for
// anything else.
std::optional<int64_t> IntElement(const Json& e);

template <typename V>
bool IsEmptyValue(const V& v) {
  if constexpr (std::is_same_v<V, base::Time>) return false;  // times are always written
  else if constexpr (std::is_arithmetic_v<V>) return v == V{};
  else if constexpr (kIsOptional<V>) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;  // a nested record is always written
}

template <typename V>
void WriteValue(JsonWriter& w, const V& v);

template <typename R, typename V>
void WriteField(JsonWriter& w, const Field<R, V>& field, const R& record) {
  const V& v = record.*field.member;
  if (field.presence == Presence::kAlways || !IsEmptyValue(v)) {
    w.Key(field.key);
    WriteValue(w, v);
  } else if (field.presence == Presence::kNullIfEmpty) {
    w.Key(field.key).Null();
  }
}

template <typename V>
void WriteValue(JsonWriter& w, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<V, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<V>) {
    w.Int(int64_t(v));
  } else if constexpr (std::is_same_v<V, base::Time>) {
    w.String(base::FormatRfc3339Nano(v));
  } else if constexpr (kIsOptional<V>) {
    if (v.has_value()) WriteValue(w, *v);
    else w.Null();
  } else if constexpr (kIsVector<V>) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (kIsIntMap<V>) {
    // Byte-wise order of the decimal keys: "10" before "7".
    std::map<std::string, const typename V::mapped_type*> sorted;
    for (const auto& [k, e] : v) sorted.emplace(std::to_string(k), &e);
    w.BeginObject();
    for (const auto& [k, e] : sorted) {
      w.Key(k);
      WriteValue(w, *e);
    }
    w.EndObject();
  } else if constexpr (kIsTextMap<V>) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else {
    static_assert(Described<V>, "a board value is text, a number, a flag, a time, a list, a map or a record");
    w.BeginObject();
    std::apply([&](const auto&... field) { (WriteField(w, field, v), ...); }, FieldsOf<V>());
    w.EndObject();
  }
}

template <typename V>
void ReadValue(const Json& j, V* out);

// One list, map or optional element; false when the JSON value is of the wrong kind.
template <typename E>
bool ReadElement(const Json& e, E* out) {
  if constexpr (std::is_same_v<E, std::string>) {
    *out = e.is_string() ? e.get<std::string>() : std::string();
    return true;  // a text list keeps its positions
  } else if constexpr (std::is_same_v<E, bool>) {
    if (!e.is_boolean()) return false;
    *out = e.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<E>) {
    auto n = IntElement(e);
    if (n) *out = E(*n);
    return n.has_value();
  } else if constexpr (kIsVector<E>) {
    if (!e.is_array()) return false;
    ReadValue(e, out);
    return true;
  } else {
    static_assert(Described<E>, "list elements are text, numbers, flags, lists or records");
    if (!e.is_object()) return false;
    ReadValue(e, out);
    return true;
  }
}

template <typename R, typename V>
void ReadField(const Json& j, const Field<R, V>& field, R* record) {
  V& out = record->*field.member;
  if constexpr (std::is_same_v<V, std::string>) out = base::JsonString(j, field.key);
  else if constexpr (std::is_same_v<V, bool>) out = base::JsonBool(j, field.key);
  else if constexpr (std::is_integral_v<V>) out = V(base::JsonInt(j, field.key));
  else if constexpr (std::is_same_v<V, base::Time>) out = TimeOf(j, field.key);
  else ReadValue(base::JsonMember(j, field.key), &out);
}

template <typename V>
void ReadValue(const Json& j, V* out) {
  if constexpr (kIsOptional<V>) {
    out->reset();
    typename V::value_type e{};
    if (ReadElement(j, &e)) *out = std::move(e);
  } else if constexpr (kIsVector<V>) {
    out->clear();
    if (!j.is_array()) return;
    for (const Json& item : j) {
      typename V::value_type e{};
      if (ReadElement(item, &e)) out->push_back(std::move(e));
    }
  } else if constexpr (kIsIntMap<V>) {
    out->clear();
    for (const auto& [k, e] : IntKeyed(j)) ReadValue(*e, &(*out)[int(k)]);
  } else if constexpr (kIsTextMap<V>) {
    out->clear();
    if (!j.is_object()) return;
    for (auto it = j.begin(); it != j.end(); ++it)
      if (it->is_object()) ReadValue(*it, &(*out)[it.key()]);
  } else {
    static_assert(Described<V>, "a board value is a list, a map, an optional or a record");
    std::apply([&](const auto&... field) { (ReadField(j, field, out), ...); }, FieldsOf<V>());
  }
}

// What the top-level WriteJson / ReadJson take: a described record, or a map of them (the
// week archives by Monday key, the VS days by day).
template <typename T>
concept Board = Described<T> || ((kIsIntMap<T> || kIsTextMap<T>) && Described<typename T::mapped_type>);

}  // namespace boardjson

template <boardjson::Board T>
void WriteJson(base::JsonWriter& w, const T& value) {
  boardjson::WriteValue(w, value);
}

// Reads every described field of `dest` (missing ones become empty).
template <boardjson::Board T>
void ReadJson(const base::Json& j, T* dest) {
  boardjson::ReadValue(j, dest);
}

// One snapshot as compact house JSON.
template <boardjson::Board T>
std::string ToJson(const T& value) {
  base::JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

// Decodes a JSON text into `dest`; the text must be a JSON object. Unknown keys are
// ignored and missing ones give empty values.
template <boardjson::Board T>
base::Status ParseJson(std::string_view text, T* dest) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return base::Fail("json: cannot unmarshal non-object into snapshot");
  T value{};
  ReadJson(*parsed, &value);
  *dest = std::move(value);
  return {};
}

}  // namespace ostvald::observe
