/*
 * Reads the snapshot, the boards and the virus data from the store, renders the first two to JSON
 * and joins everything into one text of document fields. LoadFullStatus starts from a blank cache,
 * while LoadLightStatus starts from a copy of the previous one and swaps in what it read anew.
 * Neither composes account_data, so ComposeAccountData has to run after a load before the new
 * parts reach that text. Rendered parts are held through shared pointers to const: copying a cache
 * shares their text, and a reload puts in a new object instead of changing one that is still held
 * elsewhere.
 */
#include "companion/status/status_cache.h"

#include <atomic>

#include "base/json_writer.h"
#include "observe/activities.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "observe/league.h"
#include "storage/activities_store.h"
#include "storage/bookkeeping.h"
#include "storage/season_lists.h"
#include "storage/snapshot.h"
#include "storage/stored_boards.h"

namespace ostvald::companion {
namespace {

// A load that fails leaves its part empty: the page shows what could be read.
template <typename T>
T OrEmpty(base::Result<T> r) {
  // The error is dropped here, so a caller cannot tell a failed read from one that found nothing.
  return r ? std::move(*r) : T{};
}

std::shared_ptr<const RenderedSnapshot> Render(storage::StatusSnapshot snap) {
  auto out = std::make_shared<RenderedSnapshot>();
  out->json = std::move(snap.json);
  out->has_observations = snap.has_observations;
  return out;
}

std::shared_ptr<const RenderedSnapshot> Render(const storage::Snapshot& snap) {
  auto out = std::make_shared<RenderedSnapshot>();
  base::JsonWriter w;
  storage::WriteJson(w, snap);
  out->json = w.Take();
  // Either sign is enough: a count of 0 with one entry in the list still gives true.
  out->has_observations = snap.observation_count > 0 || !snap.observations.empty();
  return out;
}

// What the page shows of the boards: those of the store (without the week lists), and the
// counts of the week lists.
struct Boards {
  storage::StoredBoards stored;
  storage::WeekListCounts weeks;
};

// A board that could not be read is shown empty.
template <typename T>
const T& Shown(const std::optional<T>& board) {
  // One static empty value per board type, so the returned reference stays valid after the call.
  // For a board that is present the reference points into the optional, which must outlive its
  // use.
  static const T empty{};
  return board ? *board : empty;
}

BoardCounts Count(const Boards& b) {
  BoardCounts c;
  c.vs_days = int64_t(Shown(b.stored.vs_days).size());
  c.vs_weeks = b.weeks.vs_weeks;
  // Rows are summed over the days: two days with 3 and 5 rows give vs_days 2 and vs_rows 8.
  for (const auto& [_, day] : Shown(b.stored.vs_days)) c.vs_rows += int64_t(day.rows.size());
  c.member_rows = int64_t(Shown(b.stored.members).rows.size());
  c.donation_weeks = b.weeks.donation_weeks;
  c.donation_days = b.weeks.donation_days;
  c.league_weeks = int64_t(Shown(b.stored.league).weeks.size());
  c.league_standings = int64_t(Shown(b.stored.league).standings.rows.size());
  c.trains = int64_t(Shown(b.stored.trains).trains.size());
  c.truck_board = int64_t(Shown(b.stored.trucks).board.size());
  c.truck_own = int64_t(Shown(b.stored.trucks).own.size());
  c.power_rows = int64_t(Shown(b.stored.power).rows.size());
  c.skyshark_rows = int64_t(Shown(b.stored.skyshark).rows.size());
  c.event_results = int64_t(Shown(b.stored.events).results.size());
  c.canyon_rows = int64_t(Shown(b.stored.canyon).participants.size());
  c.desert_rows = int64_t(Shown(b.stored.desert).participants.size());
  return c;
}

std::shared_ptr<const RenderedBoards> Render(const Boards& b) {
  auto out = std::make_shared<RenderedBoards>();
  base::JsonWriter w;
  // A bare list of fields, joined into the document by the status writer.
  w.BeginObject();
  w.Key("canyon"), observe::WriteJson(w, Shown(b.stored.canyon));
  w.Key("desert"), observe::WriteJson(w, Shown(b.stored.desert));
  w.Key("vsDays"), observe::WriteJson(w, Shown(b.stored.vs_days));
  w.Key("members"), observe::WriteJson(w, Shown(b.stored.members));
  w.Key("league"), observe::WriteJson(w, Shown(b.stored.league));
  w.Key("trains"), observe::WriteJson(w, Shown(b.stored.trains));
  w.Key("trucks"), observe::WriteJson(w, Shown(b.stored.trucks));
  w.Key("power"), observe::WriteJson(w, Shown(b.stored.power));
  w.Key("skyshark"), observe::WriteJson(w, Shown(b.stored.skyshark));
  w.EndObject();
  std::string obj = w.Take();
  // Cuts the outer braces, so {"canyon":1} would become "canyon":1. The object has at least its
  // two braces, which keeps size() - 2 from wrapping around.
  out->fields = obj.substr(1, obj.size() - 2);
  out->counts = Count(b);
  return out;
}

}  // namespace

std::shared_ptr<const RenderedSnapshot> EmptySnapshot() {
  // Rendered on the first call and shared from then on; the language makes this initialisation
  // happen once even with several threads.
  static const auto empty = Render(storage::Snapshot{});
  return empty;
}

std::shared_ptr<const RenderedBoards> EmptyBoards() {
  static const auto empty = Render(Boards{});
  return empty;
}

std::string AccountDataFields(const RenderedSnapshot& snapshot, const RenderedBoards& boards,
                              const observe::VirusSnapshot& virus,
                              const std::vector<observe::InitiatorVirusSnapshot>& initiator_virus) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("snapshot").Raw(snapshot.json);
  w.EndObject();
  std::string out = w.Take();
  // Strips the closing and then the opening brace, leaving the bare "snapshot" field to which the
  // others are appended.
  out.pop_back();
  out.erase(0, 1);
  out.reserve(out.size() + boards.fields.size() + 4096);
  // Without this test an empty field list would leave two commas in a row and break the document.
  if (!boards.fields.empty()) {
    out += ',';
    out += boards.fields;
  }
  base::JsonWriter tail;
  tail.BeginObject();
  tail.Key("virus");
  observe::WriteJson(tail, virus);
  tail.Key("initiatorVirus").BeginArray();
  for (const auto& r : initiator_virus) observe::WriteJson(tail, r);
  tail.EndArray();
  tail.EndObject();
  std::string rest = tail.Take();
  out += ',';
  // Copies from the second character and leaves out the last, which drops the braces: of 10
  // characters, the 8 at positions 1 to 8 are taken.
  out.append(rest, 1, rest.size() - 2);
  return out;
}

void ComposeAccountData(StatusCache& cache) {
  static std::atomic<uint64_t> compositions{0};
  // Counting up before use makes the first version 1, so 0 stays free to mean that nothing has
  // been composed. The counter is atomic and shared by every cache in the process, so two
  // compositions cannot get the same number.
  cache.account_data_version = ++compositions;
  cache.account_data = std::make_shared<const std::string>(
      AccountDataFields(cache.snapshot ? *cache.snapshot : *EmptySnapshot(), cache.boards ? *cache.boards : *EmptyBoards(),
                        cache.virus, cache.initiator_virus));
}

StatusCache LoadFullStatus(storage::Store& store, const base::Context& ctx, storage::FormationCards& cards,
                           std::shared_ptr<const RenderedBoards> unchanged_boards, bool header_only) {
  // store_file and both store versions keep their defaults here; this function does not set them.
  StatusCache cache;
  auto snap = header_only ? storage::ReadStatusHeader(store, ctx) : storage::ReadStatusSnapshot(store, ctx, cards);
  cache.snapshot = snap ? Render(std::move(*snap)) : EmptySnapshot();
  // Moving the value out of snap leaves the result itself marked as a success, so this still tells
  // whether the read worked. It stays false for a header and for a failed read.
  cache.snapshot_counted = snap && !header_only;
  cache.virus = storage::LoadVirus(store, ctx);
  cache.initiator_virus = storage::LoadInitiatorVirus(store, ctx).rows;
  // The virus data has been read by now, so it is fresh even when the boards are reused.
  if (unchanged_boards) {
    cache.boards = std::move(unchanged_boards);
    return cache;
  }
  Boards b;
  b.stored = storage::LoadStoredBoards(store, ctx, /*with_week_lists=*/false);
  b.weeks = OrEmpty(storage::CountWeekLists(store, ctx));
  cache.boards = Render(b);
  return cache;
}

base::Result<StatusCache> LoadLightStatus(storage::Store& store, const base::Context& ctx,
                                          const StatusCache& previous, storage::FormationCards& cards) {
  // The eight seconds bound the snapshot read alone; the virus reads below run under the caller's
  // ctx.
  const auto bounded = base::Context::WithTimeout(ctx, std::chrono::seconds(8));
  auto snap = storage::ReadStatusSnapshot(store, bounded, cards);
  if (!snap) return std::unexpected(snap.error());
  // The copy is made after the snapshot read has succeeded. It also brings along the old
  // account_data with its version, the store file and the store versions, which stay as they were
  // in previous.
  StatusCache cache = previous;
  cache.snapshot = Render(std::move(*snap));
  cache.snapshot_counted = true;
  observe::VirusSnapshot virus = storage::LoadVirus(store, ctx);
  // One of the three signs is enough to replace the old reading. A read with resistance 0, lab
  // level 0 and no uid leaves the previous one in place.
  if (virus.virus_resistance > 0 || virus.lab_level > 0 || !virus.uid.empty()) cache.virus = std::move(virus);
  storage::InitiatorVirusRead initiators = storage::LoadInitiatorVirus(store, ctx);
  // A list that has become empty in the store therefore stays visible until a full load, which
  // takes the list as it is.
  if (!initiators.rows.empty()) cache.initiator_virus = std::move(initiators.rows);
  return cache;
}

}  // namespace ostvald::companion
