/*
 * Builds JSON text by appending to one string. Values and keys first pass through BeforeValue,
 * which uses the stack of open containers and the after_key_ flag to decide whether a comma and a
 * line break are due. Value walks an nlohmann tree recursively through the same public calls, so
 * streamed and tree output share one format. Begin and End calls must pair up, as an End call
 * reads and pops the top of the stack.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace ostvald::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t ValidUtf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  // The range allowed for the second byte, which four lead bytes narrow. E0 below A0 and F0 below
  // 90 would be overlong, ED above 9F would be a surrogate, and F4 above 8F would pass U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Keeps the reads below inside the text; a sequence cut off by its end is invalid.
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // start of the run of bytes that need no escaping
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      // Copies the pending run first, so that the escape lands after it.
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: AppendUnicodeEscape(out, c); break;
      }
      start = ++i;
      continue;
    }
    const size_t n = ValidUtf8Length(s, i);
    if (n == 0) {
      flush(i);
      // Only one byte is skipped, so each byte of a broken sequence gets its own replacement: a
      // trailing E2 82 gives two.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      // The last byte's low bit tells the two apart: A8 gives 2028, A9 gives 2029.
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      start = i + 3;
    }
    // A valid sequence that needs no escape stays in the run and is copied unchanged.
    i += n;
  }
  flush(s.size());
  out += '"';
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Keeps the fixed form well inside buf: at most 21 digits before the point, or 5 zeros and 17
  // digits after it. Zero is tested apart because it would otherwise count as below 1e-6.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = exponent ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  if (exponent) {
    // to_chars writes "1e-07"; the house form drops the leading zero of the exponent.
    const size_t e = text.find('e');
    std::string mant(text.substr(0, e));
    char sign = text[e + 1];
    // The exponent's sign is always written, so the digits start two past the "e": 1.5e-07 splits
    // into "1.5", "-" and "07".
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out += mant;
    out += 'e';
    out += sign;
    out += digits;
    return;
  }
  out += text;
}

void JsonWriter::Newline(size_t depth) {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  // Key has already placed the comma and line break, so its value follows on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  Newline(stack_.size());
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  // After the pop the stack size is the parent's depth, which aligns the closing brace with the
  // line that opened the object. An empty object closes at once, as {}.
  if (!empty) Newline(stack_.size());
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline(stack_.size());
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  // The key takes the separator on behalf of the whole member; after_key_ then stops the value
  // from adding a second one.
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest int64_t, the minimum, takes 20 characters with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  AppendJsonDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return Null();
    case T::boolean:
      return Bool(v.get<bool>());
    case T::number_integer:
      return Int(v.get<int64_t>());
    case T::number_unsigned:
      return Uint(v.get<uint64_t>());
    case T::number_float:
      return Double(v.get<double>());
    case T::string:
      return String(v.get_ref<const std::string&>());
    case T::binary: {
      // JSON has no byte strings, so the bytes 01 FF come out as [1,255].
      BeginArray();
      for (uint8_t b : v.get_binary()) Uint(b);
      return EndArray();
    }
    case T::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case T::object: {
      // nlohmann::json keeps keys in a std::map, which already orders them byte-wise,
      // but sort explicitly so that ordered trees come out the same.
      std::vector<const std::pair<const std::string, nlohmann::json>*> members;
      members.reserve(v.size());
      for (const auto& item : v.get_ref<const nlohmann::json::object_t&>()) members.push_back(&item);
      // Sorts pointers, so no member is copied.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->first < b->first; });
      BeginObject();
      for (const auto* m : members) {
        Key(m->first);
        Value(m->second);
      }
      return EndObject();
    }
  }
  return Null();
}

std::string ToJson(const nlohmann::json& v, int indent) {
  JsonWriter w(indent);
  w.Value(v);
  return w.Take();
}

}  // namespace ostvald::base
