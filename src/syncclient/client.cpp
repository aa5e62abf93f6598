#include "syncclient/client.h"
#include "base/text.h"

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

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with the libcurl callbacks of one exchange.
struct Exchange {
  const base::Context* ctx = nullptr;
  std::string body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * count;
  if (x->body.size() + len > kMaxResponseBody) {
    x->body.append(data, kMaxResponseBody - x->body.size());
    x->too_large = true;
    return 0;  // stops the transfer
  }
  x->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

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

namespace {

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool LoopbackHost(std::string host) {
  host = LowerCase(host);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4)
    return a == 127 && b < 256 && c < 256 && d < 256;
  return false;
}

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

base::Status CheckServiceOrigin(std::string_view origin) {
  auto refuse = [&](std::string_view why) {
    return base::Failf(
        "web-service origin \"{}\" (QUORVAN_API_ORIGIN, or the build setting OSTVALD_API_ORIGIN) {}",
        std::string(origin.substr(0, 200)), why);
  };
  InitCurlOnce();
  std::unique_ptr<CURLU, CurlURLDeleter> url(curl_url());
  if (!url) return base::Fail("web-service origin: cannot parse URLs");
  const std::string text(origin);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return refuse("is not a valid URL");
  char* raw_scheme = nullptr;
  char* raw_host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) {
    curl_free(raw_scheme);
    return refuse("has no scheme or host");
  }
  const std::string scheme = LowerCase(raw_scheme), host = raw_host;
  curl_free(raw_scheme);
  curl_free(raw_host);
  if (scheme == "https") return base::Ok();
  if (scheme == "http") {
    if (LoopbackHost(host)) return base::Ok();
    return refuse("is plain http to a host other than this machine: the sign-in tokens would travel in clear text; use https");
  }
  return refuse("must be an https URL");
}

Client Client::New(std::string_view base_url, ClientOptions options) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base::Status allowed = CheckServiceOrigin(base_url);
  return Client(std::string(base_url), std::move(options), std::move(allowed));
}

base::Status Client::Request(const base::Context& ctx, std::string_view method, std::string_view path,
                             std::string_view token, const std::optional<std::string>& input,
                             base::Json* output) const {
  const std::string body = input ? *input : std::string("null");
  const std::string url = base_url_ + std::string(path);
  // Transport errors name the call but never carry a body or a header: those hold tokens.
  const std::string call = fmt::format("{} {}", method, url);
  if (!origin_allowed_) return base::WrapFail(call, origin_allowed_.error());

  if (auto err = ctx.Err()) return base::WrapFail(call, *err);
  auto timeout = options_.timeout;
  bool deadline_bounds_timeout = false;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      if (auto err = ctx.Err()) return base::WrapFail(call, *err);
      left = std::chrono::milliseconds(1);
    }
    if (left < timeout) {
      timeout = left;
      deadline_bounds_timeout = true;
    }
  }

  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Fail(call + ": cannot create an HTTP handle");
  CURL* h = curl.get();

  curl_slist* raw_headers = nullptr;
  raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  raw_headers = curl_slist_append(raw_headers, fmt::format("User-Agent: {}", kUserAgent).c_str());
  raw_headers = curl_slist_append(raw_headers, "Expect:");  // no 100-continue round trip
  if (!token.empty())
    raw_headers = curl_slist_append(raw_headers, fmt::format("Authorization: Bearer {}", token).c_str());
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(raw_headers);

  Exchange x;
  x.ctx = &ctx;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (!options_.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_bundle.c_str());

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.too_large)) {
    if (auto err = ctx.Err()) return base::WrapFail(call, *err);
    // curl's clock can run out a moment before the context's (the time left was rounded
    // down to whole milliseconds): a time-out set by the deadline is the deadline passing.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bounds_timeout)
      return base::WrapFail(call, base::Error("context deadline exceeded", base::ErrorKind::kDeadlineExceeded));
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return base::Fail(fmt::format("{}: {}", call, detail));
  }

  if (status >= 200 && status <= 299) {
    // A cut body could still parse as something else; a too long answer is refused whole.
    if (x.too_large)
      return base::Fail(fmt::format("{}: response body is larger than {} bytes", call, kMaxResponseBody));
    if (output != nullptr && !x.body.empty()) {
      auto parsed = base::ParseJson(x.body);
      if (!parsed) return std::unexpected(parsed.error());
      *output = std::move(*parsed);
    }
    return base::Ok();
  }
  // A refusal keeps its status even when its page is too long; the message is its first MiB.
  return std::unexpected(APIError{static_cast<int>(status), RefusalMessage(x.body)}.ToError());
}

}  // namespace ostvald::syncclient
