/*
 * Copies the embedded page in one pass, putting the session token in place of each placeholder.
 */
#include "companion/http/page.h"

namespace ostvald::companion {

std::string PageWithToken(std::string_view token) {
  constexpr std::string_view kPlaceholder = "__TOKEN__";
  const std::string_view page = EmbeddedPage();
  std::string out;
  out.reserve(page.size());
  size_t pos = 0;
  // Only the source page is searched, so inserted token text is not scanned.
  for (size_t hit = page.find(kPlaceholder); hit != std::string_view::npos; hit = page.find(kPlaceholder, pos)) {
    out.append(page.substr(pos, hit - pos));
    out.append(token);
    pos = hit + kPlaceholder.size();
  }
  out.append(page.substr(pos));
  return out;
}

}  // namespace ostvald::companion
