// One HTTP exchange as a client over libcurl, shared by the web-service client and the
// companion's own calls (the update check, another companion on this machine): an overall
// time-out bounded by the context's deadline, cancellation by the context, a cap on the
// answer kept in memory, no redirects followed, http and https only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostvald::syncclient {

// Marks every error of Exchange (its text unchanged): the exchange failed on the way, with
// no answer from the other side. Beneath it, a time-out is of kind kDeadlineExceeded and a
// cancelled context of kind kCancelled.
inline constexpr base::ErrorKind kExchangeFailed{"exchange failed"};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with every method but GET
  std::chrono::milliseconds timeout{20000};
  // A call to this machine goes straight there, whatever proxy the environment names.
  bool direct = false;
  size_t max_body = size_t(1) << 20;
  // A PEM file of certificate authorities to trust in place of the system store.
  std::string ca_bundle;
};

struct HttpReply {
  int status = 0;
  std::string body;        // at most max_body bytes
  bool truncated = false;  // the answer was longer than max_body; the rest was not read
};

// Any HTTP status is a reply. An error is a failed, cancelled or timed-out exchange named
// "METHOD url: …"; it never carries a header or a body, which may hold tokens. A time-out
// set by the context's deadline is reported as the deadline passing; every time-out is of
// kind kDeadlineExceeded. Every error is marked kExchangeFailed.
base::Result<HttpReply> Exchange(const base::Context& ctx, const HttpCall& call);

}  // namespace ostvald::syncclient
