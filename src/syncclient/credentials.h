// The long-lived refresh token of the device session, kept only in the operating system's
// credential store, never in a file. Each service origin has its own entry, so that a
// session is only ever sent back to the service that issued it, and signing out of one
// service leaves another's session alone. A missing credential is not an error: loading
// gives an empty token and deleting succeeds.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostvald::syncclient {

// The name every entry starts with. An entry of exactly this name was kept by earlier
// versions for whatever origin they used; nothing proves which, so it is never read, sent
// or deleted.
inline constexpr std::string_view kCredentialTarget = "QUORVAN Companion Device Session";
inline constexpr std::string_view kCredentialUserName = "QUORVAN";

// "QUORVAN Companion Device Session (https://api.example)": the entry of one origin, as
// Client::BaseUrl gives it.
std::string CredentialTarget(std::string_view origin);

base::Status SaveRefreshToken(std::string_view origin, std::string_view token);
base::Result<std::string> LoadRefreshToken(std::string_view origin);
base::Status DeleteRefreshToken(std::string_view origin);

}  // namespace ostvald::syncclient
