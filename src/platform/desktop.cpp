#include "platform/desktop.h"

#include <cctype>
#include <string>

namespace ostvald::platform {

bool IsOpenableURL(std::string_view url) {
  std::string_view rest;
  std::string head(url.substr(0, 8));
  for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (head.starts_with("https://")) {
    rest = url.substr(8);
  } else if (head.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

}  // namespace ostvald::platform
