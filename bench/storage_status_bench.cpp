// The status read the companion does every few seconds, on a store holding a season: the
// snapshot without a limit plus every board load, and the march log at its largest scan cap.
//
//   storage_status_bench build DB [PLAYERS] [OBSERVATIONS]   fills a season store
//   OSTVALD_STATUS_DB=DB storage_status_bench [benchmark flags]
//
// Without OSTVALD_STATUS_DB the store is built once under the temp directory (about a minute)
// and reused by later runs. bench/storage_status_bench.sh does both.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "observe/game_calendar.h"
#include "storage/activities_store.h"
#include "storage/bookkeeping.h"
#include "storage/march_log.h"
#include "storage/snapshot.h"
#include "storage/status_snapshot.h"
#include "storage/store.h"
#include "support/fake_clock.h"
#include "support/storage_fixtures.h"

namespace {

using namespace ostvald;
namespace fs = std::filesystem;

const base::Context kCtx = base::Context::Background();
constexpr int kMembers = 100;
// Sets both the span of the sightings and the number of board weeks, so the two cover the same
// year.
constexpr int kWeeks = 52;

// A Monday at noon UTC. FillBoards counts whole weeks from it and takes the results as Mondays, so
// another start date must also be a Monday.
base::Time SeasonStart() { return *base::ParseRfc3339("2026-01-05T12:00:00Z"); }

// Sightings and boards share these ids: the kMembers board members are the first 100 players of
// the sightings, if the store has that many.
std::string OwnerUid(int p) { return std::to_string(100000 + p); }

// Returns 1 so that a caller can report and leave in one statement; the value travels up through
// Build to the exit code.
int Fail(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  return 1;
}

// The sightings of a season: every player's four squads seen again and again on the usual
// targets, spread over the year.
int FillObservations(storage::Store& s, int players, int observations) {
  // The fixed seed makes two builds with the same counts draw the same targets and powers.
  std::mt19937_64 rng(7);
  static constexpr int64_t kTargets[] = {1, 1, 1, 2, 3, 6, 7, 10, 14, 17, 37, 37, 50};
  // 64 bits are needed for the product with i further down: the span is 31449600 seconds, and 69
  // times that already exceeds a 32-bit int.
  const int64_t span = int64_t(kWeeks) * 7 * 86400;
  std::string chunk;
  int done = 0;
  for (int i = 0; i < observations; ++i) {
    const int p = i % players;
    // The slot moves on after a full round of players. With 2000 players, sightings 0 to 1999 are
    // slot 1 and 2000 to 3999 slot 2, and 8000 starts again at slot 1; 200000 observations show
    // each squad 25 times.
    const int slot = 1 + (i / players) % 4;
    testsupport::Sighting plan;
    plan.owner = OwnerUid(p);
    plan.slot = slot;
    plan.target = kTargets[std::uniform_int_distribution<size_t>(0, std::size(kTargets) - 1)(rng)];
    plan.power = std::uniform_int_distribution<int64_t>(800000, 30000000)(rng);
    // The heroes depend on player and slot and not on i, so a squad keeps its line-up through the
    // season while its power and target change.
    plan.hero_ids = {1000 + (p * 7 + slot) % 60, 1001 + (p * 5 + slot) % 60, 1002 + (p * 3 + slot) % 60,
                     1003 + p % 60, 1004 + slot};
    plan.uuid = "m" + std::to_string(i);
    // Spreads the sightings evenly and in rising time order: number 100000 of 200000 falls 26
    // weeks after the start, and the last one just before the end of the span.
    plan.timestamp_unix = SeasonStart().UnixSeconds() + span * i / observations;
    chunk += testsupport::SightingLine(plan);
    // Imports go in chunks of a little over 8 MiB, which bounds the memory held here. The second
    // condition sends the remainder with the last sighting; without it the tail would be lost.
    if (chunk.size() > (8 << 20) || i + 1 == observations) {
      storage::ImportResult r = s.ImportJsonlBytes(kCtx, chunk, "season", "", "");
      if (!r.status) return Fail("import", r.status.error());
      done += int(r.added);
      chunk.clear();
      std::fprintf(stderr, "\r%d observations", done);
    }
  }
  std::fprintf(stderr, "\n");
  return 0;
}

// Writes the weekly boards first, then those saved once, and stops at the first save that fails.
// Rows are filled by position, so a change in the field order of an observe row type must be
// followed here.
int FillBoards(storage::Store& s) {
  testsupport::FakeClock clock(SeasonStart());
  // The fake clock is in use until this function returns, so times taken from it fall within the
  // season and not at the moment of the build.
  base::ScopedClock use(&clock);
  for (int w = 0; w < kWeeks; ++w) {
    // Noon on the Monday of week w; the day times below are offsets from this noon, not from
    // midnight.
    const base::Time monday = SeasonStart().Add(std::chrono::hours(24 * 7 * w));
    observe::VsDayMap days;
    observe::DonationWeekSnapshot donations{observe::MondayKey(monday), {}};
    for (int d = 1; d <= 7; ++d) {
      // Lands at 22:00 UTC of day d: day 1 is 10 hours after Monday noon, day 7 is 154 hours after
      // it, on Sunday.
      const base::Time at = monday.Add(std::chrono::hours(24 * (d - 1) + 10));
      observe::VsDaySnapshot& day = days[d];
      day.day = d;
      day.updated_at = at;
      observe::DonationDaySnapshot& dd = donations.days[d];
      dd.weekday = d;
      dd.updated_at = at;
      for (int m = 0; m < kMembers; ++m) {
        // Scores grow with member and day, so the days differ: member 5 has 15000 on day 3. Member
        // 0 has 0 on all days.
        day.rows.push_back({OwnerUid(m), "Player " + OwnerUid(m), "NWD", "North Wind", "al1", int64_t(m) * 1000 * d});
        dd.rows.push_back({OwnerUid(m), "Player " + OwnerUid(m), m * 10, m * 70, 5000000 + m, m, 30, 1 + m % 5});
      }
    }
    // 156 hours after Monday noon is midnight at the end of Sunday, two hours after the week's
    // last snapshot. It must be set before the saves, so that no row is newer than the clock.
    clock.Set(monday.Add(std::chrono::hours(24 * 6 + 12)));
    if (auto st = storage::SaveVsDays(s, kCtx, days); !st) return Fail("vs days", st.error());
    if (auto st = storage::SaveDonationWeeks(s, kCtx, {{donations.monday, donations}}); !st)
      return Fail("donation weeks", st.error());
  }
  // The clock still stands at the end of the last week, 2027-01-04 00:00 UTC, so this list and the
  // boards after it that use clock.Now() carry the end of the season.
  observe::MemberListSnapshot members{"al1", {}, clock.Now()};
  for (int m = 0; m < kMembers; ++m)
    members.rows.push_back({OwnerUid(m), "Player " + OwnerUid(m), m, m * 7, 5000000 + m, m, 30, 1 + m % 5, 2, 3});
  if (auto st = storage::SaveMemberList(s, kCtx, members); !st) return Fail("members", st.error());

  observe::EventsSnapshot events;
  // One result every two days: the last, number 149, is 298 days after the start and still within
  // the 52 weeks. The mail ids differ, and the two kinds alternate, starting with zombie_siege.
  for (int e = 0; e < 150; ++e) {
    observe::EventResult r;
    r.mail_uid = "mail-" + std::to_string(e);
    r.kind = e % 2 ? "desert_storm" : "zombie_siege";
    r.sent_at = SeasonStart().Add(std::chrono::hours(48 * e)).UnixMilli();
    for (int m = 0; m < 30; ++m) r.rows.push_back({m + 1, OwnerUid(m), "Player", int64_t(1000 - m)});
    events.results.push_back(r);
  }
  if (auto st = storage::SaveEvents(s, kCtx, events); !st) return Fail("events", st.error());
  observe::AlliancePowerBoard power{1234, "rank.get", {}, clock.Now()};
  // Power falls as the rank rises, so the rows are already in rank order.
  for (int i = 1; i <= 100; ++i) power.rows.push_back({i, "A" + std::to_string(i), "Alliance", 900000000 - i, 5, 99, 1234});
  if (auto st = storage::SaveBoard(s, kCtx, power); !st) return Fail("alliance power", st.error());
  observe::SkysharkBoard shark{{}, clock.Now()};
  for (int m = 0; m < kMembers; ++m) shark.rows.push_back({m + 1, OwnerUid(m), "Player", 1000000 - m, true});
  if (auto st = storage::SaveBoard(s, kCtx, shark); !st) return Fail("skyshark", st.error());
  observe::TrainsSnapshot trains{{}, clock.Now()};
  // Each train pairs its owner with the next member, so m + 1 must stay below kMembers for the id
  // to belong to a member.
  for (int m = 0; m < 20; ++m) trains.trains.push_back({OwnerUid(m), "Player", 1, 1797400000, OwnerUid(m + 1), "Vip", 2});
  if (auto st = storage::SaveBoard(s, kCtx, trains); !st) return Fail("trains", st.error());
  observe::TrucksSnapshot trucks;
  for (int m = 0; m < 40; ++m)
    trucks.board.push_back(observe::TruckSeen{.uuid = "t" + std::to_string(m), .owner_uid = OwnerUid(m),
                                              .owner_name = "Player", .level = 5});
  if (auto st = storage::SaveBoard(s, kCtx, trucks); !st) return Fail("trucks", st.error());
  observe::LeagueSnapshot league;
  for (int w = 1; w <= 8; ++w)
    league.weeks.push_back({w, {{{"NWD", "North Wind"}, {"ENY", "Enemy"}}}, clock.Now()});
  league.standings.rows = {{"NWD"}, {"ENY"}};
  if (auto st = storage::SaveBoard(s, kCtx, league); !st) return Fail("league", st.error());

  observe::CanyonSnapshot canyon{.config_id = 3, .slots = {{1, clock.Now(), clock.Now(), clock.Now()}}};
  observe::DesertSnapshot desert{.config_id = 4, .slots = {{1, clock.Now(), clock.Now()}}};
  for (int m = 0; m < 40; ++m) {
    // Members alternate between the values 0 and 1 in the fifth field, 20 each; the desert row
    // below does the same.
    canyon.participants.push_back({OwnerUid(m), "Player", 1234, 1, m % 2, 0, {1, 2}, 30, 5000000 + m, 100});
    desert.participants.push_back({OwnerUid(m), "Player", 1234, 1, m % 2, 0, {1}, m == 0, 30, 5000000, 4000000, 1});
  }
  if (auto st = storage::SaveCanyon(s, kCtx, canyon); !st) return Fail("canyon", st.error());
  if (auto st = storage::SaveDesert(s, kCtx, desert); !st) return Fail("desert", st.error());
  if (auto st = storage::SaveVirus(s, kCtx, {OwnerUid(0), 4500, 30, 12, "x", clock.Now()}); !st)
    return Fail("virus", st.error());
  std::vector<observe::InitiatorVirusSnapshot> initiators;
  for (int m = 0; m < 50; ++m) initiators.push_back({OwnerUid(m), "Player", 3000 + m, "team", "x", clock.Now()});
  if (auto st = storage::SaveInitiatorVirus(s, kCtx, initiators); !st) return Fail("initiators", st.error());
  return 0;
}

int Build(const fs::path& db, int players, int observations) {
  std::error_code ec;
  // SQLite keeps -wal and -shm files beside the database; leftovers of an earlier store must not
  // meet the new one. The error code goes unread, as a first build has none of these files.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix, ec);
  auto s = storage::Store::Open(db);
  if (!s) return Fail("open", s.error());
  // A step that fails ends the build with its code, and the steps after it do not run.
  if (int rc = FillObservations(*s, players, observations); rc != 0) return rc;
  // The identity is player 0 of the fixtures and uses the alliance id, name and tag that the board
  // rows carry.
  if (auto st = s->SetIdentity(kCtx, {"100000", "Player 100000", "1234", "al1", "North Wind", "NWD"}); !st)
    return Fail("identity", st.error());
  // The season began with the first sighting: the season list holds every player's squads.
  if (auto st = s->db().ExecScript(
          "INSERT OR REPLACE INTO capture_meta (key, value) VALUES ('season_started_at', '2026-01-05T00:00:00Z')");
      !st)
    return Fail("season", st.error());
  if (int rc = FillBoards(*s); rc != 0) return rc;
  // A failed close fails the build too, so success is reported after the store has closed
  // properly.
  return s->Close() ? 0 : 1;
}

// The environment variable wins, and an empty one counts as unset. For the temp store just the
// file's existence is checked, so after a change to the fill functions or counts the old file must
// be deleted to get a new one.
fs::path StoreForBenchmarks() {
  if (const char* env = std::getenv("OSTVALD_STATUS_DB"); env != nullptr && *env != '\0') return env;
  const fs::path db = fs::temp_directory_path() / "ostvald-status-bench.db";
  if (!fs::exists(db) && Build(db, 2000, 200000) != 0) std::exit(1);
  return db;
}

// Everything the status endpoint reads, as the companion will read it.
void ReadStatus(storage::Store& s, benchmark::State& state) {
  storage::SnapshotRead snap = storage::TakeSnapshot(s, kCtx, 0);
  // Marks the benchmark as failed, which ends its loop at the next round; the loads below still
  // run in this one. DoNotOptimize keeps their results from being dropped as unused.
  if (!snap.status) state.SkipWithError(snap.status.error().text().c_str());
  benchmark::DoNotOptimize(snap);
  benchmark::DoNotOptimize(storage::LoadVsDays(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadVsWeeks(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadMemberList(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadDonationWeeks(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadBoard<observe::LeagueSnapshot>(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadBoard<observe::TrainsSnapshot>(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadBoard<observe::TrucksSnapshot>(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadBoard<observe::AlliancePowerBoard>(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadBoard<observe::SkysharkBoard>(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadEvents(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadCanyon(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadDesert(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadVirus(s, kCtx));
  benchmark::DoNotOptimize(storage::LoadInitiatorVirus(s, kCtx));
}

// A benchmark function has no return value for an error, so a store that cannot be opened ends the
// process with 1.
storage::Store OpenOrExit(const fs::path& db) {
  auto s = storage::Store::Open(db);
  if (!s) std::exit(Fail("open", s.error()));
  return std::move(*s);
}

void BM_StatusRead(benchmark::State& state) {
  // Opened once before the loop, so opening costs are left out here; BM_StatusUnitOfWork includes
  // them.
  storage::Store s = OpenOrExit(StoreForBenchmarks());
  for (auto _ : state) ReadStatus(s, state);
}
BENCHMARK(BM_StatusRead)->Unit(benchmark::kMillisecond);

void BM_SnapshotOnly(benchmark::State& state) {
  storage::Store s = OpenOrExit(StoreForBenchmarks());
  // The same snapshot call as in ReadStatus, so the gap to BM_StatusRead is roughly the price of
  // the board loads.
  for (auto _ : state) benchmark::DoNotOptimize(storage::TakeSnapshot(s, kCtx, 0));
}
BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMillisecond);

// The snapshot as the status page receives it, cards kept between reads as the companion
// keeps them: after the first read only the lists, the peaks and the writing remain.
void BM_StatusSnapshotCards(benchmark::State& state) {
  storage::Store s = OpenOrExit(StoreForBenchmarks());
  // Must stay outside the loop: declared inside, it would be empty in each round and the reuse
  // would not be measured. Each call of this function by the library starts with an empty one.
  storage::FormationCards cards;
  for (auto _ : state) {
    auto snap = storage::ReadStatusSnapshot(s, kCtx, cards);
    if (!snap) state.SkipWithError(snap.error().text().c_str());
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_StatusSnapshotCards)->Unit(benchmark::kMillisecond);

void BM_BoardLoadsOnly(benchmark::State& state) {
  storage::Store s = OpenOrExit(StoreForBenchmarks());
  for (auto _ : state) {
    // Three of the loads in ReadStatus, those whose data FillBoards writes in bulk: 52 weeks of
    // days for 100 members, twice, and 150 events of 30 rows.
    benchmark::DoNotOptimize(storage::LoadVsWeeks(s, kCtx));
    benchmark::DoNotOptimize(storage::LoadDonationWeeks(s, kCtx));
    benchmark::DoNotOptimize(storage::LoadEvents(s, kCtx));
  }
}
BENCHMARK(BM_BoardLoadsOnly)->Unit(benchmark::kMillisecond);

// The whole unit of work of a status poll: open (with the opening sequence), read, close.
void BM_StatusUnitOfWork(benchmark::State& state) {
  // Resolved before the loop, since this may build the whole store and that must not be timed.
  const fs::path db = StoreForBenchmarks();
  for (auto _ : state) {
    // Opened anew in each round, unlike in the other benchmarks, so the opening and closing are
    // part of the figure.
    storage::Store s = OpenOrExit(db);
    ReadStatus(s, state);
    (void)s.Close();
  }
}
BENCHMARK(BM_StatusUnitOfWork)->Unit(benchmark::kMillisecond);

// The largest scan cap (limit 1000 reads up to 4000 rows), with a text that matches nothing so
// every scanned row is matched against every field.
void BM_MarchLogsLargestScan(benchmark::State& state) {
  storage::Store s = OpenOrExit(StoreForBenchmarks());
  for (auto _ : state) {
    auto r = storage::ListMarchLogs(s, kCtx, {.query = "no such text", .limit = 1000});
    // Guards the measurement: a store with fewer rows, say one built with 3000 observations, would
    // finish sooner and look faster, so the run is marked as failed instead.
    if (!r || r->scanned != 4000) state.SkipWithError("march log did not scan 4000 rows");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MarchLogsLargestScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments. The defaults are the same 2000
  // players and 200000 observations that StoreForBenchmarks uses.
  if (argc >= 3 && std::string(argv[1]) == "build") {
    return Build(argv[2], argc > 3 ? std::atoi(argv[3]) : 2000, argc > 4 ? std::atoi(argv[4]) : 200000);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
