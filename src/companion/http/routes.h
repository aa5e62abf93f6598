// The route table: which handler answers a path, whether the route needs the session token,
// and whether its handler reads the request body. Paths match exactly, prefix routes match
// every path below them, and every other path goes to the fallback (the page).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "companion/http/http_message.h"
#include "companion/http/request_head.h"

namespace ostvald::companion {

struct Route {
  std::string path;
  bool prefix = false;  // matches every path that starts with `path`
  Access access = Access::kOpen;
  bool reads_body = false;
  Handler handler;
};

class RouteTable {
 public:
  void Add(Route route);
  void SetFallback(Handler handler);

  // The route for a percent-decoded path; the fallback when none matches.
  const Route& Find(std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  Route fallback_;
};

}  // namespace ostvald::companion
