/*
 * Decides which addresses are accepted as the service's origin or as links it sends. https needs a
 * host, and plain http also needs an origin that is itself http on loopback. ApiOrigin holds the
 * configured origin to the same rule.
 */
#include "companion/service_origin.h"

#include <cstdlib>

#include "companion/version.h"
#include "syncclient/client.h"

namespace ostvald::companion {
namespace {

// `prefix` must be given in lower case, as only `s` is lowered.
bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool Visible(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

// The host of "scheme://host[:port][/...]" without the port, in lower case ("[::1]" keeps
// its brackets).
std::string HostOf(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return {};
  std::string_view host = rest;
  if (host.starts_with('[')) {
    // Cut at the bracket, since an IPv6 address has colons of its own: "[::1]:8080" gives "[::1]".
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string out(host);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsLoopbackHttpOrigin(std::string_view origin) {
  if (!StartsWithIgnoringCase(origin, "http://") || !Visible(origin)) return false;
  const std::string host = HostOf(origin.substr(7));
  // The whole host must match, so "localhost.example" is not loopback.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool ServiceURLAllowed(std::string_view url, std::string_view origin) {
  if (!Visible(url)) return false;
  if (StartsWithIgnoringCase(url, "https://")) return !HostOf(url.substr(8)).empty();
  return StartsWithIgnoringCase(url, "http://") && IsLoopbackHttpOrigin(origin) && !HostOf(url.substr(7)).empty();
}

base::Result<std::string> ApiOrigin() {
  std::string_view origin = syncclient::DefaultBaseURL();
  const char* env = std::getenv(kApiOriginEnv);
  std::string_view configured = env != nullptr ? TrimSpace(env) : std::string_view();
  if (!configured.empty()) origin = configured;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  if (!ServiceURLAllowed(origin, origin))
    return base::Failf("{} must be an https origin, or http on 127.0.0.1 or localhost, not \"{}\"", kApiOriginEnv,
                       std::string(origin));
  return std::string(origin);
}

}  // namespace ostvald::companion
