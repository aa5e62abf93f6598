// The web service's origin and the addresses it may send the user to. Everything the
// companion fetches from or opens for the service is https, except addresses on this machine
// sent by a plain-http service on it (the stand-in service of the tests and the demo).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostvald::companion {

inline constexpr const char* kApiOriginEnv = "QUORVAN_API_ORIGIN";

// QUORVAN_API_ORIGIN with surrounding white space and trailing "/" removed when it is set,
// else the build's default origin. An origin that is neither https nor http on this machine
// (localhost, 127.0.0.0/8, ::1) is refused. URLs are read as the sync client reads them.
base::Result<std::string> ApiOrigin();

// Whether `origin` (scheme and host, with or without a trailing "/") is a plain-http origin
// on this machine.
bool IsLoopbackHttpOrigin(std::string_view origin);

// Whether a URL that came from the service may be opened: https always; plain http only when
// its host is this machine (localhost, 127.0.0.0/8, ::1) and the service itself is a
// loopback http origin.
bool ServiceUrlAllowed(std::string_view url, std::string_view origin);

}  // namespace ostvald::companion
