// Texts the account side shows the user. A service's error text is outside input: it is
// folded to one line, cut to a bounded length, and scrubbed of every secret of the session
// before it can reach the message line, a refusal body or the page.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ostvald::companion {

inline constexpr size_t kMaxMessageChars = 300;

// One line of at most kMaxMessageChars characters (cut on a UTF-8 boundary, "…" marking the
// cut), with control characters turned into blanks and every non-empty secret replaced by
// "[hidden]".
std::string SafeMessage(std::string_view text, std::initializer_list<std::string_view> secrets = {});

}  // namespace ostvald::companion
