// Every alliance board the store keeps, read in one place for those that show or send them
// all (the page's status, the sync): a new board is listed here once.
#pragma once

#include <optional>

#include "base/context.h"
#include "observe/activities.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "observe/league.h"
#include "storage/store.h"

namespace ostvald::storage {

// A board whose read failed is absent; one never stored is present and empty.
struct StoredBoards {
  std::optional<observe::CanyonSnapshot> canyon;
  std::optional<observe::DesertSnapshot> desert;
  std::optional<observe::VsDayMap> vs_days;
  std::optional<observe::MemberListSnapshot> members;
  std::optional<observe::DonationWeekMap> donations;
  std::optional<observe::LeagueSnapshot> league;
  std::optional<observe::TrainsSnapshot> trains;
  std::optional<observe::TrucksSnapshot> trucks;
  std::optional<observe::AlliancePowerBoard> power;
  std::optional<observe::SkysharkBoard> skyshark;
  std::optional<observe::EventsSnapshot> events;
};

// Without `with_week_lists` the donation weeks are left absent: a year of them is a document
// of megabytes, which the status only counts (CountWeekLists) and the page reads a page at a time.
StoredBoards LoadStoredBoards(Store& store, const base::Context& ctx, bool with_week_lists = true);

}  // namespace ostvald::storage
