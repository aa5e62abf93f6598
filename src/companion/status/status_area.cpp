#include "companion/status/status_area.h"

#include <memory>
#include <thread>

#include "base/background_priority.h"
#include "base/context.h"
#include "companion/instance/data_root.h"
#include "storage/status_snapshot.h"
#include "storage/status_version.h"

namespace ostvald::companion {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool Older(base::Time at, base::Time now, std::chrono::nanoseconds limit) { return at.IsZero() || now.Sub(at) >= limit; }

// How long the first fill waits for the page's own reads of the store; a capture holding it
// longer leaves the fill to the next poll.
constexpr milliseconds kFirstFillPatience{2000};
// How long the first warm-up of a process waits for the page's first page of squads, which
// the page asks for as soon as it has its first status: decoding a season of stored lines
// meanwhile took the machine from the page and its browser, and the squads came 0.3 s later.
constexpr milliseconds kFirstSquadsGrace{1000};

}  // namespace

StatusArea::StatusArea(Hooks hooks) : hooks_(std::move(hooks)) {}

void StatusArea::Invalidate() {
  std::lock_guard lock(mu_);
  filled_at_ = base::Time{};
  kicked_at_ = base::Time{};
}

void StatusArea::TryWithCards(const std::function<void(storage::FormationCards*)>& read) {
  {
    std::unique_lock cards(cards_mu_, std::try_to_lock);
    read(cards.owns_lock() ? &cards_ : nullptr);
  }
  std::lock_guard lock(squads_mu_);
  squads_read_ = true;
  squads_read_cv_.notify_all();
}

void StatusArea::AwaitFirstSquadsPage(std::stop_token stop, milliseconds limit) {
  std::unique_lock lock(squads_mu_);
  squads_read_cv_.wait_for(lock, stop, limit, [&] { return squads_read_; });
}

base::Result<bool> StatusArea::WarmCards(const std::filesystem::path& store_file) {
  base::Result<bool> out = false;
  // Seconds of decoding on a machine where the officer's browser and game run.
  base::RunBelowNormalPriority([&] { out = WarmCardsInUnits(store_file); });
  return out;
}

base::Result<bool> StatusArea::WarmCardsInUnits(const std::filesystem::path& store_file) {
  storage::CardWarmup warmup;
  for (int busy = 0;;) {
    bool done = false;
    auto unit = storage::TryWithStore(store_file, [&](storage::Store& store) -> base::Status {
      std::lock_guard cards(cards_mu_);
      auto warmed = storage::WarmFormationCards(store, base::Context::Background(), cards_, warmup, milliseconds(150),
                                                [&] { return storage::StoreWanted(store_file); });
      if (!warmed) return std::unexpected(warmed.error());
      done = *warmed;
      return base::Ok();
    });
    if (!unit) return std::unexpected(unit.error());
    if (*unit && done) return true;
    if (!*unit && ++busy > 100) return false;
    // The gap in which the page's own reads (a page of squads, the logs) take the store.
    std::this_thread::sleep_for(milliseconds(20));
  }
}

base::Result<bool> StatusArea::Reload(const syncclient::AuthorizedUser& user, bool light, bool header_only,
                                      milliseconds patience) {
  auto dir = AccountDataDirectory(hooks_.data_dir, user);
  if (!dir) return std::unexpected(dir.error());
  const std::string file = (*dir / "observer.db").string();
  bool counted = false;
  {
    std::lock_guard lock(mu_);
    counted = cache_.snapshot_counted;
  }
  // The first counted read of a process decodes a season of stored lines: seconds that must
  // not keep the store from the page, so they are decoded first, in short units of work.
  if (!header_only && !counted) {
    auto warmed = WarmCards(*dir / "observer.db");
    if (!warmed) return std::unexpected(warmed.error());
    if (!*warmed) return false;
  }
  return storage::TryWithStoreWithin(*dir / "observer.db", [&](storage::Store& store) -> base::Status {
    const auto ctx = base::Context::Background();
    if (!light && hooks_.before_full_reload) hooks_.before_full_reload(store);
    // Nothing the status shows has changed since the parts were read: they stay, fresh.
    // Read before the parts: a change made meanwhile is read again next time.
    auto version = storage::ReadStatusVersions(store.db());
    std::shared_ptr<const RenderedBoards> unchanged_boards;
    {
      std::lock_guard lock(mu_);
      const bool same_store = version && cache_.store_file == file;
      const bool boards_fresh = same_store && cache_.boards && cache_.boards_version == version->boards;
      if (same_store && cache_.snapshot_counted && cache_.snapshot_version == version->formations &&
          (light || boards_fresh)) {
        filled_at_ = base::Now();
        return base::Ok();
      }
      if (boards_fresh) unchanged_boards = cache_.boards;
    }
    if (light) {
      StatusCache previous;
      {
        std::lock_guard lock(mu_);
        previous = cache_;
      }
      std::lock_guard cards(cards_mu_);
      auto cache = LoadLightStatus(store, ctx, previous, cards_);
      if (!cache) return std::unexpected(cache.error());
      if (cache->store_file != file) cache->boards_version = -1;
      cache->store_file = file;
      cache->snapshot_version = version ? version->formations : -1;
      // Boards a full reload brought in meanwhile stay; the fields are composed again for
      // them in that rare case only, so the lock is not held while writing megabytes.
      ComposeAccountData(*cache);
      std::lock_guard lock(mu_);
      if (cache->boards != cache_.boards) {
        cache->boards = cache_.boards;
        cache->boards_version = cache_.boards_version;
        ComposeAccountData(*cache);
      }
      cache_ = std::move(*cache);
      filled_at_ = base::Now();
      return base::Ok();
    }
    StatusCache cache;
    {
      std::lock_guard cards(cards_mu_);
      cache = LoadFullStatus(store, ctx, cards_, unchanged_boards, header_only);
    }
    cache.store_file = file;
    cache.snapshot_version = version ? version->formations : -1;
    cache.boards_version = version ? version->boards : -1;
    ComposeAccountData(cache);
    std::lock_guard lock(mu_);
    cache_ = std::move(cache);
    filled_at_ = base::Now();
    return base::Ok();
  }, patience);
}

void StatusArea::Kick(const syncclient::AuthorizedUser& user, bool capture_active) {
  {
    std::lock_guard lock(mu_);
    const auto gap = capture_active ? milliseconds(1500) : milliseconds(5000);
    if (!Older(kicked_at_, base::Now(), gap)) return;
  }
  auto refresh = std::make_shared<std::unique_lock<std::mutex>>(refresh_, std::try_to_lock);
  if (!refresh->owns_lock()) return;
  {
    std::lock_guard lock(mu_);
    kicked_at_ = base::Now();
  }
  hooks_.run_in_background([this, user, capture_active, refresh](std::stop_token stop) {
    bool counted = false;
    {
      std::lock_guard lock(mu_);
      counted = cache_.snapshot_counted;
    }
    if (!counted) AwaitFirstSquadsPage(stop, kFirstSquadsGrace);
    auto reloaded = Reload(user, capture_active);
    if (!reloaded) {
      if (AccountDataDirectory(hooks_.data_dir, user) && hooks_.report)
        hooks_.report("Dashboard refresh failed: " + reloaded.error().text());
    } else if (!*reloaded) {
      std::lock_guard lock(mu_);
      kicked_at_ = base::Time{};
    }
  });
}

void StatusArea::RefreshForPoll(const syncclient::AuthorizedUser& user, bool capture_active, bool light,
                                base::Time now) {
  std::optional<std::chrono::nanoseconds> age;
  {
    std::lock_guard lock(mu_);
    if (!filled_at_.IsZero()) age = now.Sub(filled_at_);
  }
  // A light poll refreshes nothing, but the page's first poll is a light one: an empty cache
  // is filled for it, so that the page has the store's figures from its first answer.
  if (light && age) return;
  if (!age) {
    // The first fill of a process reads the snapshot's header and the boards at once; the
    // figures over every formation follow from the background refresh. The page asks for its
    // first page of squads together with this poll: that read is waited for, as an answer
    // without the parts would show an empty store until the background refresh ends.
    (void)Reload(user, /*light=*/false, /*header_only=*/true, kFirstFillPatience);
    Kick(user, capture_active);
  } else if (*age < (capture_active ? seconds(1) : seconds(5))) {
    if (capture_active) Kick(user, capture_active);
  } else {
    Kick(user, capture_active);
    if (capture_active) (void)Reload(user, true);
  }
}

void StatusArea::FillAccountParts(StatusView& v, bool guide_complete, std::string_view have_version) const {
  StatusCache cache;
  {
    std::lock_guard lock(mu_);
    cache = cache_;
  }
  const bool snapshot_usable = !(v.light || !guide_complete) || (cache.snapshot && cache.snapshot->has_observations);
  if (cache.snapshot && snapshot_usable) v.snapshot = cache.snapshot;
  if (cache.boards) v.boards = cache.boards;
  v.boards_version = cache.boards_version;
  if (cache.snapshot && snapshot_usable) v.formations_version = cache.snapshot_version;
  // The composed fields hold exactly these parts unless the snapshot was left out.
  if (cache.snapshot && snapshot_usable && cache.boards && cache.account_data) {
    v.account_data = cache.account_data;
    v.account_data_version = cache.account_data_version;
    // A light poll names the version the page already holds; the same one is not sent again.
    v.account_data_unchanged = v.light && have_version == std::to_string(cache.account_data_version);
  }
  v.virus = std::move(cache.virus);
  v.initiator_virus = std::move(cache.initiator_virus);
}

}  // namespace ostvald::companion
