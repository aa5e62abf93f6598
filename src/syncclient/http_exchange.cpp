/*
 * Runs one HTTP call through libcurl, bounded by a time-out, a body limit and the caller's
 * context. Exchange wraps Perform, which makes a new handle for each call, lets OnBody collect the
 * answer and OnProgress watch for cancellation, both through one Transfer. An HTTP answer of
 * whatever status is a success here; errors mean that no usable answer arrived.
 */
#include "syncclient/http_exchange.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace ostvald::syncclient {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with the libcurl callbacks of one exchange.
struct Transfer {
  const base::Context* ctx = nullptr;
  size_t max_body = 0;
  std::string body;
  bool truncated = false;
};

// Keeps what fits and stops on overflow: with a limit of 10 and 8 bytes held, a chunk of 5 adds 2,
// sets truncated and returns 0. libcurl reports that as CURLE_WRITE_ERROR, which Perform accepts
// when truncated is set.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->body.size() + len > t->max_body) {
    t->body.append(data, t->max_body - t->body.size());
    t->truncated = true;
    return 0;  // stops the transfer
  }
  t->body.append(data, len);
  return len;
}

// A nonzero return makes libcurl abort the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

namespace {

base::Result<HttpReply> Perform(const base::Context& ctx, const HttpCall& call);

}  // namespace

base::Result<HttpReply> Exchange(const base::Context& ctx, const HttpCall& call) {
  auto reply = Perform(ctx, call);
  // Adds the kExchangeFailed mark while the inner kind, such as a passed deadline, can still be
  // found.
  if (!reply) return std::unexpected(base::Error::Mark(kExchangeFailed, std::move(reply.error())));
  return reply;
}

namespace {

base::Result<HttpReply> Perform(const base::Context& ctx, const HttpCall& call) {
  const std::string name = fmt::format("{} {}", call.method, call.url);
  if (auto err = ctx.Err()) return base::WrapFail(name, *err);
  auto timeout = call.timeout;
  bool deadline_bounds_timeout = false;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      if (auto err = ctx.Err()) return base::WrapFail(name, *err);
      // With 0.4 ms left the cast gives 0, which libcurl takes as no time-out at all, so 1 ms is
      // used.
      left = std::chrono::milliseconds(1);
    }
    // The shorter limit wins: 300 ms left against 20000 gives 300 and sets the flag; 30000 left
    // changes nothing.
    if (left < timeout) {
      timeout = left;
      deadline_bounds_timeout = true;
    }
  }

  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Fail(name + ": cannot create an HTTP handle");
  CURL* h = curl.get();

  curl_slist* raw_headers = nullptr;
  for (const std::string& header : call.headers) raw_headers = curl_slist_append(raw_headers, header.c_str());
  raw_headers = curl_slist_append(raw_headers, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(raw_headers);

  Transfer t;
  t.ctx = &ctx;
  t.max_body = call.max_body;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (call.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    // libcurl does not copy the body, so call.body has to live until the transfer ends. This
    // option makes the request a POST, and CURLOPT_CUSTOMREQUEST replaces the method word.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  if (call.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!call.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, call.ca_bundle.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for time-outs, which matters when several threads run
  // exchanges.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Without this libcurl never calls OnProgress and cancelling would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    // Asked first, so that an abort from OnProgress is reported as the context's own error.
    if (auto err = ctx.Err()) return base::WrapFail(name, *err);
    // curl's clock can run out a moment before the context's (the time left was rounded
    // down to whole milliseconds): a time-out set by the deadline is the deadline passing.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bounds_timeout)
      return base::WrapFail(name, base::Error("context deadline exceeded", base::ErrorKind::kDeadlineExceeded));
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return base::Fail(fmt::format("{}: {}", name, detail),
                      rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kDeadlineExceeded : base::ErrorKind::kNone);
  }
  // libcurl writes a long through this pointer, so the variable cannot be an int.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{int(status), std::move(t.body), t.truncated};
}

}  // namespace
}  // namespace ostvald::syncclient
