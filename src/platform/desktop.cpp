/*
 * A pure text check with no side effects, which OpenUrl runs before it starts anything.
 */
#include "platform/desktop.h"

#include <cctype>
#include <string>

#include "base/ascii.h"
#include "base/text.h"

namespace ostvald::platform {

bool IsOpenableUrl(std::string_view url) {
  std::string_view rest;
  // substr clamps its count, so shorter or empty text is safe to cut here and just fails both
  // prefixes.
  const std::string head = base::LowerAscii(url.substr(0, 8));
  if (head.starts_with("https://")) {
    rest = url.substr(8);
  } else if (head.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  return base::AllVisibleAscii(url);
}

}  // namespace ostvald::platform
