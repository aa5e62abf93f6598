// The page the companion serves at "/": src/web/page.html, built into the program.
#pragma once

#include <string>
#include <string_view>

namespace ostvald::companion {

// The page's bytes as they are in src/web/page.html.
std::string_view EmbeddedPage();
// The page with every "__TOKEN__" replaced by the session token.
std::string PageWithToken(std::string_view token);

}  // namespace ostvald::companion
