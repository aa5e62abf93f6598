// The long-lived refresh token of the device session, kept only in the operating system's
// credential store under one target name, never in a file. A missing credential is not an
// error: loading gives an empty token and deleting succeeds.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostvald::syncclient {

inline constexpr std::string_view kCredentialTarget = "QUORVAN Companion Device Session";
inline constexpr std::string_view kCredentialUserName = "QUORVAN";

base::Status SaveRefreshToken(std::string_view token);
base::Result<std::string> LoadRefreshToken();
base::Status DeleteRefreshToken();

}  // namespace ostvald::syncclient
