/*
 * Reads the alliance boards through their loaders, one after another, and gathers them into one
 * value. A failed read does not stop the ones after it.
 */
#include "storage/stored_boards.h"

#include "storage/activities_store.h"
#include "storage/bookkeeping.h"

namespace ostvald::storage {
namespace {

// The error is dropped here, so callers learn that a board is absent but not why.
template <typename T>
std::optional<T> Present(base::Result<T> read) {
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

StoredBoards LoadStoredBoards(Store& store, const base::Context& ctx, bool with_week_lists) {
  StoredBoards b;
  b.canyon = Present(LoadCanyon(store, ctx));
  b.desert = Present(LoadDesert(store, ctx));
  b.vs_days = Present(LoadVsDays(store, ctx));
  b.members = Present(LoadMemberList(store, ctx));
  // When skipped, this looks the same to the caller as a failed read.
  if (with_week_lists) b.donations = Present(LoadDonationWeeks(store, ctx));
  b.league = Present(LoadBoard<observe::LeagueSnapshot>(store, ctx));
  b.trains = Present(LoadBoard<observe::TrainsSnapshot>(store, ctx));
  b.trucks = Present(LoadBoard<observe::TrucksSnapshot>(store, ctx));
  b.power = Present(LoadBoard<observe::AlliancePowerBoard>(store, ctx));
  b.skyshark = Present(LoadBoard<observe::SkysharkBoard>(store, ctx));
  b.events = Present(LoadEvents(store, ctx));
  return b;
}

}  // namespace ostvald::storage
