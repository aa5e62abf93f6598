// The credential store on the freedesktop Secret Service through libsecret. Items carry the
// attributes "target" and "user", are labelled with the target name and live in the
// default collection (the login keyring), which keeps them encrypted for the user.
#include <cctype>

#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace ostvald::platform {
namespace {

const SecretSchema* Schema() {
  static const SecretSchema kSchema = {
      "org.quorvan.Companion.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// The library's complaint as our error; GError texts name the service, never a secret.
base::Error TakeError(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(std::move(text));
}

}  // namespace

std::string_view CredentialStoreName() { return "Secret Service"; }

base::Status WriteCredential(std::string_view target, std::string_view user_name, std::string_view secret) {
  const std::string target_text(target);
  const std::string user_text(user_name);
  // Bytes as given, not re-encoded: a binary value with a plain content type.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      Schema(), SECRET_COLLECTION_DEFAULT, target_text.c_str(), value, nullptr, &error, "target",
      target_text.c_str(), "user", user_text.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || error != nullptr) return std::unexpected(TakeError(error, "the item was not stored"));
  return base::Ok();
}

base::Result<std::string> ReadCredential(std::string_view target) {
  const std::string target_text(target);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(Schema(), nullptr, &error, "target", target_text.c_str(), nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(TakeError(error, ""));
  }
  if (value == nullptr) return base::Fail("credential not found", base::ErrorKind::kNotFound);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  secret_value_unref(value);
  return secret;
}

base::Status DeleteCredential(std::string_view target) {
  const std::string target_text(target);
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(Schema(), nullptr, &error, "target", target_text.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(TakeError(error, ""));
  if (!removed) return base::Fail("credential not found", base::ErrorKind::kNotFound);
  return base::Ok();
}

}  // namespace ostvald::platform
