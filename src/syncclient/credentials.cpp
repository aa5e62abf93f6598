/*
 * Keeps a refresh token per service origin in the platform's credential store. Saving, loading and
 * deleting find the entry through CredentialTarget, so they must be given the same origin text: a
 * trailing slash would name another entry. Store failures are wrapped with the store's name and
 * the operation.
 */
#include "syncclient/credentials.h"

#include <fmt/format.h>

#include "platform/credential_store.h"

namespace ostvald::syncclient {
namespace {

base::Error StoreError(std::string_view op, base::Error cause) {
  return base::Error::Wrap(fmt::format("{} {}", platform::CredentialStoreName(), op), std::move(cause));
}

}  // namespace

std::string CredentialTarget(std::string_view origin) { return fmt::format("{} ({})", kCredentialTarget, origin); }

base::Status SaveRefreshToken(std::string_view origin, std::string_view token) {
  // Refused because LoadRefreshToken uses an empty token to say that nothing is stored.
  if (token.empty()) return base::Fail("empty refresh token");
  if (origin.empty()) return base::Fail("no service origin to keep the device session for");
  if (auto ok = platform::WriteCredential(CredentialTarget(origin), kCredentialUserName, token); !ok)
    return std::unexpected(StoreError("write", ok.error()));
  return base::Ok();
}

base::Result<std::string> LoadRefreshToken(std::string_view origin) {
  if (origin.empty()) return std::string();
  auto token = platform::ReadCredential(CredentialTarget(origin));
  if (!token) {
    if (token.error().Is(base::ErrorKind::kNotFound)) return std::string();
    return std::unexpected(StoreError("read", token.error()));
  }
  return token;
}

base::Status DeleteRefreshToken(std::string_view origin) {
  // Nothing to delete: SaveRefreshToken refuses an empty origin.
  if (origin.empty()) return base::Ok();
  if (auto ok = platform::DeleteCredential(CredentialTarget(origin)); !ok) {
    if (ok.error().Is(base::ErrorKind::kNotFound)) return base::Ok();
    return std::unexpected(StoreError("delete", ok.error()));
  }
  return base::Ok();
}

}  // namespace ostvald::syncclient
