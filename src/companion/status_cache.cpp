/*
 * Reads what the dashboard shows out of the store and renders it to JSON text once, so that polls
 * can reuse the text. Snapshot and boards sit behind shared pointers to const, so copying a
 * StatusCache does not copy them. LoadFullStatus builds a cache from nothing, while
 * LoadLightStatus renews the snapshot and virus parts of an earlier one. Neither composes the
 * joined account text: ComposeAccountData has to run after the last change to any part, because
 * that text is a copy of the parts.
 */
#include "companion/status_cache.h"

#include <atomic>

#include "base/json_writer.h"
#include "observe/activities.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "observe/league.h"
#include "storage/activities_store.h"
#include "storage/bookkeeping.h"
#include "storage/snapshot.h"

namespace ostvald::companion {
namespace {

// A load that fails leaves its part empty: the page shows what could be read.
template <typename T>
T OrEmpty(base::Result<T> r) {
  return r ? std::move(*r) : T{};
}

// The store already delivers this form as JSON, so the text is moved, not written again.
std::shared_ptr<const RenderedSnapshot> Render(storage::StatusSnapshot snap) {
  auto out = std::make_shared<RenderedSnapshot>();
  out->json = std::move(snap.json);
  out->has_observations = snap.has_observations;
  return out;
}

std::shared_ptr<const RenderedSnapshot> Render(const storage::Snapshot& snap) {
  auto out = std::make_shared<RenderedSnapshot>();
  base::JsonWriter w;
  storage::WriteJSON(w, snap);
  out->json = w.Take();
  // Either sign of data is enough: a snapshot with a count but no loaded rows still counts as
  // having observations.
  out->has_observations = snap.observation_count > 0 || !snap.observations.empty();
  return out;
}

// Holds the loaded boards only between reading and rendering. A new board needs a line in Render
// and in LoadFullStatus, and one in Count if the page shows its size.
struct Boards {
  observe::CanyonSnapshot canyon;
  observe::DesertSnapshot desert;
  observe::VSDayMap vs_days;
  observe::VSWeekMap vs_weeks;
  observe::MemberListSnapshot members;
  observe::DonationWeekMap donations;
  observe::LeagueSnapshot league;
  observe::TrainsSnapshot trains;
  observe::TrucksSnapshot trucks;
  observe::AlliancePowerBoard power;
  observe::SkysharkBoard skyshark;
  observe::EventsSnapshot events;
};

// Sizes are taken while the typed boards still exist, since later only text is kept. Rows and days
// are summed over the inner lists: two VS days with 3 and 4 rows give vs_days 2 and vs_rows 7.
BoardCounts Count(const Boards& b) {
  BoardCounts c;
  c.vs_days = int64_t(b.vs_days.size());
  for (const auto& [_, day] : b.vs_days) c.vs_rows += int64_t(day.rows.size());
  c.member_rows = int64_t(b.members.rows.size());
  c.donation_weeks = int64_t(b.donations.size());
  for (const auto& [_, week] : b.donations) c.donation_days += int64_t(week.days.size());
  c.league_weeks = int64_t(b.league.weeks.size());
  c.league_standings = int64_t(b.league.standings.rows.size());
  c.trains = int64_t(b.trains.trains.size());
  c.truck_board = int64_t(b.trucks.board.size());
  c.truck_own = int64_t(b.trucks.own.size());
  c.power_rows = int64_t(b.power.rows.size());
  c.skyshark_rows = int64_t(b.skyshark.rows.size());
  c.event_results = int64_t(b.events.results.size());
  c.canyon_rows = int64_t(b.canyon.participants.size());
  c.desert_rows = int64_t(b.desert.participants.size());
  return c;
}

std::shared_ptr<const RenderedBoards> Render(const Boards& b) {
  auto out = std::make_shared<RenderedBoards>();
  base::JsonWriter w;
  // A bare list of fields, joined into the document by the status writer.
  w.BeginObject();
  w.Key("canyon"), observe::WriteJSON(w, b.canyon);
  w.Key("desert"), observe::WriteJSON(w, b.desert);
  w.Key("vsDays"), observe::WriteJSON(w, b.vs_days);
  w.Key("vsWeeks"), observe::WriteJSON(w, b.vs_weeks);
  w.Key("members"), observe::WriteJSON(w, b.members);
  w.Key("donations"), observe::WriteJSON(w, b.donations);
  w.Key("league"), observe::WriteJSON(w, b.league);
  w.Key("trains"), observe::WriteJSON(w, b.trains);
  w.Key("trucks"), observe::WriteJSON(w, b.trucks);
  w.Key("power"), observe::WriteJSON(w, b.power);
  w.Key("skyshark"), observe::WriteJSON(w, b.skyshark);
  w.Key("events"), observe::WriteJSON(w, b.events);
  w.EndObject();
  std::string obj = w.Take();
  // Cuts the outer braces: {"canyon":{}} becomes "canyon":{}. The writer's object has at least its
  // two braces, so size minus 2 cannot wrap around.
  out->fields = obj.substr(1, obj.size() - 2);
  out->counts = Count(b);
  return out;
}

}  // namespace

// Rendered on the first call and shared from then on; initialisation of a local static is
// thread-safe, so concurrent polls need no lock. Callers get a usable object where they would
// otherwise hold a null pointer.
std::shared_ptr<const RenderedSnapshot> EmptySnapshot() {
  static const auto empty = Render(storage::Snapshot{});
  return empty;
}

// The fields here are not an empty string: all the board keys are written, with the values of
// default-constructed boards, so the document keeps its shape before the first load.
std::shared_ptr<const RenderedBoards> EmptyBoards() {
  static const auto empty = Render(Boards{});
  return empty;
}

// Builds the text in three pieces, snapshot, boards, then virus, and returns it without outer
// braces so that it can be placed inside a larger object.
std::string AccountDataFields(const RenderedSnapshot& snapshot, const RenderedBoards& boards,
                              const observe::VirusSnapshot& virus,
                              const std::vector<observe::InitiatorVirusSnapshot>& initiator_virus) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("snapshot").Raw(snapshot.json);
  w.EndObject();
  std::string out = w.Take();
  // Removes only the braces of the wrapping object; the snapshot's own braces stay, leaving
  // "snapshot":{...}.
  out.pop_back();
  out.erase(0, 1);
  // The 4096 is room for the virus tail; a longer tail merely costs another allocation.
  out.reserve(out.size() + boards.fields.size() + 4096);
  // With no board fields the comma must be left out too, or two commas would stand side by side
  // before the virus part.
  if (!boards.fields.empty()) {
    out += ',';
    out += boards.fields;
  }
  base::JsonWriter tail;
  tail.BeginObject();
  tail.Key("virus");
  observe::WriteJSON(tail, virus);
  tail.Key("initiatorVirus").BeginArray();
  for (const auto& r : initiator_virus) observe::WriteJSON(tail, r);
  tail.EndArray();
  tail.EndObject();
  std::string rest = tail.Take();
  out += ',';
  // Copies from index 1 and leaves out the last character, so a 40-character object adds its inner
  // 38.
  out.append(rest, 1, rest.size() - 2);
  return out;
}

// Numbers come from one process-wide counter, so two compositions running at once get different
// versions, and composing identical parts again still gives a new one. ApiStatus compares this
// number with the one a light poll names. Null parts are replaced by the empty renderings.
void ComposeAccountData(StatusCache& cache) {
  static std::atomic<uint64_t> compositions{0};
  cache.account_data_version = ++compositions;
  cache.account_data = std::make_shared<const std::string>(
      AccountDataFields(cache.snapshot ? *cache.snapshot : *EmptySnapshot(), cache.boards ? *cache.boards : *EmptyBoards(),
                        cache.virus, cache.initiator_virus));
}

// Succeeds even when parts cannot be read. The store file and the versions are left for the caller
// to fill in, and ReloadStatus holds formation_cards_mu_ during the call because the cards are
// shared between reloads.
StatusCache LoadFullStatus(storage::Store& store, const base::Context& ctx, storage::FormationCards& cards,
                           std::shared_ptr<const RenderedBoards> unchanged_boards) {
  StatusCache cache;
  auto snap = storage::ReadStatusSnapshot(store, ctx, cards);
  // A failed read shows an empty snapshot here, whereas LoadLightStatus reports the error and
  // leaves the earlier cache in place.
  cache.snapshot = snap ? Render(std::move(*snap)) : EmptySnapshot();
  cache.virus = storage::LoadVirus(store, ctx);
  cache.initiator_virus = storage::LoadInitiatorVirus(store, ctx).rows;
  // The caller passes boards only when their stored version still matches, which saves the twelve
  // loads and the rendering below.
  if (unchanged_boards) {
    cache.boards = std::move(unchanged_boards);
    return cache;
  }
  Boards b;
  b.canyon = OrEmpty(storage::LoadCanyon(store, ctx));
  b.desert = OrEmpty(storage::LoadDesert(store, ctx));
  b.vs_days = OrEmpty(storage::LoadVSDays(store, ctx));
  b.vs_weeks = OrEmpty(storage::LoadVSWeeks(store, ctx));
  b.members = OrEmpty(storage::LoadMemberList(store, ctx));
  b.donations = OrEmpty(storage::LoadDonationWeeks(store, ctx));
  b.league = OrEmpty(storage::LoadBoard<observe::LeagueSnapshot>(store, ctx));
  b.trains = OrEmpty(storage::LoadBoard<observe::TrainsSnapshot>(store, ctx));
  b.trucks = OrEmpty(storage::LoadBoard<observe::TrucksSnapshot>(store, ctx));
  b.power = OrEmpty(storage::LoadBoard<observe::AlliancePowerBoard>(store, ctx));
  b.skyshark = OrEmpty(storage::LoadBoard<observe::SkysharkBoard>(store, ctx));
  b.events = OrEmpty(storage::LoadEvents(store, ctx));
  cache.boards = Render(b);
  return cache;
}

// Starts from a copy of the previous cache, so boards, versions and the old composed text carry
// over until the caller replaces them.
base::Result<StatusCache> LoadLightStatus(storage::Store& store, const base::Context& ctx,
                                          const StatusCache& previous, storage::FormationCards& cards) {
  // The eight-second limit covers the snapshot read only; the virus reads below use the caller's
  // context.
  const auto bounded = base::Context::WithTimeout(ctx, std::chrono::seconds(8));
  auto snap = storage::ReadStatusSnapshot(store, bounded, cards);
  if (!snap) return std::unexpected(snap.error());
  StatusCache cache = previous;
  cache.snapshot = Render(std::move(*snap));
  observe::VirusSnapshot virus = storage::LoadVirus(store, ctx);
  // A result with zero levels and no uid counts as nothing read and keeps the previous values.
  // Zero levels with uid "1001" do replace them.
  if (virus.virus_resistance > 0 || virus.lab_level > 0 || !virus.uid.empty()) cache.virus = std::move(virus);
  storage::InitiatorVirusRead initiators = storage::LoadInitiatorVirus(store, ctx);
  if (!initiators.rows.empty()) cache.initiator_virus = std::move(initiators.rows);
  return cache;
}

}  // namespace ostvald::companion
