// Import rate of observation JSONL into the store.
//
//   storage_import_bench generate OUT.jsonl LINES SEED   a realistic session file
//   storage_import_bench import IN.jsonl DB [full|normal] one timed import (prints a report line)
//   storage_import_bench phases IN.jsonl                  CPU time per import step, no database
//   storage_import_bench open DB                          time of one open and close
//   storage_import_bench [benchmark flags]                micro benchmarks of the per-line steps
//
// bench/storage_import_bench.sh runs all of it against the sqlite3 shell on the same rows.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/context.h"
#include "observe/formation.h"
#include "observe/observation.h"
#include "storage/store.h"
#include "support/proto_writer.h"

namespace {

using namespace ostvald;
using Clock = std::chrono::steady_clock;

// A session as the decoder writes it: a few thousand players of one alliance, four squads
// each, marches to the usual targets with the redacted march object and the army bytes, and
// re-sightings of marches already seen (the live pass and the catch-up pass meet them again).
std::string GenerateLine(std::mt19937_64& rng, int64_t index, std::vector<observe::Observation>& seen) {
  // Both ends count, so pct has 100 values and pct(rng) < 35 holds for about 35 of 100 draws.
  // While seen is empty the test short-circuits and no number is drawn, so the first line is a new
  // march.
  std::uniform_int_distribution<int> pct(0, 99);
  if (!seen.empty() && pct(rng) < 35) {
    // The repeat keeps the march's uuid and fields and gets a new time. It is not put back into
    // seen, so a march that repeats often does not become likelier to be picked again.
    observe::Observation again = seen[std::uniform_int_distribution<size_t>(0, seen.size() - 1)(rng)];
    // The second argument stays below one second in nanoseconds: index 1234 gives second
    // 1797401234 and 234000000.
    again.timestamp = base::Time::FromUnix(1797400000 + index, int64_t(index % 1000) * 1000000);
    return observe::ObservationJson(again);
  }
  // Repeated entries are weights: of the 15, three are target 1 and two are 37, so those get about
  // 20% and 13% of the new marches. The single 0 leads to the truck and team cases below.
  static constexpr int64_t kTargets[] = {1, 1, 1, 2, 3, 6, 7, 10, 14, 17, 37, 37, 50, 132, 0};
  const int64_t owner = std::uniform_int_distribution<int64_t>(100000, 102499)(rng);
  const int64_t slot = std::uniform_int_distribution<int64_t>(1, 4)(rng);
  const int64_t target = kTargets[std::uniform_int_distribution<size_t>(0, std::size(kTargets) - 1)(rng)];
  // About half of the target 0 marches become trucks, one new march in 30. Their power stays below
  // 100000, while a squad's starts at 800000, so the two ranges never meet.
  const bool truck = target == 0 && pct(rng) < 50;
  const int64_t power = truck ? std::uniform_int_distribution<int64_t>(20000, 99000)(rng)
                              : std::uniform_int_distribution<int64_t>(800000, 30000000)(rng);

  // The army is filled first because the observation below copies its uuid and health. The plain
  // fields and the encoded army bytes must describe the same march.
  testsupport::Squad army;
  army.squad_slot = slot;
  army.max_hp = 100000;
  army.cur_hp = std::uniform_int_distribution<int64_t>(1, 100000)(rng);
  army.march_uuid = "m" + std::to_string(index);
  army.owner_uid = std::to_string(owner);
  army.preset = 3;
  army.drone_type = 2;
  army.drone_level = 40;
  for (int64_t pos = 1; pos <= 5; ++pos) {
    testsupport::ArmyHero h;
    // Owner and slot fix the heroes, so a squad shows the same five in each of its marches. Owner
    // 100000 with slot 1 gives 1046 to 1050; five positions in a row modulo 60 cannot collide.
    h.id = 1000 + (owner * 7 + slot * 5 + pos) % 60;
    h.level = 150;
    h.tier = 6;
    h.position = pos;
    h.rank_level = 16;
    h.skills = {{h.id * 10 + 1, 20}, {h.id * 10 + 2, 20}, {h.id * 10 + 3, 15}};
    army.heroes.push_back(h);
  }

  observe::Observation o;
  o.timestamp = base::Time::FromUnix(1797400000 + index, int64_t(index % 1000) * 1000000);
  o.command = target == 0 && pct(rng) < 30 ? "push.alliance.march.create" : "push.world.march.new";
  o.relationship = "same_alliance";
  o.alliance_confirmed = true;
  o.owner_uid = std::to_string(owner);
  o.owner_name = "Player " + std::to_string(owner);
  o.player_server = 1234;
  o.owner_hq_level = 30;
  o.owner_icon = std::to_string(owner % 40);
  o.alliance_id = "al1";
  o.alliance_name = "North Wind";
  o.alliance_abbr = "NWD";
  o.alliance_icon = "12";
  o.uuid = army.march_uuid;
  // Neighbouring lines can share a team: index 300, 301 and 302 all map to t100 if they are
  // non-truck marches on target 0. The other marches carry "0".
  o.team_uuid = target == 0 && !truck ? "t" + std::to_string(index / 3) : "0";
  o.march_type = 1;
  o.march_target = target;
  o.march_target_present = true;
  o.source = "512,733";
  o.destination = "530,761";
  o.path = "512,733;520,745;530,761";
  o.status = 1;
  o.start_time = 1797400000 + index;
  o.end_time = o.start_time + 60;
  o.power = power;
  o.cur_hp = army.cur_hp;
  o.max_hp = army.max_hp;
  o.health_percent = 100.0 * double(o.cur_hp) / double(o.max_hp);
  o.army_info_raw_base64 = base::Base64Encode(testsupport::EncodeArmy(army));
  // Set after the fields above, since it copies their values. A field assigned later would be
  // missing from the raw object or differ from it.
  o.raw_decoded = {{"uuid", o.uuid},       {"ownerUid", o.owner_uid}, {"ownerName", o.owner_name},
                  {"target", target},     {"status", 1},           {"power", power},
                  {"playerServerId", 1234}, {"mainBuildingLevel", 30}, {"ownerIcon", o.owner_icon},
                  {"allianceId", "al1"},  {"allianceAbbr", "NWD"}, {"startTime", o.start_time},
                  {"endTime", o.end_time}, {"source", o.source},    {"destination", o.destination},
                  {"armyInfo", o.army_info_raw_base64}};
  observe::EnrichObservation(&o);
  // The clearing has to follow the enrichment; done earlier, anything that step fills in would
  // still reach the line.
  o.formation_source.clear();  // the decoder never writes it; the store classifies
  o.march_kind.clear();
  o.is_truck = false;
  // Stored with the three fields already cleared, so a later repeat is written in the same form as
  // this first sighting.
  seen.push_back(o);
  return observe::ObservationJson(o);
}

// One generator runs through all lines, so the same seed and count give the same file with the
// same standard library. If the file cannot be opened the stream stays failed and the result is 1.
int Generate(const char* out_path, int64_t lines, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<observe::Observation> seen;
  std::ofstream out(out_path, std::ios::binary);
  for (int64_t i = 0; i < lines; ++i) out << GenerateLine(rng, i, seen) << '\n';
  return out ? 0 : 1;
}

// User plus system time of the whole process, all threads included. The value counts from process
// start, so callers take the difference of two readings.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Linux gives ru_maxrss in KiB. It is the highest value since the process started, so it also
// covers opening the store and counting the lines.
long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Import(const char* jsonl, const char* db, const std::string& sync) {
  auto store = storage::Store::Open(db);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
    return 1;
  }
  // SQLite keeps this setting per connection, so it must be set on the open store and before the
  // clock starts. Any other sync word changes nothing and is just printed in the report.
  if (sync == "full") (void)store->db().ExecScript("PRAGMA synchronous=FULL");
  // Extra settings to try without rebuilding, e.g. "PRAGMA wal_autocheckpoint=10000".
  if (const char* extra = std::getenv("OSTVALD_BENCH_PRAGMA")) (void)store->db().ExecScript(extra);
  // Counted in a pass of its own before the clock starts, so the counting does not weigh on the
  // measured import.
  int64_t lines = 0;
  {
    std::ifstream in(jsonl);
    std::string l;
    while (std::getline(in, l)) ++lines;
  }
  // The two readings enclose the ImportJsonl call alone; opening, the settings and closing stay
  // outside.
  const auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  storage::ImportResult r = store->ImportJsonl(base::Context::Background(), jsonl, "", "");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  if (!r.status) {
    std::fprintf(stderr, "import: %s\n", r.status.error().text().c_str());
    return 1;
  }
  (void)store->Close();
  // lines_per_s counts all lines read, added_per_s those the store reported as added. With 100000
  // lines, 60000 added and 4 seconds they are 25000 and 15000.
  std::printf(
      "lines=%lld added=%lld seconds=%.3f cpu_seconds=%.3f lines_per_s=%.0f added_per_s=%.0f lines_per_cpu_s=%.0f"
      " peak_rss_kib=%ld sync=%s\n",
      (long long)lines, (long long)r.added, secs, cpu, double(lines) / secs, double(r.added) / secs,
      double(lines) / cpu, PeakRssKiB(), sync.c_str());
  return 0;
}

// One unit of work's fixed cost: open (backup check, schema, maintenance) and close.
int OpenClose(const char* db) {
  // The clock starts before Open and is read after Close, so both are in the figure. A failed open
  // prints no figure.
  const auto start = Clock::now();
  auto store = storage::Store::Open(db);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
    return 1;
  }
  (void)store->Close();
  std::printf("open+close seconds=%.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// Splits the CPU work of an import, without the database, into its steps.
int Phases(const char* jsonl) {
  // All lines are in memory before the first reading, so file access is in none of the sums.
  std::ifstream in(jsonl);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  double parse = 0, enrich = 0, encode = 0, classify_encode = 0, id = 0;
  for (const std::string& l : lines) {
    // Each reading ends one step and starts the next, so a statement put between two of them is
    // charged to that step.
    auto t0 = Clock::now();
    auto obs = observe::ParseObservationLine(l);
    auto t1 = Clock::now();
    observe::EnrichObservation(&*obs);
    auto t2 = Clock::now();
    // Encoded here before classification and again after it, so classify+encode holds a second
    // full encoding. Subtract encode to estimate the classification: 0.5 s less 0.4 s leaves about
    // 0.1 s.
    std::string normalised = observe::ObservationJson(*obs);
    auto t3 = Clock::now();
    observe::ClassifyFormationSource(&*obs);
    std::string raw = observe::ObservationJson(*obs);
    auto t4 = Clock::now();
    benchmark::DoNotOptimize(storage::ObservationId(*obs));
    auto t5 = Clock::now();
    parse += std::chrono::duration<double>(t1 - t0).count();
    enrich += std::chrono::duration<double>(t2 - t1).count();
    encode += std::chrono::duration<double>(t3 - t2).count();
    classify_encode += std::chrono::duration<double>(t4 - t3).count();
    id += std::chrono::duration<double>(t5 - t4).count();
  }
  std::printf("lines=%zu parse=%.3fs enrich=%.3fs encode=%.3fs classify+encode=%.3fs id=%.3fs\n", lines.size(), parse,
              enrich, encode, classify_encode, id);
  return 0;
}

// A fixed seed and an empty seen list give a new march, never a repeat, and the same line to each
// micro benchmark.
std::string SampleLine() {
  std::mt19937_64 rng(7);
  std::vector<observe::Observation> seen;
  return GenerateLine(rng, 1, seen);
}

void BM_ParseLine(benchmark::State& state) {
  const std::string line = SampleLine();
  for (auto _ : state) benchmark::DoNotOptimize(observe::ParseObservationLine(line));
}
BENCHMARK(BM_ParseLine);

void BM_EnrichObservation(benchmark::State& state) {
  const observe::Observation parsed = *observe::ParseObservationLine(SampleLine());
  for (auto _ : state) {
    // Enrichment changes its argument in place, so each round needs a fresh copy; otherwise later
    // rounds would work on an already enriched one. The copy is part of the measured time.
    observe::Observation o = parsed;
    observe::EnrichObservation(&o);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_EnrichObservation);

void BM_ObservationJSON(benchmark::State& state) {
  // Parsed once outside the loop, so the time is that of the encoding alone.
  const observe::Observation o = *observe::ParseObservationLine(SampleLine());
  for (auto _ : state) benchmark::DoNotOptimize(observe::ObservationJson(o));
}
BENCHMARK(BM_ObservationJSON);

void BM_ObservationID(benchmark::State& state) {
  const observe::Observation o = *observe::ParseObservationLine(SampleLine());
  for (auto _ : state) benchmark::DoNotOptimize(storage::ObservationId(o));
}
BENCHMARK(BM_ObservationID);

}  // namespace

// A mode needs its word and the right number of arguments. "import IN.jsonl" without a DB matches
// none, goes on to the benchmark library, is reported there as unrecognized and ends with 1.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "generate" && argc == 5) return Generate(argv[2], std::stoll(argv[3]), std::stoull(argv[4]));
  if (cmd == "import" && (argc == 4 || argc == 5)) return Import(argv[2], argv[3], argc == 5 ? argv[4] : "normal");
  if (cmd == "phases" && argc == 3) return Phases(argv[2]);
  if (cmd == "open" && argc == 3) return OpenClose(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
