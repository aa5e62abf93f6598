#include "sfs/redact.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "base/base64.h"

namespace ostvald::sfs {

namespace {

constexpr std::array<std::string_view, 39> kSensitiveKeys = {
    "loginKey",      "at",           "rt",          "accessToken",  "airKey",
    "shumeiBoxId",   "shumeiId",     "pw",          "password",     "verifyCode",
    "deviceId",      "oldUid",       "chatToken",   "tk",           "ta",
    "mail",          "email",        "un",          "gameUserName", "IMEI",
    "AndroidID",     "androidDid",   "idfa",        "idfv",         "gaid",
    "afuid",         "firebaseId",   "distinct_id", "gcmRegisterId", "parseRegisterId",
    "googleName",    "googlePlay",   "mt",          "simOp",        "simOpName",
    "phone_model",   "osVersion",    "phone_screen", "phone_native_screen",
};

// Lower-cases a key for matching. Besides ASCII, the Kelvin sign (U+212A) lower-cases to a
// plain "k", so a key spelled with it must still match.
std::string LowerKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 3;
      continue;
    }
    char c = key[i++];
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

const std::unordered_set<std::string>& LoweredSensitiveKeys() {
  static const std::unordered_set<std::string> kKeys = [] {
    std::unordered_set<std::string> s;
    for (std::string_view k : kSensitiveKeys) s.insert(LowerKey(k));
    return s;
  }();
  return kKeys;
}

// Length of the character starting at s[i]: a well-formed UTF-8 sequence, or 1 for a byte
// that starts none (such a byte counts as one character).
size_t RuneLen(std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  const auto c1 = static_cast<uint8_t>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 1;
  for (size_t k = 2; k < n; ++k) {
    if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += RuneLen(s, i)) ++count;
  return count;
}

// Control bytes other than tab and line feed become \xNN so a value cannot move the cursor
// or rewrite a terminal line.
void AppendSanitized(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if ((c <= 0x08) || (c >= 0x0B && c <= 0x1F) || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// The default text of a float: the shortest digits that read back the same, in plain
// notation unless the decimal exponent is below -4 or 6 and above ("1e+06", "0.0001").
template <typename F>
std::string FormatFloat(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, size_t(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int nd = int(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    if (std::abs(exp) < 10) out += '0';
    out += std::to_string(std::abs(exp));
  } else if (exp < 0) {
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else if (nd <= exp + 1) {
    out += digits;
    out.append(size_t(exp + 1 - nd), '0');
  } else {
    out.append(digits, 0, size_t(exp + 1));
    out += '.';
    out.append(digits, size_t(exp + 1));
  }
  return out;
}

void AppendElement(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendElement(std::string& out, uint8_t v) { out += std::to_string(v); }
void AppendElement(std::string& out, int16_t v) { out += std::to_string(v); }
void AppendElement(std::string& out, int32_t v) { out += std::to_string(v); }
void AppendElement(std::string& out, int64_t v) { out += std::to_string(v); }
void AppendElement(std::string& out, float v) { out += FormatFloat(v); }
void AppendElement(std::string& out, double v) { out += FormatFloat(v); }
void AppendElement(std::string& out, const std::string& v) { out += v; }

// The budget of one text form, shared by everything nested in it.
struct FormatBudget {
  int remaining = kMaxFormattedNodes;
  bool truncated = false;

  // Grants up to n units.
  size_t Take(size_t n) {
    size_t granted = std::min(n, size_t(remaining));
    remaining -= int(granted);
    return granted;
  }
  // Appends " " + marker once per text form.
  void MarkAfterValue(std::string& out) {
    if (truncated) return;
    truncated = true;
    out += ' ';
    out += kTruncationMarker;
  }
};

void AppendValue(std::string& out, const SfsValue& value, FormatBudget& budget);

// Entries of an object or items of an array each take one unit first; when none is left
// the marker is written once (after ", " if something came before) and the loop stops.
template <typename Each>
void AppendBudgetedSequence(std::string& out, size_t n, FormatBudget& budget, Each each) {
  for (size_t i = 0; i < n; ++i) {
    if (budget.Take(1) == 0) {
      if (!budget.truncated) {
        budget.truncated = true;
        if (i > 0) out += ", ";
        out += kTruncationMarker;
      }
      return;
    }
    if (i > 0) out += ", ";
    each(i);
  }
}

void AppendObject(std::string& out, const SfsObject& object, FormatBudget& budget) {
  out += '{';
  AppendBudgetedSequence(out, object.size(), budget, [&](size_t i) {
    const std::string& key = object.Keys()[i];
    AppendSanitized(out, key);
    out += '=';
    // Every key that names a credential is redacted here, the substring rules included:
    // a text form goes to logs, and "refreshToken" or "userPassword" must not reach them.
    if (IsSensitiveSfsKey(key)) {
      out += RedactSfsValue(object.ValueAt(i));
    } else {
      AppendValue(out, object.ValueAt(i), budget);
    }
  });
  out += '}';
}

void AppendArray(std::string& out, const SfsArray& array, FormatBudget& budget) {
  out += '[';
  AppendBudgetedSequence(out, array.size(), budget,
                         [&](size_t i) { AppendValue(out, array.Items()[i], budget); });
  out += ']';
}

template <typename T>
void AppendList(std::string& out, const std::vector<T>& list, FormatBudget& budget) {
  size_t granted = budget.Take(list.size());
  std::string text = "[";
  for (size_t i = 0; i < granted; ++i) {
    if (i > 0) text += ' ';
    AppendElement(text, T(list[i]));
  }
  text += ']';
  AppendSanitized(out, text);
  if (granted < list.size()) budget.MarkAfterValue(out);
}

void AppendText(std::string& out, const std::string& text, FormatBudget& budget) {
  size_t granted = budget.Take(text.size());
  if (granted == text.size()) {
    AppendSanitized(out, text);
    return;
  }
  // Never cut inside a multi-byte character.
  size_t cut = granted;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  AppendSanitized(out, std::string_view(text).substr(0, cut));
  budget.MarkAfterValue(out);
}

void AppendValue(std::string& out, const SfsValue& value, FormatBudget& budget) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SfsObject>) {
          AppendObject(out, v, budget);
        } else if constexpr (std::is_same_v<T, SfsArray>) {
          AppendArray(out, v, budget);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, v, budget);
        } else if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_arithmetic_v<T>) {
          AppendElement(out, v);
        } else {
          AppendList(out, v, budget);
        }
      },
      value.payload());
}

// A float32 as the double with the same shortest digits, so 0.1f is stored as 0.1 rather
// than 0.10000000149011612.
double WidenFloat(float f) {
  if (!std::isfinite(f)) return double(f);
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

nlohmann::json SanitizeObject(const SfsObject& object, int depth);

constexpr int kMaxSanitizeDepth = 32;

nlohmann::json SanitizeValue(const SfsValue& value, int depth) {
  if (depth > kMaxSanitizeDepth) return nullptr;
  return std::visit(
      [&](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SfsObject>) {
          return SanitizeObject(v, depth);
        } else if constexpr (std::is_same_v<T, SfsArray>) {
          nlohmann::json list = nlohmann::json::array();
          for (const SfsValue& item : v.Items()) list.push_back(SanitizeValue(item, depth + 1));
          return list;
        } else if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, base::Bytes>) {
          return base::Base64Encode(v);
        } else if constexpr (std::is_same_v<T, float>) {
          return WidenFloat(v);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          nlohmann::json list = nlohmann::json::array();
          for (float f : v) list.push_back(WidenFloat(f));
          return list;
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          nlohmann::json list = nlohmann::json::array();
          for (bool b : v) list.push_back(b);
          return list;
        } else {
          return nlohmann::json(v);
        }
      },
      value.payload());
}

nlohmann::json SanitizeObject(const SfsObject& object, int depth) {
  if (depth > kMaxSanitizeDepth) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  for (size_t i = 0; i < object.size(); ++i) {
    const std::string& key = object.Keys()[i];
    if (IsSensitiveSfsKey(key)) continue;
    out[key] = SanitizeValue(object.ValueAt(i), depth + 1);
  }
  return out;
}

}  // namespace

std::span<const std::string_view> SensitiveSfsKeys() { return kSensitiveKeys; }

bool IsSensitiveSfsKey(std::string_view key) {
  std::string lower = LowerKey(key);
  if (LoweredSensitiveKeys().contains(lower)) return true;
  // A credential is known by what its key looks like, not by a list of the spellings seen so
  // far: passwd, apiKey, authorization, signature, refresh_jwt, otpCode and the like. This
  // takes a few game keys along (a "signupTime" in a sample), which nothing reads back.
  for (std::string_view word : {"pass", "pwd", "secret", "token", "auth", "sign", "key", "ticket", "session", "jwt",
                                "otp", "credential", "cookie"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  // Too short to look for inside other keys: a session id and a PIN.
  return lower == "sid" || lower == "pin";
}

std::string_view FirstNRunesPrefix(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < text.size(); ++count) i += RuneLen(text, i);
  return text.substr(0, i);
}

std::string_view LastNRunesSuffix(std::string_view text, size_t n) {
  size_t total = RuneCount(text);
  if (total <= n) return text;
  size_t i = 0;
  for (size_t skip = total - n; skip > 0; --skip) i += RuneLen(text, i);
  return text.substr(i);
}

std::string Redact(std::string_view text) {
  if (text.empty()) return "";
  if (text.size() <= 8) return "***";
  size_t k = 4;
  if (text.size() <= 1024) {
    size_t chars = RuneCount(text);
    if (chars <= 8) return "***";
    k = chars >= 40 ? 4 : chars / 8;
  }
  std::string out(FirstNRunesPrefix(text, k));
  out += "...";
  out += LastNRunesSuffix(text, k);
  return out;
}

std::string RedactSfsValue(const SfsValue& value) {
  if (std::optional<std::string_view> text = value.AsString()) {
    std::string out;
    AppendSanitized(out, Redact(*text));
    return out;
  }
  if (value.IsPrimitiveList() || value.AsArray() != nullptr) {
    return fmt::format("[REDACTED {} items]", value.Count());
  }
  if (value.AsObject() != nullptr) return fmt::format("[REDACTED {} fields]", value.Count());
  return "[REDACTED]";
}

nlohmann::json SanitizedObject(const SfsObject& object) { return SanitizeObject(object, 0); }
nlohmann::json SanitizedObject(const SfsObject* object) {
  return object ? SanitizeObject(*object, 0) : nlohmann::json(nullptr);
}

std::string SfsObject::String() const {
  std::string out;
  FormatBudget budget;
  AppendObject(out, *this, budget);
  return out;
}

}  // namespace ostvald::sfs
