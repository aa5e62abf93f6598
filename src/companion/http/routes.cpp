/*
 * Keeps routes in the order they were added and searches them in that order, so the first match
 * wins, whether exact or prefix.
 */
#include "companion/http/routes.h"

namespace ostvald::companion {

void RouteTable::Add(Route route) { routes_.push_back(std::move(route)); }

void RouteTable::SetFallback(Handler handler) {
  fallback_ = Route{"", false, Access::kOpen, false, std::move(handler)};
}

// The reference points into the table, so a later Add can invalidate it.
const Route& RouteTable::Find(std::string_view path) const {
  for (const Route& r : routes_) {
    if (r.prefix ? path.starts_with(r.path) : path == r.path) return r;
  }
  return fallback_;
}

}  // namespace ostvald::companion
