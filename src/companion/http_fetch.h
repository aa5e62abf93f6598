// One HTTP exchange as a client, for the update check and for talking to another companion
// on this machine: an overall time-out, a cap on the answer's size, no redirects followed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostvald::companion {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with every method but GET
  std::chrono::milliseconds timeout{8000};
  // A request to this machine goes straight there, whatever proxy the environment names.
  bool direct = false;
  size_t max_body = size_t(1) << 20;
};

struct FetchReply {
  int status = 0;
  std::string body;
};

// Any HTTP status is a reply; an error is a failed or cancelled exchange ("GET <url>: ...").
// An answer longer than max_body is an error.
base::Result<FetchReply> Fetch(const base::Context& ctx, const FetchRequest& request);

}  // namespace ostvald::companion
