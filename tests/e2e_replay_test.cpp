// Replay end to end: simulated sessions written by the session simulator, replayed into a
// data folder, and checked against the outcome the simulator says they hold.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/sha256.h"
#include "capture/live_session.h"
#include "capture/replay.h"
#include "observe/observation.h"
#include "storage/bookkeeping.h"
#include "storage/power_history.h"
#include "storage/import.h"
#include "storage/store.h"
#include "storage/store_internal.h"
#include "support/pcap_writer.h"
#include "support/sfs_encoder.h"
#include "support/storage_fixtures.h"

namespace ostvald::capture {
namespace {

namespace fs = std::filesystem;
using testsupport::RawDb;
using testsupport::TempDir;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a command line through the shell, with standard output and error kept apart.
Outcome Shell(const std::string& command, const fs::path& scratch) {
  const fs::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
  const int status = std::system((command + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = base::ReadFile(out).value_or("");
  r.err = base::ReadFile(err).value_or("");
  return r;
}

// Writes a simulated session and returns its expected outcome.
nlohmann::json Simulate(const fs::path& capture, const std::string& options, const fs::path& scratch) {
  const fs::path expect = capture.string() + ".expect.json";
  Outcome r = Shell(std::string(OSTVALD_SIMULATE) + " -out '" + capture.string() + "' -expect '" + expect.string() + "' " +
                    options,
                scratch);
  EXPECT_EQ(r.code, 0) << r.err;
  return nlohmann::json::parse(base::ReadFile(expect).value_or("{}"));
}

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The stored observations and formations, in a form two databases can be compared by.
std::vector<std::string> StoredRows(const fs::path& db) {
  RawDb raw(db);
  std::vector<std::string> rows = raw.Rows("SELECT id, command, owner_uid, power, cur_hp FROM observations ORDER BY id");
  for (const std::string& r : raw.Rows("SELECT observation_id, classification, squad_slot, power FROM formations "
                                       "ORDER BY observation_id"))
    rows.push_back("formation " + r);
  for (const std::string& r :
       raw.Rows("SELECT owner_uid, squad_slot, observation_id, power FROM current_formations ORDER BY 1, 2"))
    rows.push_back("current " + r);
  return rows;
}

constexpr const char* kSession = "-seed 11 -players 12 -minutes 14";

class ReplayE2E : public ::testing::Test {
 protected:
  fs::path Capture(const std::string& name, const std::string& options, nlohmann::json* expected = nullptr) {
    const fs::path path = dir_ / name;
    nlohmann::json e = Simulate(path, options, dir_.path());
    if (expected) *expected = e;
    return path;
  }
  ReplayRequest Request(const fs::path& capture, const fs::path& data, const std::string& uid = "7001") {
    ReplayRequest request;
    request.in = capture.string();
    request.out = (data / "sessions" / "latest.jsonl").string();
    request.uid = uid;
    return request;
  }

  TempDir dir_;
};

TEST_F(ReplayE2E, SimulatedSessionGivesItsExpectedOutcome) {
  nlohmann::json want;
  const fs::path capture = Capture("session.pcap", kSession, &want);
  const fs::path data = dir_ / "data";
  auto result = ReplayCapture(Request(capture, data));
  ASSERT_TRUE(result) << result.error().text();

  EXPECT_EQ(result->conversations, want["conversations"].get<int64_t>());
  EXPECT_EQ(result->plain_conversations, want["plainConversations"].get<int64_t>());
  EXPECT_EQ(result->decoded_frames, want["decodedFrames"].get<int64_t>());
  EXPECT_EQ(result->own_alliance_records, want["ownAllianceRecords"].get<int64_t>());
  EXPECT_EQ(result->new_stored_records, want["storedObservations"].get<int64_t>());
  EXPECT_EQ(result->database, (data / "observer.db").string());
  EXPECT_EQ(result->jsonl_export, (data / "observations" / "observations.jsonl").string());
  EXPECT_EQ(result->observer.uid, "7001");
  EXPECT_EQ(result->observer.name, want["name"].get<std::string>());
  EXPECT_EQ(result->observer.server, want["server"].get<std::string>());
  EXPECT_EQ(result->observer.alliance_id, want["allianceId"].get<std::string>());
  EXPECT_EQ(result->observer.alliance_abbr, want["allianceAbbr"].get<std::string>());

  // The session file: one line per own-alliance sighting, every one of the own alliance.
  const std::vector<std::string> lines = Lines(data / "sessions" / "latest.jsonl");
  ASSERT_EQ(int64_t(lines.size()), want["ownAllianceRecords"].get<int64_t>());
  for (const std::string& line : lines) {
    auto record = observe::ParseObservationLine(line);
    ASSERT_TRUE(record) << line;
    EXPECT_TRUE(record->alliance_confirmed);
    EXPECT_EQ(record->alliance_id, want["allianceId"].get<std::string>());
  }
  EXPECT_EQ(Lines(data / "observations" / "observations.jsonl").size(), lines.size());

  RawDb db(data / "observer.db");
  EXPECT_EQ(db.Int("SELECT count(*) FROM observations"), want["storedObservations"].get<int64_t>());
  EXPECT_EQ(db.Int("SELECT count(*) FROM formations"), want["formations"].get<int64_t>());
  EXPECT_EQ(db.Int("SELECT count(*) FROM current_formations"), want["currentFormations"].get<int64_t>());
  EXPECT_EQ(db.Text("SELECT uid || '|' || name || '|' || alliance_id FROM observer_identity"),
            "7001|" + want["name"].get<std::string>() + "|" + want["allianceId"].get<std::string>());
  EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");

  // Every current formation belongs to an own (owner, slot) of the session, and a trusted
  // peak never exceeds the strongest sighting of its slot.
  std::map<std::pair<std::string, int64_t>, int64_t> peaks;
  for (const auto& p : want["peakPower"])
    peaks[{p["ownerUid"].get<std::string>(), p["squadSlot"].get<int64_t>()}] = p["power"].get<int64_t>();
  for (const std::string& row : db.Rows("SELECT owner_uid || ',' || squad_slot FROM current_formations")) {
    const auto comma = row.find(',');
    EXPECT_TRUE(peaks.contains({row.substr(0, comma), std::stoll(row.substr(comma + 1))})) << row;
  }
  std::vector<observe::Observation> trusted;
  ASSERT_TRUE(storage::WithStore(data / "observer.db", [&](storage::Store& store) -> base::Status {
    auto got = store.ConfirmedObservations(base::Context::Background(), 0);
    if (!got) return std::unexpected(got.error());
    trusted = std::move(*got);
    return base::Ok();
  }));
  EXPECT_FALSE(trusted.empty());
  for (const observe::Observation& o : trusted) {
    auto peak = peaks.find({o.owner_uid, o.squad_slot});
    ASSERT_NE(peak, peaks.end()) << o.owner_uid << " slot " << o.squad_slot;
    EXPECT_LE(o.power, peak->second);
  }

  // Each screen the officer opened filled its board, and the replay saved every one.
  const struct {
    const char* board;
    const char* count_sql;
    int64_t want;  // -1: at least one row
  } boards[] = {
      {"desert", "SELECT count(*) FROM desert_participants", -1},
      {"canyon", "SELECT count(*) FROM canyon_participants", -1},
      {"VS days", "SELECT count(DISTINCT day) FROM vs_day_rows", 2},
      {"member list", "SELECT count(*) FROM member_list_rows", 3},
      {"donation weeks", "SELECT count(*) FROM bookkeeping_blobs WHERE kind = 'donation_weeks'", 1},
      {"league", "SELECT count(*) FROM bookkeeping_blobs WHERE kind = 'league'", 1},
      {"trains", "SELECT count(*) FROM bookkeeping_blobs WHERE kind = 'trains'", 1},
      {"trucks", "SELECT count(*) FROM bookkeeping_blobs WHERE kind = 'trucks'", 1},
      {"alliance power", "SELECT count(*) FROM bookkeeping_blobs WHERE kind = 'alliance_power'", 1},
      {"skyshark", "SELECT count(*) FROM bookkeeping_blobs WHERE kind = 'skyshark'", 1},
      {"events", "SELECT count(*) FROM bookkeeping_blobs WHERE kind = 'events'", 1},
      {"virus resistance", "SELECT count(*) FROM virus_stats", 1},
      {"initiator virus", "SELECT count(*) FROM initiator_virus", want["initiatorVirus"].get<int64_t>()},
  };
  for (const auto& b : boards) {
    const int64_t got = db.Int(b.count_sql);
    if (b.want < 0) {
      EXPECT_GT(got, 0) << b.board;
    } else {
      EXPECT_EQ(got, b.want) << b.board;
    }
  }

  // The same capture again adds nothing.
  auto again = ReplayCapture(Request(capture, data));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->new_stored_records, 0);
  EXPECT_EQ(again->own_alliance_records, result->own_alliance_records);
  EXPECT_EQ(db.Int("SELECT count(*) FROM observations"), want["storedObservations"].get<int64_t>());
  EXPECT_EQ(Lines(data / "observations" / "observations.jsonl").size(), lines.size());
}

// Every row of every table, with its rowid where it has one: two dumps are equal only when
// no row was added, removed, moved or changed.
std::vector<std::string> Dump(const fs::path& db) {
  RawDb raw(db);
  std::vector<std::string> dump;
  for (const std::string& table :
       raw.Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    const bool rowid = raw.Int("SELECT count(*) FROM sqlite_master WHERE name = '" + table +
                               "' AND sql LIKE '%WITHOUT ROWID%'") == 0;
    std::vector<std::string> rows = raw.Rows(std::string("SELECT ") + (rowid ? "rowid, " : "") + "* FROM \"" + table + "\"");
    std::sort(rows.begin(), rows.end());
    for (std::string& r : rows) dump.push_back(table + ": " + r);
  }
  std::sort(dump.begin(), dump.end());
  return dump;
}

// A capture made months ago is stored at its own time: the records, the power history, the
// boards and the VS week are those of the day it was captured, not of the day it was
// replayed. Replaying it again then changes nothing at all.
TEST_F(ReplayE2E, AnOldCaptureKeepsItsDatesAndReplaysAgainUnchanged) {
  // The simulator's sessions begin on Tuesday 2026-06-16 at 08:00 UTC and last minutes.
  const fs::path capture = Capture("june.pcap", kSession);
  const fs::path data = dir_ / "data";
  auto first = ReplayCapture(Request(capture, data));
  ASSERT_TRUE(first) << first.error().text();
  const std::string day = "2026-06-16";
  auto on_capture_day = [&](const std::string& sql) {
    std::vector<std::string> times = RawDb(data / "observer.db").Rows(sql);
    EXPECT_FALSE(times.empty()) << sql;
    for (const std::string& t : times) EXPECT_TRUE(t.starts_with(day)) << sql << ": " << t;
  };

  for (const std::string& line : Lines(data / "sessions" / "latest.jsonl")) {
    auto record = observe::ParseObservationLine(line);
    ASSERT_TRUE(record);
    EXPECT_TRUE(base::FormatRfc3339(record->timestamp).starts_with(day)) << line;
  }
  on_capture_day("SELECT observed_at FROM observations");
  on_capture_day("SELECT updated_at FROM current_formations");
  on_capture_day("SELECT updated_at FROM confirmed_hwm");
  on_capture_day("SELECT updated_at FROM players");
  on_capture_day("SELECT updated_at FROM alliances");
  on_capture_day("SELECT updated_at FROM vs_day_meta");
  on_capture_day("SELECT updated_at FROM member_list_meta");
  on_capture_day("SELECT updated_at FROM desert_event");
  on_capture_day("SELECT updated_at FROM virus_stats");

  std::set<std::string> history_days, vs_weeks;
  ASSERT_TRUE(storage::WithStore(data / "observer.db", [&](storage::Store& store) -> base::Status {
    const base::Context ctx = base::Context::Background();
    auto history = storage::ReadPowerHistory(store, ctx, "7001");
    if (!history) return std::unexpected(history.error());
    for (const auto& squad : history->squads)
      for (const auto& point : squad.points) history_days.insert(point.at.substr(0, 10));
    auto weeks = storage::LoadVsWeeks(store, ctx);
    if (!weeks) return std::unexpected(weeks.error());
    for (const auto& [monday, _] : *weeks) vs_weeks.insert(monday);
    return base::Ok();
  }));
  EXPECT_EQ(history_days, std::set<std::string>{day});
  // The game week of Tuesday 16 June began on Monday 15 June.
  EXPECT_EQ(vs_weeks, std::set<std::string>{"2026-06-15"});

  // The same capture again: nothing new, and not one stored row different. Two counters are
  // left out: a home or scouting sighting near a squad's power still takes the current
  // formation during the import, and the maintenance after it gives the slot back to its
  // march, so a few writes come and go (and count) while every row ends as it was.
  auto without_counters = [](std::vector<std::string> dump) {
    std::erase_if(dump, [](const std::string& row) {
      return row.starts_with("status_changes: ") || row.starts_with("maintenance_generation: ");
    });
    return dump;
  };
  const std::vector<std::string> before = without_counters(Dump(data / "observer.db"));
  auto again = ReplayCapture(Request(capture, data));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->new_stored_records, 0);
  const std::vector<std::string> after = without_counters(Dump(data / "observer.db"));
  std::vector<std::string> gone, came;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(came));
  // Only the start of each row: enough to tell which table and row moved.
  for (const std::string& row : gone) ADD_FAILURE() << "the second replay changed " << row.substr(0, 200);
  for (const std::string& row : came) ADD_FAILURE() << "the second replay wrote " << row.substr(0, 200);
}

// The same session in every capture layout gives the same database.
TEST_F(ReplayE2E, EveryCaptureLayoutGivesTheSameDatabase) {
  const fs::path reference_data = dir_ / "reference";
  ASSERT_TRUE(ReplayCapture(Request(Capture("ref.pcap", kSession), reference_data)));
  const std::vector<std::string> reference = StoredRows(reference_data / "observer.db");
  ASSERT_FALSE(reference.empty());
  const struct {
    const char* name;
    const char* options;
  } layouts[] = {
      {"nanoseconds", "-ns"},
      {"big-endian-ns", "-byte-order big -ns"},
      {"pcapng", "-format pcapng"},
      {"pcapng-big-endian", "-format pcapng -byte-order big"},
      {"vlan", "-vlan"},
      {"ipv6-vlan", "-ipv6 -vlan"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path data = dir_ / layout.name;
    const fs::path capture = Capture(std::string(layout.name) + ".cap", std::string(kSession) + " " + layout.options);
    auto result = ReplayCapture(Request(capture, data));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(StoredRows(data / "observer.db"), reference);
  }
}

// What the boards left in a store: the row count of every board table.
std::vector<std::string> BoardCounts(const fs::path& db) {
  RawDb raw(db);
  std::vector<std::string> counts;
  for (const char* table : {"desert_event", "desert_participants", "canyon_event", "canyon_participants",
                            "virus_stats", "initiator_virus", "vs_day_meta", "vs_day_rows", "member_list_meta",
                            "member_list_rows", "bookkeeping_blobs"})
    counts.push_back(std::string(table) + "=" + std::to_string(raw.Int(std::string("SELECT count(*) FROM ") + table)));
  return counts;
}

}  // namespace

// Reaches the catch-up of a live session without ticking it.
class LiveSessionTestPeer {
 public:
  static base::Result<int64_t> CatchUp(LiveSession& s) {
    std::lock_guard lock(s.mu_);
    return s.CatchUpFromPcap();
  }
};

namespace {

// The three whole-file passes over one capture fill the store alike: the replay, the
// finalisation of a console capture (every board included), and the live session's catch-up.
TEST_F(ReplayE2E, ReplayFinalisationAndCatchUpGiveTheSameStore) {
  const fs::path capture = Capture("session.pcap", "-seed 3 -players 10 -minutes 12");
  const fs::path replayed = dir_ / "replayed", finalised = dir_ / "finalised", caught_up = dir_ / "caught-up";
  ASSERT_TRUE(ReplayCapture(Request(capture, replayed)));
  auto st = FinalizeCapture(capture.string(), (finalised / "sessions" / "latest.jsonl").string(), "7001", "", "", "");
  ASSERT_TRUE(st) << st.error().text();
  auto session = NewLiveSession(capture.string(), (caught_up / "sessions" / "live.jsonl").string(), "7001", "", "", "");
  auto added = LiveSessionTestPeer::CatchUp(*session);
  ASSERT_TRUE(added) << added.error().text();

  const std::vector<std::string> reference = StoredRows(replayed / "observer.db");
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(StoredRows(finalised / "observer.db"), reference);
  // The catch-up saves no boards of its own (the live pass does), and the current
  // formations follow the member list: its observations and formations must agree.
  auto sightings = [](std::vector<std::string> rows) {
    std::erase_if(rows, [](const std::string& r) { return r.starts_with("current "); });
    return rows;
  };
  EXPECT_EQ(sightings(StoredRows(caught_up / "observer.db")), sightings(reference));
  EXPECT_EQ(*added, RawDb(replayed / "observer.db").Int("SELECT count(*) FROM observations"));
  // Every board the replay saved, the finalisation saved too (it used to keep only VS days).
  const std::vector<std::string> boards = BoardCounts(replayed / "observer.db");
  EXPECT_TRUE(std::any_of(boards.begin(), boards.end(), [](const std::string& c) { return !c.ends_with("=0"); }));
  EXPECT_EQ(BoardCounts(finalised / "observer.db"), boards);
  // The lines carry the time of decoding; their number is what must agree.
  EXPECT_EQ(Lines(finalised / "sessions" / "latest.jsonl").size(), Lines(replayed / "sessions" / "latest.jsonl").size());
  EXPECT_EQ(Lines(finalised / "observations" / "observations.jsonl").size(),
            Lines(replayed / "observations" / "observations.jsonl").size());
  EXPECT_EQ(Lines(caught_up / "observations" / "observations.jsonl").size(),
            Lines(replayed / "observations" / "observations.jsonl").size());
}

// The import writes the change-log marks of its batches itself; every other writer leaves
// them to the triggers. Both must leave the same marks: for a fresh store, for the same
// records saved again, and for records whose formation or first hero comes back after
// another tool removed it.
TEST_F(ReplayE2E, ImportLeavesTheChangeLogTheTriggersWould) {
  const fs::path capture = Capture("session.pcap", "-seed 3 -players 10 -minutes 12 -size-mb 2");
  ASSERT_TRUE(ReplayCapture(Request(capture, dir_ / "replayed")));
  std::vector<observe::Observation> records;
  for (const std::string& line : Lines(dir_ / "replayed" / "sessions" / "latest.jsonl")) {
    auto record = observe::ParseObservationLine(line);
    ASSERT_TRUE(record) << line;
    records.push_back(std::move(*record));
  }
  // A record without an owner but with heroes marks the "ownerless" step when its formation is new.
  testsupport::Sighting ownerless;
  ownerless.owner = "";
  ownerless.slot = 2;
  ownerless.alliance_id = records.front().alliance_id;
  records.push_back(testsupport::MakeSighting(ownerless));
  ASSERT_GT(records.size(), 1000u);  // more than one batch

  const fs::path bulk = dir_ / "bulk.db", per_row = dir_ / "per-row.db";
  auto change_log = [](const fs::path& db) {
    RawDb raw(db);
    std::vector<std::string> rows = raw.Rows("SELECT owner_uid, squad_slot, gen FROM maintenance_slots ORDER BY 1, 2");
    for (const std::string& r : raw.Rows("SELECT step, gen FROM maintenance_steps ORDER BY 1")) rows.push_back(r);
    return rows;
  };
  const base::Context ctx = base::Context::Background();
  auto save_both = [&](const char* round) {
    SCOPED_TRACE(round);
    {
      storage::Store store = *storage::Store::Open(bulk);
      std::vector<storage::PreparedObservation> ready;
      for (const observe::Observation& r : records) ready.push_back(storage::PrepareObservation(r));
      storage::Import import(store, ctx, "session", "", "");
      ASSERT_TRUE(import.Begin());
      ASSERT_TRUE(import.Add(std::span(ready).first(1)));
      // The batch's own connection writes without the triggers; any other still sees them.
      EXPECT_FALSE(*storage::ChangeMarkTriggersAsMade(store.db()));
      EXPECT_EQ(RawDb(bulk).Int("SELECT count(*) FROM sqlite_master WHERE name = 'maintenance_hero_insert'"), 1);
      ASSERT_TRUE(import.Add(std::span(ready).subspan(1)));
      ASSERT_TRUE(import.Finish().status);
      EXPECT_TRUE(*storage::ChangeMarkTriggersAsMade(store.db()));
      ASSERT_TRUE(store.Close());
    }
    {
      storage::Store store = *storage::Store::Open(per_row);
      for (const observe::Observation& r : records) {
        storage::PreparedObservation ready = storage::PrepareObservation(r);
        ASSERT_TRUE(store.Save(ctx, ready.record, ready.json, ""));
      }
      ASSERT_TRUE(store.Close());
    }
    EXPECT_EQ(change_log(bulk), change_log(per_row));
    EXPECT_EQ(StoredRows(bulk), StoredRows(per_row));
  };
  save_both("fresh stores");
  ASSERT_FALSE(change_log(bulk).empty());
  // Opening the store maintains the slots marked and forgets the marks.
  save_both("the same records again");
  for (const fs::path& db : {bulk, per_row}) {
    RawDb raw(db);
    raw.Exec("DELETE FROM formations WHERE observation_id IN (SELECT observation_id FROM formations"
             " WHERE squad_slot BETWEEN 1 AND 4 ORDER BY observation_id LIMIT 3)");
    raw.Exec("DELETE FROM formation_heroes WHERE observation_id IN (SELECT observation_id FROM formations"
             " WHERE squad_slot BETWEEN 1 AND 4 ORDER BY observation_id DESC LIMIT 3)");
  }
  save_both("formations and heroes removed by another tool");
}

TEST_F(ReplayE2E, CommandLineReplayAndImportIntoAFreshFolder) {
  nlohmann::json want;
  const fs::path capture = Capture("session.pcap", "-seed 5 -players 6 -minutes 6 -screens none", &want);
  const fs::path data = dir_ / "data";
  const std::string observer = OSTVALD_BINARY;
  Outcome replayed = Shell(observer + " replay -in '" + capture.string() + "' -out '" +
                           (data / "sessions" / "latest.jsonl").string() + "' -uid 7001",
                       dir_.path());
  ASSERT_EQ(replayed.code, 0) << replayed.err;
  nlohmann::json printed = nlohmann::json::parse(replayed.out);
  // The key order is checked on the text itself.
  EXPECT_TRUE(replayed.out.starts_with("{\n  \"mode\": \"offline-pcap-replay\",\n  \"conversations\": ")) << replayed.out;
  EXPECT_LT(replayed.out.find("\"observer\""), replayed.out.find("\"database\""));
  EXPECT_EQ(printed["ownAllianceRecords"].get<int64_t>(), want["ownAllianceRecords"].get<int64_t>());
  EXPECT_EQ(printed["rawUpload"].get<std::string>(), "forbidden");
  EXPECT_EQ(printed["websiteUpload"].get<std::string>(), "disabled");
  EXPECT_EQ(printed["observer"]["uid"].get<std::string>(), "7001");

  const fs::path fresh = dir_ / "fresh";
  Outcome imported = Shell(observer + " import-jsonl -in '" + (data / "sessions" / "latest.jsonl").string() +
                           "' -data-dir '" + fresh.string() + "' -uid 7001",
                       dir_.path());
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(imported.out, "Imported " + std::to_string(want["storedObservations"].get<int64_t>()) +
                              " new own-alliance observations into " + (fresh / "observer.db").string() + "\n");
  EXPECT_EQ(StoredRows(fresh / "observer.db"), StoredRows(data / "observer.db"));
  RawDb db(fresh / "observer.db");
  EXPECT_EQ(db.Text("SELECT uid || '|' || name || '|' || alliance_abbr FROM observer_identity"),
            "7001|Officer|" + want["allianceAbbr"].get<std::string>());

  // A file without a single record of the allowed account is refused.
  Outcome foreign = Shell(observer + " import-jsonl -in '" + (data / "sessions" / "latest.jsonl").string() +
                          "' -data-dir '" + (dir_ / "other").string() + "' -uid 4242",
                      dir_.path());
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err, "ostvald-observer: refusing import: disposable UID 4242 was not found\n");
}

TEST_F(ReplayE2E, CaptureOfAnotherAccountIsRefusedAndLeavesNoOutput) {
  const fs::path capture = Capture("session.pcap", "-seed 3 -players 4 -minutes 3 -uid 7001");
  const fs::path data = dir_ / "data";
  const fs::path out = data / "sessions" / "latest.jsonl";
  // The output of an earlier session is there; the refusal removes it.
  ASSERT_TRUE(base::MakeDirs(out.parent_path()));
  ASSERT_TRUE(base::WriteFileAtomic(out, "{\"command\":\"old\"}\n"));
  Outcome r = Shell(std::string(OSTVALD_BINARY) + " replay -in '" + capture.string() + "' -out '" + out.string() +
                    "' -uid 9999",
                dir_.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ostvald-observer: refusing capture for UID 7001; allowed disposable UID is 9999\n");
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(data / "observer.db"));
}

// Server and alliance guards of a capture session's replay.
TEST_F(ReplayE2E, ServerAndAllianceGuardsRemoveTheOutput) {
  const fs::path capture = Capture("session.pcap", "-seed 4 -players 4 -minutes 3 -server 12 -tag ABC");
  const fs::path data = dir_ / "data";
  ReplayRequest wrong_server = Request(capture, data);
  wrong_server.expected_server = "1099";
  auto refused = ReplayCapture(wrong_server);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing capture for server 1012; enrolled observer server is 1099");
  EXPECT_FALSE(fs::exists(wrong_server.out));

  ReplayRequest wrong_alliance = Request(capture, data);
  wrong_alliance.expected_server = "1012";
  wrong_alliance.expected_alliance_tag = "XYZ";
  refused = ReplayCapture(wrong_alliance);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing capture for alliance ABC; enrolled observer alliance is XYZ");
  EXPECT_FALSE(fs::exists(wrong_alliance.out));
  RawDb db(data / "observer.db");
  EXPECT_EQ(db.Int("SELECT count(*) FROM observations"), 0);
  EXPECT_EQ(db.Int("SELECT count(*) FROM observer_identity"), 0);

  ReplayRequest right = wrong_alliance;
  right.expected_alliance_tag = "abc";
  auto accepted = ReplayCapture(right);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_GT(accepted->new_stored_records, 0);
}

// Bad input is replayed as far as it goes: nothing crashes, every stored observation is one
// of the session file's lines, and the database passes its integrity check.
void ExpectConsistent(const fs::path& data, const ReplayResult& result) {
  const std::vector<std::string> lines = Lines(data / "sessions" / "latest.jsonl");
  EXPECT_EQ(int64_t(lines.size()), result.own_alliance_records);
  RawDb db(data / "observer.db");
  EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.Text("PRAGMA foreign_key_check"), "");
  EXPECT_LE(db.Int("SELECT count(*) FROM observations"), int64_t(lines.size()));
}

namespace ts = testsupport;

// A game command from the server, as the game frames it.
base::Bytes ServerCommand(const std::string& command, const ts::ObjectBuilder& params) {
  auto p = ts::ObjectBuilder().Put("c", command).PutObject("p", params);
  return ts::WriteFrame(ts::ObjectBuilder().PutByte("c", 1).PutShort("a", 13).PutObject("p", p).Build());
}

// The reply to "init": the observer's own account and a lighthouse, which is what makes the
// decoder take the account from it. `extra` adds keys to the parameters.
ts::ObjectBuilder InitParams(ts::ObjectBuilder extra = {}) {
  extra.PutObject("user", ts::ObjectBuilder().Put("uid", "7001").Put("name", "Officer"));
  extra.PutObject("lighthouse", ts::ObjectBuilder().PutInt("brightnessLevel", 2));
  return extra;
}

base::Bytes OwnMarch(const std::string& uuid) {
  auto m = ts::ObjectBuilder().Put("uuid", uuid).Put("ownerUid", "7001").Put("ownerName", "Officer");
  m.Put("allianceId", "a1b2").Put("allianceAbbr", "ABC").PutInt("target", 1).PutLong("power", 900000);
  return ServerCommand("push.world.march.new", ts::ObjectBuilder().PutObject("march", m));
}

// One game connection: the login (when given), then the server's messages.
void WriteSession(const fs::path& file, const std::optional<ts::ObjectBuilder>& login,
                  const std::vector<base::Bytes>& server) {
  ts::CaptureBuilder capture;
  ts::TcpConnection conn(capture, "192.168.1.20", 50000, "203.0.113.10", 12051);
  conn.Handshake();
  if (login)
    conn.ClientSends(ts::WriteFrame(ts::ObjectBuilder().PutByte("c", 0).PutShort("a", 1).PutObject("p", *login).Build()));
  for (const base::Bytes& message : server) conn.ServerSends(message);
  ASSERT_TRUE(capture.WriteClassic(file));
}

std::string StoredIdentity(const fs::path& data) {
  RawDb raw(data / "observer.db");
  return raw.Text("SELECT uid||'|'||name||'|'||server||'|'||alliance_id FROM observer_identity");
}

// A capture that carries no login (capture started after it) but shows the account: the
// stored server, which only a login tells, stays.
TEST_F(ReplayE2E, CaptureWithoutLoginKeepsTheStoredIdentity) {
  const fs::path with_login = dir_ / "with-login.pcap", without = dir_ / "without-login.pcap";
  WriteSession(with_login, ts::ObjectBuilder().Put("un", "7001").Put("zn", "S1012"),
               {ServerCommand("init", InitParams()), OwnMarch("m-1")});
  WriteSession(without, std::nullopt, {ServerCommand("init", InitParams()), OwnMarch("m-2")});
  const fs::path data = dir_ / "data";
  auto first = ReplayCapture(Request(with_login, data));
  ASSERT_TRUE(first) << first.error().text();
  const std::string identity = StoredIdentity(data);
  ASSERT_TRUE(identity.starts_with("7001|Officer|1012|")) << identity;
  auto second = ReplayCapture(Request(without, data, ""));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->observer.uid, "7001");
  EXPECT_EQ(StoredIdentity(data), identity);
}

// Credentials planted in the login and in the "init" reply, under every kind of name a
// credential goes by, reach no file of the data root: not as they are, not in Base64, not
// in hexadecimal.
TEST_F(ReplayE2E, NoPlantedCredentialReachesAnyFileOfTheDataRoot) {
  const std::vector<std::string> keys = {
      "passwd", "pwd", "pass", "auth", "authorization", "sign", "signature", "apiKey", "jwt", "sid", "credential",
      "privateKey", "otp", "pin", "authKey", "ticket", "loginKey", "accessToken", "deviceId", "email", "X-Session-Id",
      "refresh_token", "Cookie", "clientSecret", "otpCode", "userPassword"};
  auto value_of = [](const std::string& key) { return "planted-" + key + "-Zq81xv0Lm"; };
  ts::ObjectBuilder login = ts::ObjectBuilder().Put("un", "7001").Put("zn", "S1012");
  ts::ObjectBuilder init, nested;
  ts::ArrayBuilder listed;
  for (const std::string& key : keys) {
    login.Put(key, value_of(key));
    init.Put(key, value_of(key));
    nested.Put(key, value_of(key));
    listed.AddObject(ts::ObjectBuilder().Put(key, value_of(key)).PutInt("level", 3));
  }
  init.PutObject("account", nested).PutArray("devices", listed).PutInt("worldId", 12);
  const fs::path capture = dir_ / "planted.pcap";
  WriteSession(capture, login, {ServerCommand("init", InitParams(init)), OwnMarch("m-1")});
  const fs::path data = dir_ / "data";
  auto result = ReplayCapture(Request(capture, data));
  ASSERT_TRUE(result) << result.error().text();
  // The sample is there, with the game's own keys: it is the credentials that are missing.
  const std::string sample = base::ReadFile(data / "discovery" / "sample-init.json").value_or("");
  EXPECT_NE(sample.find("worldId"), std::string::npos) << sample;

  std::vector<std::pair<std::string, std::string>> needles;  // form, text
  for (const std::string& key : keys) {
    const std::string v = value_of(key);
    needles.push_back({key + " plain", v});
    needles.push_back({key + " base64", base::Base64Encode(base::AsBytes(v))});
    needles.push_back({key + " hex", base::HexEncode(base::AsBytes(v))});
  }
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string content = base::ReadFile(entry.path()).value_or("");
    for (const auto& [form, text] : needles)
      EXPECT_EQ(content.find(text), std::string::npos) << form << " in " << entry.path();
  }
  EXPECT_GE(files, 4);  // the database, the session file, the export, the samples
}

TEST_F(ReplayE2E, TruncatedAndDamagedCapturesReplayAsFarAsTheyGo) {
  nlohmann::json want;
  const fs::path capture = Capture("session.pcap", "-seed 9 -players 8 -minutes 8", &want);
  const std::string bytes = base::ReadFile(capture).value();
  const int64_t full = want["ownAllianceRecords"].get<int64_t>();
  const struct {
    const char* name;
    std::string content;
    bool damaged;
  } cases[] = {
      {"cut-in-half", bytes.substr(0, bytes.size() / 2), true},
      {"cut-at-three-quarters-mid-record", bytes.substr(0, bytes.size() * 3 / 4 + 7), true},
      {"header-only", bytes.substr(0, 24), false},
      {"garbage-over-the-middle", [&] {
         std::string damaged = bytes;
         for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 4000; ++i) damaged[i] = char(i * 7919 % 251);
         return damaged;
       }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / (std::string(c.name) + ".pcap");
    ASSERT_TRUE(base::WriteFileAtomic(file, c.content));
    const fs::path data = dir_ / c.name;
    auto result = ReplayCapture(Request(file, data, ""));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_LE(result->own_alliance_records, full);
    EXPECT_EQ(result->damage.Any(), c.damaged) << result->damage.Text();
    if (c.damaged) {
      EXPECT_GE(result->damage.offset, 24u);
      EXPECT_LT(result->damage.offset, c.content.size());
    }
    ExpectConsistent(data, *result);
  }
}

// A game stream with garbage between frames and frames that break every limit: the stream
// is read up to the first broken frame, later streams still decode.
TEST_F(ReplayE2E, BrokenFramesEndOnlyTheirOwnStream) {
  namespace ts = testsupport;
  ts::CaptureBuilder capture;
  auto login = ts::ObjectBuilder().PutByte("c", 0).PutShort("a", 1).PutObject(
      "p", ts::ObjectBuilder().Put("un", "7001").Put("zn", "S1012"));
  auto march = [](const std::string& uuid) {
    auto m = ts::ObjectBuilder().Put("uuid", uuid).Put("ownerUid", "7001").Put("ownerName", "Officer");
    m.Put("allianceId", "a1b2").Put("allianceAbbr", "ABC").PutInt("target", 1).PutLong("power", 900000);
    auto p = ts::ObjectBuilder().Put("c", "push.world.march.new").PutObject("p", ts::ObjectBuilder().PutObject("march", m));
    return ts::WriteFrame(ts::ObjectBuilder().PutByte("c", 1).PutShort("a", 13).PutObject("p", p).Build());
  };
  const base::Bytes object = ts::ObjectBuilder().Put("k", "v").Build();
  const std::vector<base::Bytes> broken = {
      ts::WriteFrame(object, {.big_length = true, .length_field = 70u << 20}),          // over the frame limit
      ts::WriteFrame(object, {.compression = ts::Compression::kZstd, .uncompressed_length = 80u << 20}),
      base::Bytes{0x20, 0x00, 0x05, 'j', 'u', 'n', 'k', '!'},                            // zlib that is not zlib
      base::Bytes{0x80, 0x00, 0x03, 0x12, 0x00, 0x01},                                    // object cut short
      base::Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'},                     // not a frame at all
  };
  uint16_t port = 50000;
  for (const base::Bytes& bad : broken) {
    ts::TcpConnection conn(capture, "192.168.1.20", port, "203.0.113.10", 12051);
    conn.Handshake().ClientSends(ts::WriteFrame(login.Build()));
    conn.ServerSends(march("before-" + std::to_string(port))).ServerSends(bad).ServerSends(march("after-" + std::to_string(port)));
    ++port;
  }
  const fs::path file = dir_ / "broken.pcap";
  ASSERT_TRUE(capture.WriteClassic(file));
  const fs::path data = dir_ / "data";
  auto result = ReplayCapture(Request(file, data));
  ASSERT_TRUE(result) << result.error().text();
  // Each stream gives its march before the broken frame. The object cut short is a frame
  // whose body fails to decode: skipped, and its stream goes on.
  std::set<std::string> uuids;
  for (const std::string& line : Lines(data / "sessions" / "latest.jsonl")) uuids.insert(observe::ParseObservationLine(line)->uuid);
  for (uint16_t p = 50000; p < port; ++p) EXPECT_TRUE(uuids.contains("before-" + std::to_string(p))) << p;
  EXPECT_TRUE(uuids.contains("after-50003"));
  EXPECT_FALSE(uuids.contains("after-50000"));
  EXPECT_FALSE(uuids.contains("after-50004"));
  ExpectConsistent(data, *result);
}

}  // namespace
}  // namespace ostvald::capture
