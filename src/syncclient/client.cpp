#include "syncclient/client.h"

#include "base/text.h"
#include "syncclient/http_exchange.h"

#include <fmt/format.h>

namespace ostvald::syncclient {
namespace {

using base::Error;
using base::ErrorKind;

// The service's refusal text: {"error": text}, else the whole body trimmed.
std::string RefusalMessage(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (parsed) {
    std::string text = base::JsonString(*parsed, "error");
    if (!text.empty()) return text;
  }
  return std::string(base::TrimSpace(body));
}

}  // namespace

std::string_view DefaultBaseURL() { return OSTVALD_API_ORIGIN; }

Error APIError::ToError() const { return Error(Text(), kServiceRefused, status); }

std::optional<APIError> AsAPIError(const Error& error) {
  const Error* refused = error.Find(kServiceRefused);
  if (refused == nullptr) return std::nullopt;
  constexpr std::string_view kPrefix = "QUORVAN: ";
  std::string_view text = refused->text();
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return APIError{refused->code(), std::string(text)};
}

Client Client::New(std::string_view base_url, ClientOptions options) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return Client(std::string(base_url), std::move(options));
}

base::Status Client::Request(const base::Context& ctx, std::string_view method, std::string_view path,
                             std::string_view token, const std::optional<std::string>& input,
                             base::Json* output) const {
  const std::string body = input ? *input : std::string("null");
  const std::string url = base_url_ + std::string(path);
  // Transport errors name the call but never carry a body or a header: those hold tokens.
  const std::string call = fmt::format("{} {}", method, url);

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

  if (status >= 200 && status <= 299) {
    // A cut body could still parse as something else; a too long answer is refused whole.
    if (reply->truncated)
      return base::Fail(fmt::format("{}: response body is larger than {} bytes", call, kMaxResponseBody));
    if (output != nullptr && !reply->body.empty()) {
      auto parsed = base::ParseJson(reply->body);
      if (!parsed) return std::unexpected(parsed.error());
      *output = std::move(*parsed);
    }
    return base::Ok();
  }
  // A refusal keeps its status even when its page is too long; the message is its first MiB.
  return std::unexpected(APIError{status, RefusalMessage(reply->body)}.ToError());
}

}  // namespace ostvald::syncclient
