#include "companion/service/service_origin.h"

#include <cstdlib>
#include <optional>

#include "base/ascii.h"
#include "companion/service/version.h"
#include "syncclient/client.h"

namespace ostvald::companion {
namespace {


// The URL's scheme and host when it is a plain absolute URL: no user information before the
// host (which would make "http://localhost@elsewhere" read as a local address to a reader).
std::optional<syncclient::UrlHost> PlainUrl(std::string_view url) {
  // URLs with spaces or control bytes are never passed on, whatever libcurl would make of them.
  if (!base::AllVisibleAscii(url)) return std::nullopt;
  auto parsed = syncclient::ParseUrlHost(url);
  if (!parsed || parsed->has_user || parsed->host.empty()) return std::nullopt;
  return parsed;
}

}  // namespace

bool IsLoopbackHttpOrigin(std::string_view origin) {
  const auto url = PlainUrl(origin);
  return url && url->scheme == "http" && syncclient::IsLoopbackHost(url->host);
}

bool ServiceUrlAllowed(std::string_view url_text, std::string_view origin) {
  const auto url = PlainUrl(url_text);
  if (!url) return false;
  // Plain http only to this machine, and only from a service on it: an address elsewhere
  // would be read, and could be changed, by anyone on the way.
  return url->scheme == "https" ||
         (url->scheme == "http" && syncclient::IsLoopbackHost(url->host) && IsLoopbackHttpOrigin(origin));
}

base::Result<std::string> ApiOrigin() {
  std::string_view origin = syncclient::DefaultBaseUrl();
  const char* env = std::getenv(kApiOriginEnv);
  std::string_view configured = env != nullptr ? TrimSpace(env) : std::string_view();
  if (!configured.empty()) origin = configured;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  if (!ServiceUrlAllowed(origin, origin))
    return base::Failf("{} must be an https origin, or http on 127.0.0.1 or localhost, not \"{}\"", kApiOriginEnv,
                       std::string(origin));
  return std::string(origin);
}

}  // namespace ostvald::companion
