/*
 * Supplies store tests with made-up march observations and direct access to a database file.
 * MakeSighting fills an Observation from a few varied fields and fixed values, and SightingLine
 * turns it into one line of JSON. RawDb owns a SQLite handle for its lifetime; Int builds on Text
 * and Text on Rows, so a failing query throws from each of them.
 */
#include "support/storage_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace ostvald::testsupport {

namespace fs = std::filesystem;


observe::Observation MakeSighting(const Sighting& s) {
  observe::Observation o;
  o.timestamp = base::Time::FromUnix(s.timestamp_unix);
  o.command = s.command;
  o.relationship = "same_alliance";
  o.alliance_confirmed = true;
  o.owner_uid = s.owner;
  o.owner_name = "Player " + s.owner;
  o.player_server = 1234;
  o.owner_hq_level = 25;
  o.alliance_id = s.alliance_id;
  o.alliance_name = "North Wind";
  o.alliance_abbr = "NWD";
  // The default Sighting gives "m-1001-1-1-5000000". The timestamp is not part of it, so sightings
  // that differ only in time share a uuid.
  o.uuid = s.uuid.empty() ? "m-" + s.owner + "-" + std::to_string(s.slot) + "-" + std::to_string(s.target) + "-" +
                                std::to_string(s.power)
                          : s.uuid;
  o.team_uuid = s.team_uuid;
  o.march_type = 1;
  o.march_target = s.target;
  o.march_target_present = true;
  o.power = s.power;
  o.cur_hp = 900;
  o.max_hp = 1000;
  o.health_percent = 90;
  o.squad_slot = s.slot;
  int64_t pos = 0;
  for (int64_t id : s.hero_ids) {
    observe::Hero h;
    h.hero_id = id;
    h.level = 100;
    h.tier = 5;
    // Positions follow the order of hero_ids, starting at 1.
    h.position = ++pos;
    h.rank_level = 12;
    h.stars = 2;
    h.star_progress = 1;
    // Ids derive from the hero: hero 11 gets {111, 5} and {112, 3}.
    h.skills = {{id * 10 + 1, 5}, {id * 10 + 2, 3}};
    o.heroes.push_back(h);
  }
  return o;
}

std::string SightingLine(const Sighting& plan) { return observe::ObservationJson(MakeSighting(plan)) + "\n"; }

RawDb::RawDb(const fs::path& path) {
  // SQLite takes the name in UTF-8 on every system.
  const std::u8string name = path.u8string();
  if (sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db_) != SQLITE_OK) {
    // SQLite normally returns a handle even when opening fails. The message belongs to it and is
    // copied before the close, which is needed here because a throwing constructor never runs the
    // destructor.
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw std::runtime_error("open " + path.string() + ": " + msg);
  }
  // Waits up to 30 seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db_, 30000);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::Exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : "unknown error";
    // SQLite allocated the message, so it is freed once copied.
    sqlite3_free(msg);
    throw std::runtime_error(text + " in: " + sql);
  }
}

// Only the first statement in `sql` is compiled and run. NULL becomes an empty field, the same as
// an empty string.
std::vector<std::string> RawDb::Rows(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += "|";
      const auto* t = sqlite3_column_text(stmt, i);
      row += t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
    rows.push_back(std::move(row));
  }
  // Finalized before the error check, so the throw leaves no open statement to keep sqlite3_close
  // from closing the database.
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
  return rows;
}

// Gives the whole first row as Rows joins it, so select a single column to get a bare value.
std::string RawDb::Text(const std::string& sql) {
  auto rows = Rows(sql);
  return rows.empty() ? "" : rows.front();
}

// No row, NULL and empty text all give 0; text that does not start with a number makes std::stoll
// throw.
int64_t RawDb::Int(const std::string& sql) {
  const std::string t = Text(sql);
  return t.empty() ? 0 : std::stoll(t);
}

}  // namespace ostvald::testsupport
