// The status area: the status cache of the signed-in alliance and when it was last filled.
// A status poll waits for the store only to fill an empty cache, and only briefly (for the
// page's own reads, not for a capture), and the reloads are left to one background refresh
// at a time. The area owns its state and its lock; it reaches the rest of the companion only
// through the hooks it is built with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "companion/status/status_cache.h"
#include "companion/status/status_document.h"
#include "storage/store.h"
#include "syncclient/client.h"

namespace ostvald::companion {

class StatusArea {
 public:
  struct Hooks {
    std::filesystem::path data_dir;
    // Runs a task on a background thread the companion joins at exit.
    std::function<void(std::function<void(std::stop_token)>)> run_in_background;
    // Starts a new capture season if one is pending; run before every full reload.
    std::function<void(storage::Store&)> before_full_reload;
    // Tells the user a background refresh failed.
    std::function<void(std::string)> report;
  };

  explicit StatusArea(Hooks hooks);
  StatusArea(const StatusArea&) = delete;
  StatusArea& operator=(const StatusArea&) = delete;

  // Forgets when the cache was filled and last refreshed: the next poll reloads, whole.
  void Invalidate();
  // Starts one background reload (light while a capture runs) unless one ran within the
  // last 1.5 s (capturing) or 5 s, or one is running.
  void Kick(const syncclient::AuthorizedUser& user, bool capture_active);
  // The refresh decision of a full poll by the signed-in page: an empty cache is filled in
  // the request once the store is free (waiting up to two seconds); an old one is refreshed
  // in the background (and, while capturing, light in the request, so the page sees new
  // records at once).
  // A light poll only fills an empty cache.
  void RefreshForPoll(const syncclient::AuthorizedUser& user, bool capture_active, bool light, base::Time now);
  // Puts the cached parts into the document: the snapshot only where the poll may show it
  // (a full poll after the guide, or one that holds observations), the composed fields only
  // with all their parts, and not again when the page already holds `have_version`.
  void FillAccountParts(StatusView& v, bool guide_complete, std::string_view have_version) const;
  // Runs `read` with the formation cards the refresh keeps, or with null while a refresh is
  // using them: a page of squads reuses the cards and leaves its own for the next reload.
  void TryWithCards(const std::function<void(storage::FormationCards*)>& read);

 private:
  // Runs the full or light reload on the user's store, waiting at most `patience` for its
  // lock; false when the store stayed busy. With `header_only` the snapshot is its header alone.
  base::Result<bool> Reload(const syncclient::AuthorizedUser& user, bool light, bool header_only = false,
                            std::chrono::milliseconds patience = std::chrono::milliseconds(0));
  // Decodes the stored lines of the formations the cards lack, in short units of work on the
  // store, below normal priority; false when the store stayed busy.
  base::Result<bool> WarmCards(const std::filesystem::path& store_file);
  base::Result<bool> WarmCardsInUnits(const std::filesystem::path& store_file);
  // Waits until the page read its first page of squads, `limit` passed or `stop` is asked.
  void AwaitFirstSquadsPage(std::stop_token stop, std::chrono::milliseconds limit);

  const Hooks hooks_;
  mutable std::mutex mu_;
  StatusCache cache_;
  base::Time filled_at_;  // zero: never filled, or invalidated
  base::Time kicked_at_;  // zero: none, or retry at once
  std::mutex refresh_;    // held by the one background refresh; only try-locked
  // The formation cards of the last snapshot read, so a reload renders only new ones.
  std::mutex cards_mu_;
  storage::FormationCards cards_;
  // Set once a page of squads was read (TryWithCards), which the first warm-up waits for.
  std::mutex squads_mu_;
  std::condition_variable_any squads_read_cv_;
  bool squads_read_ = false;
};

}  // namespace ostvald::companion
