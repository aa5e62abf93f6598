/*
 * Recognises two shapes of decoded message by their typed envelope keys and pulls out the parts a
 * caller needs. Both recognisers test the envelope before the content and give nullopt at the
 * first mismatch. The login path normalizes its server text before deciding whether a fallback is
 * needed.
 */
#include "observe/login.h"

#include "observe/json_values.h"
#include "observe/sfs_values.h"

namespace ostvald::observe {
namespace {

// The type must match as well as the number: a SHORT 1 under "c" does not pass for the BYTE 1.
bool HasTyped(const sfs::SfsObject& obj, std::string_view key, sfs::SfsType type, int64_t value) {
  const sfs::SfsValue* v = obj.Get(key);
  return v && v->type() == type && v->AsInt() == value;
}

}  // namespace

std::optional<ExtensionMessage> Extension(const sfs::SfsObject& obj) {
  if (!HasTyped(obj, "c", sfs::SfsType::kByte, 1)) return std::nullopt;
  const sfs::SfsObject* p = obj.GetObject("p");
  if (!p) return std::nullopt;
  auto command = p->GetString("c");
  const sfs::SfsObject* params = p->GetObject("p");
  if (!command || command->empty() || !params) return std::nullopt;
  return ExtensionMessage{std::string(*command), params};
}

std::optional<Identity> LoginIdentity(const sfs::SfsObject& obj) {
  if (!HasTyped(obj, "c", sfs::SfsType::kByte, 0) || !HasTyped(obj, "a", sfs::SfsType::kShort, 1))
    return std::nullopt;
  const sfs::SfsObject* content = obj.GetObject("p");
  if (!content) return std::nullopt;
  Identity id;
  id.uid = FirstScalar(content, {"un", "gameUid"});
  id.server = NormalizeLoginServer(FirstScalar(content, {"zn", "serverId"}));
  // The nested object fills only what the outer one left empty, field by field, so an outer uid
  // can be paired with a nested server.
  if (const sfs::SfsObject* login = content->GetObject("p")) {
    if (id.uid.empty()) id.uid = ScalarString(login, "gameUid");
    if (id.server.empty()) id.server = NormalizeLoginServer(ScalarString(login, "serverId"));
  }
  // A uid without a server still counts as an identity, but not the reverse.
  if (id.uid.empty()) return std::nullopt;
  return id;
}

std::string NormalizeLoginServer(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  std::string digits;
  // Digits are gathered from anywhere in the text: "S12-34" gives "1234", while "S12" has only two
  // and stays "S12".
  for (char c : trimmed)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() >= 3 && digits.size() <= 5) return digits;
  return std::string(trimmed);
}

}  // namespace ostvald::observe
