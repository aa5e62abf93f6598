// The house JSON writer. Its output is part of file formats and of content-derived ids, so
// its rules are fixed: records keep their declared field order, maps come out with keys
// sorted byte-wise, "<" ">" "&" U+2028 U+2029 are escaped, invalid UTF-8 becomes U+FFFD,
// integers are plain decimal and floats take the shortest form that reads back the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostvald::base {

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a float in its shortest round-trip form ("1", "0.5", "1e-7", "1e+21").
// NaN and infinities have no JSON form and are written as null.
void AppendJsonDouble(std::string& out, double v);

// A streaming writer. Compact by default; with indent > 0 it writes one member per line,
// indented by that many spaces per level. Callers build well-formed documents; the writer
// only places commas, colons and line breaks.
class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A tree value; object keys come out sorted byte-wise whatever the tree's own order.
  JsonWriter& Value(const nlohmann::json& v);
  // Text that is already valid JSON, written as one value.
  JsonWriter& Raw(std::string_view json);

  // Convenience members: Key(k) followed by the value.
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const std::string& v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, bool v) { return Key(k).Bool(v); }
  JsonWriter& Field(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, uint64_t v) { return Key(k).Uint(v); }
  JsonWriter& Field(std::string_view k, double v) { return Key(k).Double(v); }
  // An "omit" field: left out when its text is empty.
  JsonWriter& FieldUnlessEmpty(std::string_view k, std::string_view v) { return v.empty() ? *this : Field(k, v); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(size_t depth);

  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  int indent_;
};

// The whole tree as house JSON (compact, or indented by `indent` spaces).
std::string ToJson(const nlohmann::json& v, int indent = 0);

}  // namespace ostvald::base
