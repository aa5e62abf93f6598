// Texts the account side shows the user. A service's error text is outside input: it is
// folded to one line, cut to a bounded length, and scrubbed of every secret of the session
// before it can reach the message line, a refusal body or the page.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostvald::companion {

inline constexpr size_t kMaxMessageChars = 300;

// One line of at most kMaxMessageChars characters (cut on a UTF-8 boundary, "…" marking the
// cut), with control characters turned into blanks and every non-empty secret replaced by
// "[hidden]".
std::string SafeMessage(std::string_view text, std::initializer_list<std::string_view> secrets = {});

// A failed call to the web service in the user's words: a call that got no answer (it took
// too long, could not reach the service, or was cancelled) says so without the HTTP
// library's text, after the contexts it was wrapped in; a refusal of the service ("QUORVAN:
// <its message>") and anything else read as they are.
std::string ServiceProblem(const base::Error& error);

}  // namespace ostvald::companion
