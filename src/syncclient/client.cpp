/*
 * Sends requests to the web service and sorts each answer into success, refusal or failure.
 * Client::New trims and checks the origin once and stores the verdict; Request consults it first,
 * then builds the headers and hands the call to Exchange. A 2xx body is parsed for the caller,
 * while another status becomes an ApiError packed into a base::Error, which AsApiError unpacks.
 * The origin check reads URLs with libcurl's parser, the same library that later makes the
 * transfer.
 */
#include "syncclient/client.h"

#include "base/text.h"
#include "syncclient/http_exchange.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace ostvald::syncclient {
namespace {

using base::Error;
using base::ErrorKind;

// The service's refusal text: {"error": text}, else the whole body trimmed.
std::string RefusalMessage(std::string_view body) {
  // A body such as {"reason":"rank"} parses but has no error text, so it comes back whole, like a
  // plain-text page.
  auto parsed = base::ParseJson(body);
  if (parsed) {
    std::string text = base::JsonString(*parsed, "error");
    if (!text.empty()) return text;
  }
  return std::string(base::TrimSpace(body));
}

}  // namespace

std::string_view DefaultBaseUrl() { return OSTVALD_API_ORIGIN; }

Error ApiError::ToError() const { return Error(Text(), kServiceRefused, status); }

// Undoes ToError: the code becomes the status again and the prefix added by Text() is cut, so code
// 404 with "QUORVAN: no such device" gives back 404 and "no such device". kPrefix has to stay
// equal to the prefix in Text().
std::optional<ApiError> AsApiError(const Error& error) {
  const Error* refused = error.Find(kServiceRefused);
  if (refused == nullptr) return std::nullopt;
  constexpr std::string_view kPrefix = "QUORVAN: ";
  std::string_view text = refused->text();
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return ApiError{refused->code(), std::string(text)};
}

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One URL part, or nothing when the URL has none.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::string out = raw != nullptr ? raw : "";
  curl_free(raw);
  return out;
}

}  // namespace

bool IsLoopbackHost(std::string_view host_text) {
  std::string host = base::LowerAscii(host_text);
  // libcurl hands back an IPv6 host in its brackets, as in [::1].
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4)
    return a == 127 && b < 256 && c < 256 && d < 256;
  return false;
}

std::optional<UrlHost> ParseUrlHost(std::string_view text) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  // With flags of 0 libcurl guesses no scheme, so "service.example" alone is refused.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  auto host = UrlPart(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return UrlHost{base::LowerAscii(*scheme), std::move(*host), UrlPart(url.get(), CURLUPART_USER).has_value()};
}

base::Status CheckServiceOrigin(std::string_view origin) {
  auto refuse = [&](std::string_view why) {
    return base::Failf(
        "web-service origin \"{}\" (QUORVAN_API_ORIGIN, or the build setting OSTVALD_API_ORIGIN) {}",
        std::string(origin.substr(0, 200)), why);
  };
  const std::optional<UrlHost> url = ParseUrlHost(origin);
  if (!url) return refuse("is not a valid URL with a scheme and a host");
  if (url->scheme == "https") return base::Ok();
  if (url->scheme == "http") {
    if (IsLoopbackHost(url->host)) return base::Ok();
    return refuse("is plain http to a host other than this machine: the sign-in tokens would travel in clear text; use https");
  }
  return refuse("must be an https URL");
}

Client Client::New(std::string_view base_url, ClientOptions options) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // Checked after the slashes are gone, so the verdict is about the very text that becomes
  // base_url_.
  base::Status allowed = CheckServiceOrigin(base_url);
  return Client(std::string(base_url), std::move(options), std::move(allowed));
}

base::Status Client::Request(const base::Context& ctx, std::string_view method, std::string_view path,
                             std::string_view token, const std::optional<std::string>& input,
                             base::Json* output) const {
  const std::string body = input ? *input : std::string("null");
  // base_url_ ends without a slash, so path has to bring its leading one.
  const std::string url = base_url_ + std::string(path);
  // Transport errors name the call but never carry a body or a header: those hold tokens.
  const std::string call = fmt::format("{} {}", method, url);
  if (!origin_allowed_) return base::WrapFail(call, origin_allowed_.error());

  HttpCall request;
  request.method = std::string(method);
  request.url = url;
  request.body = body;
  request.headers = {"Content-Type: application/json", fmt::format("User-Agent: {}", kUserAgent)};
  if (!token.empty()) request.headers.push_back(fmt::format("Authorization: Bearer {}", token));
  request.timeout = options_.timeout;
  request.max_body = kMaxResponseBody;
  request.ca_bundle = options_.ca_bundle;
  auto reply = Exchange(ctx, request);
  if (!reply) return std::unexpected(reply.error());
  const int status = reply->status;

  // Exchange does not turn on redirect following, so a 302 arrives here unchanged and ends as a
  // refusal; the bearer token is not carried on to another address.
  if (status >= 200 && status <= 299) {
    // A cut body could still parse as something else; a too long answer is refused whole.
    if (reply->truncated)
      return base::Fail(fmt::format("{}: response body is larger than {} bytes", call, kMaxResponseBody));
    // An empty body leaves *output as the caller made it, and so does a body that fails to parse,
    // since the assignment comes last.
    if (output != nullptr && !reply->body.empty()) {
      auto parsed = base::ParseJson(reply->body);
      if (!parsed) return std::unexpected(parsed.error());
      *output = std::move(*parsed);
    }
    return base::Ok();
  }
  // A refusal keeps its status even when its page is too long; the message is its first MiB.
  return std::unexpected(ApiError{status, RefusalMessage(reply->body)}.ToError());
}

}  // namespace ostvald::syncclient
