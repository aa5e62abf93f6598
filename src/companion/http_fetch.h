// One HTTP exchange as a client, for the update check and for talking to another companion
// on this machine: the web-service client's exchange, with an answer longer than its cap
// refused whole.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "syncclient/http_exchange.h"

namespace ostvald::companion {

using FetchRequest = syncclient::HttpCall;

struct FetchReply {
  int status = 0;
  std::string body;
};

// Any HTTP status is a reply; an error is a failed or cancelled exchange ("GET <url>: ...").
// An answer longer than max_body is an error.
base::Result<FetchReply> Fetch(const base::Context& ctx, const FetchRequest& request);

}  // namespace ostvald::companion
