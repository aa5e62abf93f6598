#include "companion/http_fetch.h"

#include <fmt/format.h>

namespace ostvald::companion {

base::Result<FetchReply> Fetch(const base::Context& ctx, const FetchRequest& request) {
  auto reply = syncclient::Exchange(ctx, request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->truncated)
    return base::Failf("{} {}: answer is larger than {} bytes", request.method, request.url, request.max_body);
  return FetchReply{reply->status, std::move(reply->body)};
}

}  // namespace ostvald::companion
