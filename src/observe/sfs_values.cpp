/*
 * Looks up a key in an SFS object and converts what it finds, trying the accepted types in a fixed
 * order and ending in an empty string, 0, nullptr or nullopt. Readers given several keys stop at
 * the first usable one. No object at all is handled like a missing key.
 */
#include "observe/sfs_values.h"

#include "base/base64.h"
#include "observe/json_values.h"

namespace ostvald::observe {

using sfs::SfsType;

std::string ScalarString(const sfs::SfsObject* obj, std::string_view key) {
  if (!obj) return {};
  const sfs::SfsValue* v = obj->Get(key);
  if (!v) return {};
  if (auto s = v->AsString()) return std::string(*s);
  if (auto n = v->AsInt()) return std::to_string(*n);
  return {};
}

// A number 0 becomes the text "0" and ends the search, while an empty text lets it go on.
std::string FirstScalar(const sfs::SfsObject* obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    std::string s = ScalarString(obj, key);
    if (!s.empty()) return s;
  }
  return {};
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!t.empty()) return std::string(t);
  return {};
}

std::string StringField(const sfs::SfsObject* obj, std::string_view key) {
  if (!obj) return {};
  auto s = obj->GetString(key);
  return s ? std::string(*s) : std::string();
}

int64_t FirstNumber(const sfs::SfsObject* obj, std::initializer_list<std::string_view> keys) {
  if (!obj) return 0;
  for (auto key : keys) {
    const sfs::SfsValue* v = obj->Get(key);
    if (!v) continue;
    if (auto n = v->AsInt()) return *n;
    // A text that is no integer falls through to the next key.
    if (auto s = v->AsString())
      if (auto n = ParseInt64(*s)) return *n;
  }
  return 0;
}

std::pair<bool, bool> AsBoolField(const sfs::SfsObject* obj, std::string_view key) {
  if (!obj) return {false, false};
  const sfs::SfsValue* v = obj->Get(key);
  if (!v) return {false, false};
  if (auto b = v->AsBool()) return {*b, true};
  if (auto n = v->AsInt()) return {*n == 1, true};
  // Only a value that is neither bool nor integer gets here: the text "1" gives {true, true}, the
  // text "yes" {false, true}.
  return {FirstNumber(obj, key) == 1, true};
}

const sfs::SfsObject* ObjectField(const sfs::SfsObject* obj, std::string_view key) {
  return obj ? obj->GetObject(key) : nullptr;
}

const sfs::SfsArray* ArrayField(const sfs::SfsObject* obj, std::string_view key) {
  return obj ? obj->GetArray(key) : nullptr;
}

bool HasKey(const sfs::SfsObject* obj, std::string_view key) { return obj && obj->Has(key); }

std::optional<base::Bytes> BytesField(const sfs::SfsValue* value) {
  if (!value) return std::nullopt;
  // The type is checked besides the stored form, so bytes held under another SFS type are not
  // returned.
  if (const auto* bytes = value->Get<base::Bytes>(); bytes && value->type() == SfsType::kByteArray) return *bytes;
  if (auto s = value->AsString()) {
    if (auto decoded = base::Base64Decode(*s)) return std::move(*decoded);
    return base::Bytes(s->begin(), s->end());
  }
  return std::nullopt;
}

}  // namespace ostvald::observe
