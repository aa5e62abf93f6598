// Turning one observation into rows: its id, the alliance, player, observation, formation
// and hero rows, the optional raw copy on disk, and the power-peak update. Also the purge of
// world marches that were stored without an alliance.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/text.h"
#include "observe/formation.h"
#include "storage/hwm.h"
#include "storage/store.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Result;
using base::Status;
using observe::Observation;

namespace fs = std::filesystem;

std::string ObservationIdText(const Observation& row) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("Command", row.command);
  w.Field("OwnerUID", row.owner_uid);
  w.Field("UUID", row.uuid);
  w.Field("TeamUUID", row.team_uuid);
  w.Field("Power", row.power);
  w.Field("CurHP", row.cur_hp);
  w.Field("MaxHP", row.max_hp);
  w.Field("Slot", row.squad_slot);
  w.Key("Heroes").BeginArray();
  for (const observe::Hero& h : row.heroes) {
    w.BeginObject();
    observe::WriteHeroCore(w, h);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string ObservationId(const Observation& row) {
  const auto digest = base::Sha256(base::AsBytes(ObservationIdText(row)));
  return base::HexEncode(base::ByteView(digest.data(), 16));
}

namespace {

std::string Classification(const Observation& row) {
  if (row.squad_slot >= 1 && row.squad_slot <= 4) return "NORMAL_SQ" + std::to_string(row.squad_slot);
  if (row.team_uuid.empty() || row.team_uuid == "0") return "UNKNOWN";
  return "RALLY_FORMATION";
}

std::string SkillsJson(const observe::Hero& h) {
  if (h.skills.empty()) return "null";
  base::JsonWriter w;
  observe::WriteSkills(w, h.skills);
  return w.Take();
}

constexpr int64_t kNoRowid = std::numeric_limits<int64_t>::min();
constexpr size_t kHeroesPerStatement = 8;

std::string DateDirName(base::Time t) {
  const base::CivilDate d = t.Date();
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

// Every upsert below skips the write when the stored row already holds the new values: a
// re-sighting, and above all a catch-up pass over lines already imported, then commits
// without rewriting pages. The rows end up the same either way.
// A record without a name (a rally removal carries none) leaves the stored name as it is.
// `updated_at` is the time of the sighting (a replayed capture's own time), in SQLite's
// datetime form like the rows written before; it never moves back, so a capture replayed
// after a later one, or again, leaves it where it is.
#define OSTVALD_KEEP_NONEMPTY(COL) \
  "CASE WHEN COALESCE(excluded." COL ", '') <> '' THEN excluded." COL " ELSE alliances." COL " END"
#define OSTVALD_LATER_UPDATED_AT(TABLE) "max(COALESCE(" TABLE ".updated_at, ''), excluded.updated_at)"
constexpr const char* kUpsertAlliance =
    "INSERT INTO alliances (id, name, abbr, icon, updated_at) VALUES (?, ?, ?, ?, datetime(?))"
    " ON CONFLICT(id) DO UPDATE SET name=" OSTVALD_KEEP_NONEMPTY("name") ", abbr=" OSTVALD_KEEP_NONEMPTY("abbr")
    ", icon=" OSTVALD_KEEP_NONEMPTY("icon") ", updated_at=" OSTVALD_LATER_UPDATED_AT("alliances")
    " WHERE (alliances.name, alliances.abbr, alliances.icon, alliances.updated_at)"
    "  IS NOT (" OSTVALD_KEEP_NONEMPTY("name") ", " OSTVALD_KEEP_NONEMPTY("abbr") ", "
    OSTVALD_KEEP_NONEMPTY("icon") ", " OSTVALD_LATER_UPDATED_AT("alliances") ")";

// A sighting that does not name the player's server (a rally record) leaves the known one.
#define OSTVALD_KNOWN_SERVER \
  "CASE WHEN COALESCE(excluded.server, '') NOT IN ('', '0') THEN excluded.server ELSE players.server END"
constexpr const char* kUpsertPlayer =
    "INSERT INTO players (uid, name, server, alliance_id, hq_level, avatar_icon, avatar_icon_ver, updated_at)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, datetime(?))"
    " ON CONFLICT(uid) DO UPDATE SET name=excluded.name, server=" OSTVALD_KNOWN_SERVER ","
    " alliance_id=excluded.alliance_id, avatar_icon=excluded.avatar_icon,"
    " avatar_icon_ver=excluded.avatar_icon_ver, updated_at=" OSTVALD_LATER_UPDATED_AT("players") ","
    " hq_level=CASE WHEN excluded.hq_level > 0 THEN excluded.hq_level ELSE players.hq_level END"
    " WHERE (players.name, players.server, players.alliance_id, players.avatar_icon,"
    "  players.avatar_icon_ver, players.updated_at)"
    "  IS NOT (excluded.name, " OSTVALD_KNOWN_SERVER ", excluded.alliance_id, excluded.avatar_icon,"
    "  excluded.avatar_icon_ver, " OSTVALD_LATER_UPDATED_AT("players") ")"
    "  OR (excluded.hq_level > 0 AND players.hq_level IS NOT excluded.hq_level)";

constexpr const char* kUpsertObservation =
    "INSERT INTO observations (id, observed_at, command, relationship, owner_uid, alliance_id,"
    " march_uuid, rally_uuid, player_server, alliance_name, alliance_abbr, alliance_icon, owner_icon,"
    " owner_icon_ver, power, cur_hp, max_hp, raw_json)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT(id) DO UPDATE SET player_server=excluded.player_server,"
    " alliance_name=excluded.alliance_name, alliance_abbr=excluded.alliance_abbr,"
    " alliance_icon=excluded.alliance_icon, owner_icon=excluded.owner_icon,"
    " owner_icon_ver=excluded.owner_icon_ver, raw_json=excluded.raw_json"
    " WHERE (observations.player_server, observations.alliance_name, observations.alliance_abbr,"
    "  observations.alliance_icon, observations.owner_icon, observations.owner_icon_ver,"
    "  observations.raw_json)"
    "  IS NOT (excluded.player_server, excluded.alliance_name, excluded.alliance_abbr,"
    "  excluded.alliance_icon, excluded.owner_icon, excluded.owner_icon_ver, excluded.raw_json)";

constexpr const char* kUpsertFormation =
    "INSERT INTO formations (observation_id, classification, squad_slot, formation_preset, drone_type,"
    " drone_level, dominator_present, dominator_type, dominator_level, dominator_raw_base64, power,"
    " cur_hp, max_hp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT(observation_id) DO UPDATE SET classification=excluded.classification,"
    " squad_slot=excluded.squad_slot, formation_preset=excluded.formation_preset,"
    " drone_type=excluded.drone_type, drone_level=excluded.drone_level,"
    " dominator_present=excluded.dominator_present, dominator_type=excluded.dominator_type,"
    " dominator_level=excluded.dominator_level, dominator_raw_base64=excluded.dominator_raw_base64,"
    " power=excluded.power, cur_hp=excluded.cur_hp, max_hp=excluded.max_hp"
    " WHERE (formations.classification, formations.squad_slot, formations.formation_preset,"
    "  formations.drone_type, formations.drone_level, formations.dominator_present,"
    "  formations.dominator_type, formations.dominator_level, formations.dominator_raw_base64,"
    "  formations.power, formations.cur_hp, formations.max_hp)"
    "  IS NOT (excluded.classification, excluded.squad_slot, excluded.formation_preset,"
    "  excluded.drone_type, excluded.drone_level, excluded.dominator_present,"
    "  excluded.dominator_type, excluded.dominator_level, excluded.dominator_raw_base64,"
    "  excluded.power, excluded.cur_hp, excluded.max_hp)";

#define OSTVALD_HERO_COLUMNS                                                                     \
  "observation_id, position, hero_id, level, tier, rarity, rank_level, stars, star_progress, skills_json"
#define OSTVALD_HERO_VALUES "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
constexpr const char* kUpsertHeroConflict =
    " ON CONFLICT(observation_id, position) DO UPDATE SET hero_id=excluded.hero_id,"
    " level=excluded.level, tier=excluded.tier, rarity=excluded.rarity,"
    " rank_level=excluded.rank_level, stars=excluded.stars, star_progress=excluded.star_progress,"
    " skills_json=excluded.skills_json"
    " WHERE (formation_heroes.hero_id, formation_heroes.level, formation_heroes.tier,"
    "  formation_heroes.rarity, formation_heroes.rank_level, formation_heroes.stars,"
    "  formation_heroes.star_progress, formation_heroes.skills_json)"
    "  IS NOT (excluded.hero_id, excluded.level, excluded.tier, excluded.rarity,"
    "  excluded.rank_level, excluded.stars, excluded.star_progress, excluded.skills_json)";

// The upsert of n hero rows (1 <= n <= kHeroesPerStatement). The texts live as long as the
// process: the statement cache is keyed by their address.
const char* UpsertHeroesSql(size_t n) {
  static const auto* texts = [] {
    auto* t = new std::array<std::string, kHeroesPerStatement + 1>();
    for (size_t k = 1; k <= kHeroesPerStatement; ++k) {
      std::string& sql = (*t)[k];
      sql = "INSERT INTO formation_heroes (" OSTVALD_HERO_COLUMNS ") VALUES " OSTVALD_HERO_VALUES;
      for (size_t i = 1; i < k; ++i) sql += ", " OSTVALD_HERO_VALUES;
      sql += kUpsertHeroConflict;
    }
    return t;
  }();
  return (*texts)[n].c_str();
}

constexpr const char* kUpsertRawRef =
    "INSERT INTO raw_observation_refs (observation_id, local_path) VALUES (?, ?)"
    " ON CONFLICT(observation_id) DO UPDATE SET local_path=excluded.local_path"
    " WHERE raw_observation_refs.local_path IS NOT excluded.local_path";

}  // namespace

SaveInputs DeriveSaveInputs(const Observation& row) {
  SaveInputs in;
  if (!row.alliance_confirmed || row.alliance_id.empty()) return in;
  in.id = ObservationId(row);
  in.observed_at = base::FormatRfc3339Nano(row.timestamp);
  // A record without a time (a hand-made line), or with one SQLite cannot read, counts as
  // seen now.
  const int64_t year = row.timestamp.Date().year;
  in.seen_at = base::FormatRfc3339(row.timestamp.IsZero() || year < 1 || year > 9999 ? base::Now() : row.timestamp);
  in.alliance_id = FoldAllianceId(row.alliance_id);
  in.classification = Classification(row);
  in.source_rank = observe::FormationSourceRank(row.formation_source);
  in.skills_json.reserve(row.heroes.size());
  for (const observe::Hero& h : row.heroes) in.skills_json.push_back(SkillsJson(h));
  return in;
}

Result<bool> Store::Save(const base::Context& ctx, Observation row, std::string_view encoded,
                         const fs::path& raw_dir) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (!row.alliance_confirmed || row.alliance_id.empty()) return false;
  observe::ClassifyFormationSource(&row);
  std::string raw_json = observe::ObservationJson(row);
  if (raw_json.empty()) raw_json = std::string(encoded);
  return SaveClassified(row, raw_json, raw_dir, DeriveSaveInputs(row));
}

Result<bool> Store::SaveClassified(const Observation& row, const std::string& raw_json, const fs::path& raw_dir,
                                   const SaveInputs& in, PeakHeroIds* peaks, ChangeMarks* marks) {
  if (!row.alliance_confirmed || row.alliance_id.empty()) return false;
  const std::string& id = in.id;
  const std::string& alliance_id = in.alliance_id;

  auto tx = sqlite::Transaction::Begin(db_);
  if (!tx) return std::unexpected(tx.error());

  if (auto st = db_.ExecCached(kUpsertAlliance, alliance_id, row.alliance_name, row.alliance_abbr, row.alliance_icon,
                               in.seen_at);
      !st)
    return std::unexpected(st.error());
  if (!row.owner_uid.empty()) {
    if (auto st = db_.ExecCached(kUpsertPlayer, row.owner_uid, row.owner_name, row.player_server,
                                 sqlite::NullIfEmpty(alliance_id), row.owner_hq_level, row.owner_icon, row.owner_icon_ver,
                                 in.seen_at);
        !st)
      return std::unexpected(st.error());
  }
  // Whether the id was new: the upsert leaves the last inserted rowid at the new row's, and
  // leaves it alone when it finds the row (a trigger's inserts do not count). No rowid SQLite
  // assigns is the smallest integer, so that value left in place means "already stored".
  sqlite3* raw = db_.Raw();
  sqlite3_set_last_insert_rowid(raw, kNoRowid);
  if (auto st = db_.ExecCached(kUpsertObservation, id, in.observed_at, row.command, row.relationship,
                               sqlite::NullIfEmpty(row.owner_uid), sqlite::NullIfEmpty(alliance_id), row.uuid,
                               row.team_uuid, row.player_server, row.alliance_name, row.alliance_abbr, row.alliance_icon,
                               row.owner_icon, row.owner_icon_ver, row.power, row.cur_hp, row.max_hp, raw_json);
      !st)
    return std::unexpected(st.error());
  const bool inserted = sqlite3_last_insert_rowid(raw) != kNoRowid;
  if (peaks != nullptr) peaks->Written(row, id);

  // The marks of this save, handed on once it is saved.
  ChangeMarks mine;
  if (!row.owner_uid.empty() || !row.heroes.empty()) {
    sqlite3_set_last_insert_rowid(raw, kNoRowid);
    if (auto st = db_.ExecCached(kUpsertFormation, id, in.classification, row.squad_slot, row.formation_preset,
                                 row.drone_type, row.drone_level, row.dominator_present, row.dominator_type,
                                 row.dominator_level, row.dominator_raw_base64, row.power, row.cur_hp, row.max_hp);
        !st)
      return std::unexpected(st.error());
    const bool new_formation = sqlite3_last_insert_rowid(raw) != kNoRowid;
    // The first hero of an observation marks its formation's slot. A new formation marks the
    // same slot; so does a new observation whose formation was there before it (by its own
    // trigger, or by the formation's when the slot changed). Only an observation and a
    // formation both stored before need a look at whether it had heroes already.
    bool first_heroes = false;
    if (marks != nullptr && !new_formation && !inserted && !row.heroes.empty()) {
      auto had = HasHeroes(id);
      if (!had) return std::unexpected(had.error());
      first_heroes = !*had;
    }
    if (auto st = UpsertHeroes(row, in); !st) return std::unexpected(st.error());
    bool current_written = false;
    if (auto st = ApplyHwmUpdate(db_, row, id, in.source_rank, in.observed_at, peaks, &current_written); !st)
      return std::unexpected(st.error());
    if (marks != nullptr) {
      if (new_formation || first_heroes) mine.formations.push_back(id);
      if (new_formation && row.owner_uid.empty()) mine.ownerless.push_back(id);
      if (current_written) mine.current.push_back(id);
    }
  }

  if (!raw_dir.empty()) {
    const fs::path dir = raw_dir / DateDirName(row.timestamp);
    if (auto st = base::MakeDirs(dir, 0700); !st) return std::unexpected(st.error());
    const fs::path file = dir / (id + ".json");
    // The row that refers to the file commits after the write, so a crash can leave a file
    // without a row but never a row without a file.
    if (auto st = base::WriteFile(file, raw_json + "\n", 0600); !st) return std::unexpected(st.error());
    if (auto st = db_.ExecCached(kUpsertRawRef, id, file.string()); !st) return std::unexpected(st.error());
  }

  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  if (marks != nullptr) marks->Append(std::move(mine));
  return inserted;
}

Result<bool> Store::HasHeroes(const std::string& observation_id) {
  auto stmt = db_.Cached("SELECT EXISTS (SELECT 1 FROM formation_heroes WHERE observation_id = ?)");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->Bind(1, observation_id);
  auto row = (*stmt)->Step();
  if (!row) return std::unexpected(row.error());
  return *row && (*stmt)->Int(0) != 0;
}

// The hero rows of one observation, up to kHeroesPerStatement in one statement: its rows are
// written one after the other, each with its triggers, exactly as one statement per hero
// would, at a fraction of the cost per row.
Status Store::UpsertHeroes(const Observation& row, const SaveInputs& in) {
  const std::vector<observe::Hero>& heroes = row.heroes;
  for (size_t first = 0; first < heroes.size(); first += kHeroesPerStatement) {
    const size_t n = std::min(heroes.size() - first, kHeroesPerStatement);
    auto stmt = db_.Cached(UpsertHeroesSql(n));
    if (!stmt) return std::unexpected(stmt.error());
    int p = 0;
    for (size_t i = first; i < first + n; ++i) {
      const observe::Hero& h = heroes[i];
      (*stmt)->BindUncopied(++p, in.id);
      (*stmt)->Bind(++p, h.position);
      (*stmt)->Bind(++p, h.hero_id);
      (*stmt)->Bind(++p, h.level);
      (*stmt)->Bind(++p, h.tier);
      (*stmt)->Bind(++p, h.tier);
      (*stmt)->Bind(++p, h.rank_level);
      (*stmt)->Bind(++p, h.stars);
      (*stmt)->Bind(++p, h.star_progress);
      (*stmt)->BindUncopied(++p, in.skills_json[i]);
    }
    if (auto st = (*stmt)->Exec(); !st) return st;
  }
  return {};
}

Status RewriteScopedJsonl(const fs::path& path) {
  auto content = base::ReadFile(path);
  if (!content) {
    if (content.error().Is(base::ErrorKind::kNotFound)) return {};
    return std::unexpected(content.error());
  }
  std::string kept;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    auto obs = observe::ParseObservationLine(trimmed);
    if (!obs) continue;
    if (obs->command.starts_with("push.world.march") && obs->alliance_id.empty()) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  return base::WriteFileAtomic(path, kept, 0600);
}

Status PurgeUnscopedWorldRows(sqlite::Connection& db) {
  std::vector<std::string> raw_files;
  {
    auto stmt = db.Prepare(
        "SELECT r.local_path FROM raw_observation_refs r JOIN observations o ON o.id = r.observation_id"
        " WHERE o.command LIKE 'push.world.march%' AND (o.alliance_id IS NULL OR o.alliance_id = '')");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row || !*row) break;  // rows that cannot be read are left to the delete below
      raw_files.push_back(stmt->Text(0));
    }
  }
  auto del = db.Prepare(
      "DELETE FROM observations WHERE command LIKE 'push.world.march%'"
      " AND (alliance_id IS NULL OR alliance_id = '')");
  if (!del) return std::unexpected(del.error());
  if (auto st = del->Exec(); !st) return st;
  const int64_t purged = del->Changes();
  for (const std::string& f : raw_files) (void)base::RemoveFile(f);
  // The JSONL files are only rewritten when rows went: rewriting them on every open would
  // race the decoder appending to the session file and lose its new lines.
  if (purged == 0) return {};
  const std::string file = DatabaseFile(db);
  if (file.empty()) return {};
  const fs::path dir = fs::path(file).parent_path();
  (void)RewriteScopedJsonl(dir / "observations" / "observations.jsonl");
  (void)RewriteScopedJsonl(dir / "sessions" / "latest.jsonl");
  return {};
}

}  // namespace ostvald::storage
