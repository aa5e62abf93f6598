/*
 * Checks one JSONL line before it becomes an observation, and words the errors for lines that are
 * refused or fail to save. ReadCheckedLine runs the stages in order: parse, check the members'
 * types and ranges, look for numbers beyond signed 64 bits, then decode; the first stage to object
 * ends it. The member checks leave numbers too large for int64_t to the later range check, so the
 * two have to run as a pair. Neither knows the line number, which DecodeLineError adds while it
 * cuts and escapes the input quoted in the cause.
 */
#include "storage/import_errors.h"

#include <cmath>
#include <optional>

#include "base/json_read.h"

namespace ostvald::storage {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  // The lead byte gives the length: 0xe2, for one, starts three bytes. Those below 0xc2 are ASCII,
  // continuation bytes or overlong forms, and 0xf5 upwards lies past the last code point, so these
  // give 0. `s` must not be empty.
  size_t len = b < 0xc2 ? 0 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : b < 0xf5 ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
  return len;
}

// Floating-point members the observation record has; every other number is an integer field.
bool FloatField(std::string_view key) { return key == "healthPercent"; }

// Walks the whole value and builds the path as it goes, so a hero's level comes out as
// heroes[0].level. Negative integers need no check: the parser keeps an integer as one only if it
// fits 64 bits and turns a larger one into a float, which the last branch catches.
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
    // The bound lies just inside 2^63, about 9.223e18, so a double that passes converts to int64_t
    // without overflow.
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
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // early and let the digits after it be counted.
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
      // INT64_MAX has 19 digits, so a shorter run fits. A true result only makes the line a
      // candidate; CheckNumbers decides.
      if (++digits >= 19) return true;
      continue;
    }
    // Asking for a digit or point before the letter keeps the e of true and false from passing for
    // an exponent.
    if ((c == 'e' || c == 'E') && i > 0 && ((line[i - 1] >= '0' && line[i - 1] <= '9') || line[i - 1] == '.'))
      return true;
    // A decimal point does not break the run: 1234567890.123456789 counts as 19 digits and costs a
    // needless check, nothing more.
    if (c != '.') digits = 0;
  }
  return false;
}

const char* TypeName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return "a boolean";
    case base::Json::value_t::string: return "a text";
    case base::Json::value_t::array: return "a list";
    case base::Json::value_t::object: return "an object";
    default: return "a number";
  }
}

base::Error FieldError(std::string_view field, const std::string& what) {
  return base::Error(fmt::format("field {}: {}", field, what));
}

// An absent member passes, but one that is present as null does not: it gives "expected a text,
// got null".
std::optional<base::Error> CheckText(const base::Json& obj, std::string_view field) {
  const auto it = obj.find(field);
  if (it == obj.end() || it->is_string()) return std::nullopt;
  return FieldError(field, fmt::format("expected a text, got {}", TypeName(*it)));
}

std::optional<base::Error> CheckBool(const base::Json& obj, std::string_view field) {
  const auto it = obj.find(field);
  if (it == obj.end() || it->is_boolean()) return std::nullopt;
  return FieldError(field, fmt::format("expected true or false, got {}", TypeName(*it)));
}

// A whole number in [low, high] (a float is taken when it is whole, as hand-written files
// have them); `what` names the range in the message.
std::optional<base::Error> CheckWhole(const base::Json& obj, std::string_view field, std::string_view path,
                                      int64_t low = INT64_MIN, int64_t high = INT64_MAX,
                                      std::string_view range = "") {
  // `field` is the key looked up in `obj`, while `path` is the full name for the message, such as
  // heroes[0].level.
  const auto it = obj.find(field);
  if (it == obj.end()) return std::nullopt;
  const base::Json& v = *it;
  if (!v.is_number()) return FieldError(path, fmt::format("expected a whole number, got {}", TypeName(v)));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::trunc(d) != d) return FieldError(path, fmt::format("{} is not a whole number", EchoInput(v.dump())));
    // Has to come before the cast, which is undefined for a double outside int64_t.
    if (d < -9.2e18 || d > 9.2e18) return std::nullopt;  // OutOfRangeNumber names it
    const auto n = int64_t(d);
    if (n < low || n > high) return FieldError(path, fmt::format("{} is {}", EchoInput(v.dump()), range));
    return std::nullopt;
  }
  // Read as int64_t, 18446744073709551615 would wrap to -1, and a power would be reported as
  // negative instead of out of range.
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;  // as above
  const int64_t n = v.get<int64_t>();
  if (n < low || n > high) return FieldError(path, fmt::format("{} is {}", n, range));
  return std::nullopt;
}

}  // namespace

std::optional<base::Error> WrongValue(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;  // the decoder says so
  for (std::string_view field : {"timestamp", "command", "relationship", "ownerUid", "ownerName", "ownerIcon",
                                 "allianceId", "allianceName", "allianceAbbr", "allianceIcon", "uuid", "teamUuid",
                                 "source", "destination", "path", "dominatorRawBase64", "armyInfoRawBase64",
                                 "formationSource", "marchKind", "peakObservationId"})
    if (auto e = CheckText(j, field)) return e;
  // The text check above has to come first, since get_ref throws if the member is not a string. An
  // empty command counts as missing.
  const auto command = j.find("command");
  if (command == j.end() || command->get_ref<const std::string&>().empty())
    return FieldError("command", "missing; every observation names the command that carried it");
  for (std::string_view field : {"allianceConfirmed", "marchTargetPresent", "dominatorPresent", "isTruck",
                                 "confirmedVerified"})
    if (auto e = CheckBool(j, field)) return e;
  for (std::string_view field : {"playerServer", "ownerHqLevel", "ownerIconVer", "marchType", "marchTarget", "status",
                                 "startTime", "endTime", "formationPreset", "droneType", "droneLevel",
                                 "dominatorType", "dominatorLevel"})
    if (auto e = CheckWhole(j, field, field)) return e;
  for (std::string_view field : {"power", "curHp", "maxHp", "confirmedPower"})
    if (auto e = CheckWhole(j, field, field, 0, INT64_MAX, "negative")) return e;
  if (auto e = CheckWhole(j, "squadSlot", "squadSlot", 0, 4, "not a squad slot (0 for none, 1 to 4)")) return e;
  // A fraction is allowed here, so the type is all that is checked.
  if (const auto h = j.find("healthPercent"); h != j.end() && !h->is_number())
    return FieldError("healthPercent", fmt::format("expected a number, got {}", TypeName(*h)));
  const auto heroes = j.find("heroes");
  if (heroes == j.end()) return std::nullopt;
  if (!heroes->is_array()) return FieldError("heroes", fmt::format("expected a list, got {}", TypeName(*heroes)));
  for (size_t i = 0; i < heroes->size(); ++i) {
    const base::Json& hero = (*heroes)[i];
    const std::string at = fmt::format("heroes[{}]", i);
    if (!hero.is_object()) return FieldError(at, fmt::format("expected an object, got {}", TypeName(hero)));
    for (std::string_view field : {"heroId", "level", "tier", "position", "rankLevel", "stars", "starProgress"})
      if (auto e = CheckWhole(hero, field, at + "." + std::string(field))) return e;
    const auto skills = hero.find("skills");
    if (skills == hero.end()) continue;
    if (!skills->is_array()) return FieldError(at + ".skills", fmt::format("expected a list, got {}", TypeName(*skills)));
    for (size_t k = 0; k < skills->size(); ++k) {
      const base::Json& skill = (*skills)[k];
      const std::string skill_at = fmt::format("{}.skills[{}]", at, k);
      if (!skill.is_object()) return FieldError(skill_at, fmt::format("expected an object, got {}", TypeName(skill)));
      for (std::string_view field : {"skillId", "level"})
        if (auto e = CheckWhole(skill, field, skill_at + "." + std::string(field))) return e;
    }
  }
  return std::nullopt;
}

std::string EchoInput(std::string_view text) {
  // The cut counts input bytes, before escaping, so the result may be longer than the limit: 40
  // control bytes become 160 characters, plus the mark if there was more. A character split by the
  // cut fails Utf8Length and has its leftover bytes escaped.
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

// Rewrites the cause's text in steps whose order matters: the tag and the position go first, the
// quoted input is then cut and escaped, and only then is the whole bounded. A cause without these
// patterns passes the first steps unchanged.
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
    // Taking the last quote as the end keeps quotes inside the input part of the excerpt. With a
    // single quote in the text, the rest of it becomes the excerpt and nothing follows.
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
    // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
    // 0x20 and turn UTF-8 text into escapes. Backslashes are left alone, so escapes made by
    // EchoInput are not doubled.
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

// Parses the line once for both checks and the decoder. WrongValue goes first, so a line with both
// a wrong type and an oversized number is reported for the type.
base::Result<observe::Observation> ReadCheckedLine(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto wrong = WrongValue(*parsed)) return std::unexpected(std::move(*wrong));
  // A number no field can hold would be stored as something else.
  if (MayHoldHugeNumber(line))
    if (auto range = CheckNumbers(*parsed, "")) return std::unexpected(std::move(*range));
  return observe::ObservationFromJson(*parsed);
}

base::Error SaveLineError(int64_t line_number, std::string_view observation_id, const base::Error& cause) {
  return base::Error::Wrap(fmt::format("save observation {} (line {})", observation_id, line_number), cause);
}

base::Error SaveObservationError(std::string_view observation_id, const base::Error& cause) {
  return base::Error::Wrap(fmt::format("save observation {}", observation_id), cause);
}

}  // namespace ostvald::storage
