// serveCompanion: the companion's start-up, serving and shut-down, in this order: the data
// root, the running instance (open it, replace it or quit), the session token, the
// listening socket on 127.0.0.1, the instance lock, the browser; then serving until Close
// App, a replacing companion, or `interrupted` ends it. The instance lock is cleared on
// every way out once it was written.
#pragma once

#include <iosfwd>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ostvald::companion {

inline constexpr const char* kNoBrowserEnv = "QUORVAN_NO_BROWSER";

// openLocalUrl: with QUORVAN_NO_BROWSER exactly "1" prints "Open <url>" on `out`; otherwise
// hands the URL to the desktop's browser.
base::Status OpenLocalUrl(const std::string& url, std::ostream& out);

// 24 bytes of the operating system's random source as 48 lowercase hex characters.
base::Result<std::string> NewSessionToken();

base::Status ServeCompanion(std::ostream& out, const base::Context& interrupted);

}  // namespace ostvald::companion
