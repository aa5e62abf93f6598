#include "syncclient/credentials.h"

#include <fmt/format.h>

#include "platform/credential_store.h"

namespace ostvald::syncclient {
namespace {

base::Error StoreError(std::string_view op, base::Error cause) {
  return base::Error::Wrap(fmt::format("{} {}", platform::CredentialStoreName(), op), std::move(cause));
}

}  // namespace

base::Status SaveRefreshToken(std::string_view token) {
  if (token.empty()) return base::Fail("empty refresh token");
  if (auto ok = platform::WriteCredential(kCredentialTarget, kCredentialUserName, token); !ok)
    return std::unexpected(StoreError("write", ok.error()));
  return base::Ok();
}

base::Result<std::string> LoadRefreshToken() {
  auto token = platform::ReadCredential(kCredentialTarget);
  if (!token) {
    if (token.error().Is(base::ErrorKind::kNotFound)) return std::string();
    return std::unexpected(StoreError("read", token.error()));
  }
  return token;
}

base::Status DeleteRefreshToken() {
  if (auto ok = platform::DeleteCredential(kCredentialTarget); !ok) {
    if (ok.error().Is(base::ErrorKind::kNotFound)) return base::Ok();
    return std::unexpected(StoreError("delete", ok.error()));
  }
  return base::Ok();
}

}  // namespace ostvald::syncclient
