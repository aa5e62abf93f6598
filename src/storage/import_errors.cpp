#include "storage/import_errors.h"

#include <cmath>
#include <optional>

#include "base/json_read.h"

namespace ostvald::storage {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0xc2 ? 0 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : b < 0xf5 ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
  return len;
}

// Floating-point members the observation record has; every other number is an integer field.
bool FloatField(std::string_view key) { return key == "healthPercent"; }

std::optional<base::Error> CheckNumbers(const base::Json& j, const std::string& path) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (FloatField(it.key())) continue;
      if (auto e = CheckNumbers(it.value(), path.empty() ? it.key() : path + "." + it.key())) return e;
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i)
      if (auto e = CheckNumbers(j[i], path + "[" + std::to_string(i) + "]")) return e;
  } else if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > uint64_t(INT64_MAX))
      return base::Error(fmt::format("field {}: number {} is out of range", path, j.get<uint64_t>()));
  } else if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
      return base::Error(fmt::format("field {}: number {} is out of range", path, EchoInput(j.dump())));
  }
  return std::nullopt;
}

// Whether the line's text holds a number that may be out of range: a run of 19 or more digits
// or an exponent, outside strings. Most lines hold neither.
bool MayHoldHugeNumber(std::string_view line) {
  bool in_string = false;
  int digits = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      digits = 0;
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (++digits >= 19) return true;
      continue;
    }
    if ((c == 'e' || c == 'E') && i > 0 && ((line[i - 1] >= '0' && line[i - 1] <= '9') || line[i - 1] == '.'))
      return true;
    if (c != '.') digits = 0;
  }
  return false;
}

}  // namespace

std::string EchoInput(std::string_view text) {
  const bool cut = text.size() > kMaxEchoedInput;
  if (cut) text = text.substr(0, kMaxEchoedInput);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      if (b == '"' || b == '\\') out += '\\';
      out += char(b);
      ++i;
      continue;
    }
    if (b >= 0x80) {
      if (const size_t len = Utf8Length(text.substr(i)); len > 0) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
    }
    out += fmt::format("\\x{:02x}", b);
    ++i;
  }
  if (cut) out += "…";
  return out;
}

base::Error DecodeLineError(int64_t line_number, const base::Error& cause) {
  std::string text = cause.text();
  // The JSON reader's tag names its exception class, which tells a user nothing.
  if (const size_t tag = text.find("[json.exception."); tag != std::string::npos) {
    const size_t close = text.find("] ", tag);
    if (close != std::string::npos) text.erase(tag, close + 2 - tag);
  }
  // It numbers lines inside the one line it was given.
  if (const size_t at = text.find("line 1, column "); at != std::string::npos) text.erase(at, 8);
  // It quotes input whole ("last read: '...'", "number overflow parsing '...'"): cut and escaped.
  if (const size_t open = text.find('\''); open != std::string::npos) {
    const size_t close = text.rfind('\'');
    std::string_view quoted = std::string_view(text).substr(open + 1, close > open ? close - open - 1 : std::string::npos);
    std::string prefix = text.substr(0, open);
    static constexpr std::string_view kLastRead = "last read: ";
    if (prefix.ends_with(kLastRead)) prefix.replace(prefix.size() - kLastRead.size(), kLastRead.size(), "near ");
    text = prefix + "\"" + EchoInput(quoted) + "\"" + (close > open ? text.substr(close + 1, 200) : "");
  }
  // Whatever else the cause holds is bounded and printable too.
  if (text.size() > 400) text = text.substr(0, 400) + "…";
  std::string safe;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) safe += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else safe += c;
  }
  return base::Error(fmt::format("decode observation JSONL: line {}: {}", line_number, safe));
}

std::optional<base::Error> OutOfRangeNumber(std::string_view line) {
  if (!MayHoldHugeNumber(line)) return std::nullopt;
  auto parsed = base::ParseJson(line);
  if (!parsed) return std::nullopt;  // the decoder reports that
  return CheckNumbers(*parsed, "");
}

base::Error SaveLineError(int64_t line_number, std::string_view observation_id, const base::Error& cause) {
  return base::Error::Wrap(fmt::format("save observation {} (line {})", observation_id, line_number), cause);
}

base::Error SaveObservationError(std::string_view observation_id, const base::Error& cause) {
  return base::Error::Wrap(fmt::format("save observation {}", observation_id), cause);
}

}  // namespace ostvald::storage
