// Formation power peaks per (owner, squad slot): the decision for each new observation, the
// four tables it may touch, the one-time trust migrations, and the reads of trusted peaks.
#include "storage/hwm.h"

#include <map>
#include <set>
#include <utility>

#include "base/json_writer.h"
#include "base/text.h"
#include "base/time.h"
#include "observe/formation.h"
#include "storage/store.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Result;
using base::Status;
using observe::Observation;

// Compares the line-ups as sets, so order and repeated ids do not count: heroes 3, 1, 1 match
// stored 1, 3, while 1, 2 does not match 1, 2, 3. A sighting without heroes matches nothing, not
// even an empty stored list.
bool HeroIdsMatch(const Observation& row, const std::vector<int64_t>& stored_ids) {
  if (row.heroes.empty()) return false;
  std::set<int64_t> now_ids;
  for (const observe::Hero& h : row.heroes) now_ids.insert(h.hero_id);
  return now_ids == std::set<int64_t>(stored_ids.begin(), stored_ids.end());
}

// Decides from its arguments alone and touches no database; ApplyHwmUpdate gathers the inputs and
// carries out the result. The local diag() returns a copy of `d`, so each branch has to set its
// flags before calling it. Only a tier-3 sighting can set allow_confirmed; the weaker tiers reach
// at most the current formation, the legacy peak and the candidates.
HwmDecision EvaluateHwm(const HwmInputs& in, const Observation& row) {
  HwmDecision d;
  auto diag = [&](const char* text) {
    d.diag = text;
    return d;
  };
  // Peaks are kept per owner and slots 1 to 4, so a sighting without an owner, with another slot
  // or without positive power has no place to go and leaves every table as it is.
  if (row.owner_uid.empty() || row.squad_slot < 1 || row.squad_slot > 4 || row.power <= 0)
    return diag("invalid_identity");

  const bool truck = row.is_truck || row.formation_source == "truck";
  if (truck) {
    // A truck sighting may only fill an empty slot. Once the slot has a current formation or a
    // trusted peak it changes nothing, whatever its power, and it never reaches the peak tables.
    // This test comes before the tier switch, so a truck with a tier-3 target is held back too.
    if (in.has_current_formation || in.has_trusted_peak) return diag("truck_blocked");
    d.allow_latest = true;
    return diag("truck_seed_empty");
  }

  // False without a trusted peak and false on equal power, so in tiers 1 and 2 a candidate always
  // stands for a sighting strictly stronger than a known peak.
  const bool above_peak = in.has_trusted_peak && row.power > in.trusted_power;
  switch (observe::PowerTrustTier(row.march_target)) {
    case 0:
      return diag("blocked_scout");
    // With a trusted peak of 5,000,000, a tier-1 sighting of 6,000,000 updates the current
    // formation and the legacy peak and becomes a candidate, but the trusted peak stays at
    // 5,000,000. Below the floor nothing is written at all, even for an empty slot.
    case 1:
      if (row.power < kUntrustedPowerFloor) return diag("c_junk");
      d.allow_latest = true;
      d.allow_legacy = true;
      if (!in.has_trusted_peak) return diag("c_bootstrap_legacy");
      d.candidate = above_peak;
      d.candidate_why = "c_above_trusted";
      return diag("c_hard_block");
    // The hero comparison changes only the reason and the diagnosis, not what may be written:
    // matching heroes still do not let a tier-2 sighting raise the trusted peak. The order
    // matters, because an empty stored list would otherwise be reported as a mismatch.
    case 2:
      d.allow_latest = true;
      d.allow_legacy = true;
      if (!in.has_trusted_peak) return diag("b_bootstrap_legacy");
      d.candidate = above_peak;
      if (in.stored_hero_ids.empty()) {
        d.candidate_why = "b_missing_stored_heroes";
        return diag("b_no_hero_match");
      }
      if (HeroIdsMatch(row, in.stored_hero_ids)) {
        d.candidate_why = "b_above_trusted";
        return diag("b_hard_block");
      }
      d.candidate_why = "b_hero_mismatch";
      return diag("b_hero_mismatch");
    case 3:
      // Set before the power check, so a sighting that does not beat the peak can still refresh
      // the current formation. Equal power counts as not higher, which keeps the peak on the
      // observation that reached it first.
      d.allow_latest = true;
      if (in.has_trusted_peak && in.trusted_power >= row.power) return diag("a_not_higher");
      d.allow_confirmed = true;
      return diag("a_raise");
    // A target with no known tier writes neither formation nor peak; it is only put aside as a
    // candidate. Its power is compared with the floor here and with the trusted peak later, in
    // ApplyHwmUpdate.
    default:
      d.candidate = row.power >= kUntrustedPowerFloor;
      d.candidate_why = "review_id";
      return diag("review_candidate");
  }
}

namespace {

std::string HeroesJson(const Observation& row) {
  base::JsonWriter w;
  observe::WriteHeroesOrNull(w, row.heroes);
  return w.Take();
}

// A stored observation read back; an undecodable one reads as an empty record.
Observation DecodeStored(std::string_view raw_json) {
  auto obs = observe::ParseObservationLine(raw_json);
  return obs ? std::move(*obs) : Observation();
}

// The slot's trusted peak and current formation, in one read.
constexpr const char* kReadSlot =
    "SELECT p.rowid IS NOT NULL, p.power, p.observation_id, c.rowid IS NOT NULL, c.power, c.observation_id,"
    " c.updated_at"
    " FROM (SELECT 1) LEFT JOIN confirmed_hwm p ON p.owner_uid = ?1 AND p.squad_slot = ?2 AND p.verified = 1"
    " LEFT JOIN current_formations c ON c.owner_uid = ?1 AND c.squad_slot = ?2";
constexpr const char* kReadStoredJson = "SELECT raw_json FROM observations WHERE id = ?";

// Has no conflict clause, unlike the statements for the peak tables, so it is meant for a slot
// that was just read as empty.
constexpr const char* kInsertCurrentFormation =
    "INSERT INTO current_formations"
    " (owner_uid, squad_slot, observation_id, march_uuid, rally_uuid, power, updated_at, source_rank)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Replaces the current formation when the new one is stronger, nearly as strong and big, the
// stored one is stale (more than 30 days older than the new sighting: a capture replayed
// months later must not find every stored formation stale), or equally strong from a better
// source. A sighting older than the stored one never replaces it: live sightings only come
// later, and a capture replayed again (or after a later one) must not turn the current
// formation back to an earlier one. A row that already holds the new values is not written.
constexpr const char* kUpdateCurrentFormation =
    "UPDATE current_formations SET observation_id = ?1, march_uuid = ?2, rally_uuid = ?3, power = ?4,"
    " updated_at = ?5, source_rank = ?6"
    " WHERE owner_uid = ?7 AND squad_slot = ?8 AND ("
    "  ?4 > power"
    "  OR (?4 * 1000 >= power * 900 AND ?4 >= 1000000)"
    "  OR datetime(updated_at) < datetime(?5, ?9)"
    "  OR (?4 = power AND ?6 > source_rank))"
    " AND ?10"
    " AND (observation_id, march_uuid, rally_uuid, power, updated_at, source_rank)"
    "  IS NOT (?1, ?2, ?3, ?4, ?5, ?6)";

// A row that is not verified is replaced whatever its power, a verified one only by strictly
// greater power. When the WHERE rejects the update no row changes, and UpsertConfirmedHwm relies
// on that count to see whether the peak moved.
constexpr const char* kUpsertConfirmed =
    "INSERT INTO confirmed_hwm"
    " (owner_uid, squad_slot, observation_id, power, trust_tier, verified, march_target, updated_at)"
    " VALUES (?, ?, ?, ?, ?, 1, ?, ?)"
    " ON CONFLICT(owner_uid, squad_slot) DO UPDATE SET observation_id = excluded.observation_id,"
    " power = excluded.power, trust_tier = excluded.trust_tier, march_target = excluded.march_target,"
    " updated_at = excluded.updated_at, verified = 1"
    " WHERE confirmed_hwm.verified = 0 OR excluded.power > confirmed_hwm.power";

// Power, observation, tier, target and time move together, so the row always describes one
// sighting; only the reason follows the newest one. Stored 8,000,000 with "b_hero_mismatch" and a
// new 7,000,000 with "c_hard_block" keep the old peak and take the new reason. SQLite evaluates
// every right-hand side against the old row, so setting power first does not disturb the later
// CASEs.
constexpr const char* kUpsertLegacy =
    "INSERT INTO legacy_hwm"
    " (owner_uid, squad_slot, observation_id, power, trust_tier, march_target, reason, updated_at)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT(owner_uid, squad_slot) DO UPDATE SET"
    " power = CASE WHEN excluded.power > legacy_hwm.power THEN excluded.power ELSE legacy_hwm.power END,"
    " observation_id = CASE WHEN excluded.power > legacy_hwm.power THEN excluded.observation_id"
    "  ELSE legacy_hwm.observation_id END,"
    " trust_tier = CASE WHEN excluded.power > legacy_hwm.power THEN excluded.trust_tier"
    "  ELSE legacy_hwm.trust_tier END,"
    " march_target = CASE WHEN excluded.power > legacy_hwm.power THEN excluded.march_target"
    "  ELSE legacy_hwm.march_target END,"
    " updated_at = CASE WHEN excluded.power > legacy_hwm.power THEN excluded.updated_at"
    "  ELSE legacy_hwm.updated_at END,"
    " reason = excluded.reason"
    " WHERE excluded.power > legacy_hwm.power OR legacy_hwm.reason IS NOT excluded.reason";

// Keyed by observation, not by slot, so one slot can gather several candidates. Seeing the same
// observation again refreshes power, reason and seen_at and leaves the other columns as first
// inserted; with the same three values the row is not written.
constexpr const char* kUpsertCandidate =
    "INSERT INTO hwm_candidates (observation_id, owner_uid, squad_slot, power, march_target, command,"
    " heroes_json, trust_tier, reason, observed_at, seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT(observation_id) DO UPDATE SET power = excluded.power, reason = excluded.reason,"
    " seen_at = excluded.seen_at"
    " WHERE (hwm_candidates.power, hwm_candidates.reason, hwm_candidates.seen_at)"
    "  IS NOT (excluded.power, excluded.reason, excluded.seen_at)";

// `found` is what tells a missing row from one that holds power 0 or an empty observation id.
struct PowerRow {
  bool found = false;
  int64_t power = 0;
  std::string observation_id;
};

struct SlotRows {
  std::string current_updated_at;  // the current formation's time, as stored
  PowerRow peak;     // the trusted peak
  PowerRow current;  // the current formation
};

// The joins hang on a one-row SELECT, so a result row comes back even when the slot has neither
// peak nor formation, and the two "IS NOT NULL" columns say which is there. Only verified peaks
// are joined, so an unverified row reads as no peak.
Result<SlotRows> ReadSlotRows(sqlite::Connection& db, const std::string& owner, int64_t slot) {
  auto stmt = db.Cached(kReadSlot);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->BindUncopied(1, owner);
  (*stmt)->Bind(2, slot);
  auto row = (*stmt)->Step();
  if (!row) return std::unexpected(row.error());
  SlotRows out;
  if (!*row) return out;
  // Both halves have the same layout of flag, power and observation id: columns 0 to 2 are the
  // peak, 3 to 5 the current formation. A change to the column list of kReadSlot has to keep these
  // offsets, and column 6 for the time.
  for (auto [first, out_row] : {std::pair{0, &out.peak}, std::pair{3, &out.current}}) {
    if ((*stmt)->Int(first) == 0) continue;
    out_row->found = true;
    out_row->power = (*stmt)->Int(first + 1);
    out_row->observation_id = (*stmt)->Text(first + 2);
  }
  if (out.current.found) out.current_updated_at = (*stmt)->Text(6);
  return out;
}

// Hero ids of a stored observation; none when it is unknown or does not decode.
Result<std::vector<int64_t>> LoadStoredPowerTrust(sqlite::Connection& db, const std::string& observation_id) {
  std::vector<int64_t> ids;
  auto stmt = db.Cached(kReadStoredJson);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->Bind(1, observation_id);
  auto row = (*stmt)->Step();
  if (!row) return std::unexpected(row.error());
  // A missing or undecodable observation is no error: the empty list makes EvaluateHwm answer
  // "b_no_hero_match". Only a failing database call stops the update.
  if (!*row) return ids;
  auto obs = observe::ParseObservationLine((*stmt)->TextView(0));
  if (!obs) return ids;
  for (const observe::Hero& h : obs->heroes) ids.push_back(h.hero_id);
  return ids;
}

// `exists` and `stored_at` have to come from the slot as it stands now, because they choose
// between the plain insert and the guarded update. Callers learn from the connection's change
// count whether the update's conditions let the row through.
Status UpsertLatestFormation(sqlite::Connection& db, const Observation& row, const std::string& id,
                             int source_rank, bool exists, const std::string& observed_at,
                             const std::string& stored_at) {
  if (!exists) {
    return db.ExecCached(kInsertCurrentFormation, row.owner_uid, row.squad_slot, id, row.uuid, row.team_uuid, row.power,
                         observed_at, source_rank);
  }
  // A stored formation older than 30 days is stale.
  constexpr const char* kStaleModifier = "-30 days";
  // Compared as times, to the nanosecond; a stored time that does not read counts as older.
  const base::Time stored = ParseRfc3339(stored_at);
  // Equal times pass, so two sightings of the same moment are still decided by power and source
  // rank.
  const bool not_older = stored.IsZero() || !(row.timestamp < stored);
  // The power rule lets 9,000,000 replace 10,000,000 (exactly 90 percent) but not 8,900,000,
  // unless the stored row is stale. For a sighting of 15 April the limit is 16 March, so a
  // formation stored on 1 March gives way to a weaker one. All of this holds only when `not_older`
  // is true.
  return db.ExecCached(kUpdateCurrentFormation, id, row.uuid, row.team_uuid, row.power, observed_at, source_rank,
                       row.owner_uid, row.squad_slot, kStaleModifier, not_older);
}

Status UpsertConfirmedHwm(sqlite::Connection& db, const Observation& row, const std::string& id, int tier,
                          const std::string& observed_at, PeakHeroIds* peaks) {
  if (auto st = db.ExecCached(kUpsertConfirmed, row.owner_uid, row.squad_slot, id, row.power, tier, row.march_target,
                              observed_at);
      !st)
    return st;
  // No changed row means the stored peak stayed, so the heroes noted for it are still the right
  // ones. The count has to be read before another statement runs on the connection.
  if (peaks == nullptr || db.Changes() == 0) return {};
  return peaks->Peak(db, row, id);
}

// Whether ObservationJson(row) decodes again, with the same heroes: every field but the time
// is written in a form that reads back; the time does for the years RFC 3339 can write.
bool StoredJsonDecodes(const Observation& row) {
  const int64_t year = row.timestamp.Date().year;
  return year >= 0 && year <= 9999;
}

std::vector<int64_t> HeroIds(const Observation& row) {
  std::vector<int64_t> ids;
  ids.reserve(row.heroes.size());
  for (const observe::Hero& h : row.heroes) ids.push_back(h.hero_id);
  return ids;
}

Status UpsertLegacyHwm(sqlite::Connection& db, const Observation& row, const std::string& id, int tier,
                       std::string_view diag, const std::string& observed_at) {
  const bool blank = base::TrimSpace(diag).empty();
  // The reason is also the mark that makes a weaker sighting rewrite the row, so a blank one gets
  // a fixed word, the same as the column's default.
  const std::string_view why = blank ? std::string_view("legacy") : diag;
  return db.ExecCached(kUpsertLegacy, row.owner_uid, row.squad_slot, id, row.power, tier, row.march_target, why, observed_at);
}

Status UpsertHwmCandidate(sqlite::Connection& db, const Observation& row, const std::string& id, int tier,
                          std::string_view why, const std::string& observed_at) {
  return db.ExecCached(kUpsertCandidate, id, row.owner_uid, row.squad_slot, row.power, row.march_target, row.command,
                       HeroesJson(row), tier, why, observed_at, observed_at);
}

}  // namespace

// Tells whether the noted heroes may still be used. SQLite's data_version changes when another
// connection commits to the database, not for this connection's own writes, which Written and Peak
// have to report. On a change all entries are dropped and the new version is taken over, so false
// means the cache is now empty.
Result<bool> PeakHeroIds::Current(sqlite::Connection& db) {
  auto stmt = db.Cached("PRAGMA data_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->Step();
  if (!row) return std::unexpected(row.error());
  const int64_t version = *row ? (*stmt)->Int(0) : -1;
  if (version == data_version_) return true;
  by_slot_.clear();
  data_version_ = version;
  return false;
}

// Returns null for "not known", after which the caller reads the stored JSON; an error is only a
// failed database call. The observation id is compared first, so an entry for an earlier peak is
// never used and a plain miss costs no query.
Result<const std::vector<int64_t>*> PeakHeroIds::Find(sqlite::Connection& db, const std::string& owner, int64_t slot,
                                                      const std::string& observation_id) {
  auto it = by_slot_.find({owner, slot});
  if (it == by_slot_.end() || it->second.observation_id != observation_id) return nullptr;
  auto current = Current(db);
  if (!current) return std::unexpected(current.error());
  // Current has just cleared the map, so `it` no longer points to an entry and must not be used
  // past this line.
  if (!*current) return nullptr;
  // Points into the map, so it holds only until the entry is next changed or dropped;
  // ApplyHwmUpdate copies the ids at once.
  return &it->second.hero_ids;
}

// Replaces the noted heroes when the slot's entry is for this very observation; an entry for
// another observation stays as it is. It keeps Find equal to what a fresh read of the stored JSON
// would give after this connection writes the observation again.
void PeakHeroIds::Written(const Observation& row, const std::string& observation_id) {
  auto it = by_slot_.find({row.owner_uid, row.squad_slot});
  if (it == by_slot_.end() || it->second.observation_id != observation_id) return;
  if (StoredJsonDecodes(row)) {
    it->second.hero_ids = HeroIds(row);
  } else {
    // The stored text would not decode, and LoadStoredPowerTrust would find no heroes in it.
    // Dropping the entry sends the next lookup there, so cache and store give the same answer.
    by_slot_.erase(it);
  }
}

// Notes the heroes of a peak that was just written, which spares the next tier-2 sighting of the
// slot a JSON decode.
Status PeakHeroIds::Peak(sqlite::Connection& db, const Observation& row, const std::string& observation_id) {
  // The entries noted before another connection's commit go first, so the version taken here
  // covers every entry kept.
  auto current = Current(db);
  if (!current) return std::unexpected(current.error());
  const std::pair<std::string, int64_t> key{row.owner_uid, row.squad_slot};
  // Same rule as in Written: an observation that would not read back is not noted, and an entry
  // for the slot's former peak goes too.
  if (!StoredJsonDecodes(row)) {
    by_slot_.erase(key);
    return {};
  }
  by_slot_[key] = Entry{observation_id, HeroIds(row)};
  return {};
}

// Reads the slot once, lets EvaluateHwm decide, then writes the tables it allows. It opens no
// transaction, and an error returns with earlier writes already made, so only a transaction held
// by the caller makes the update one unit. The peak and candidate tables reference
// observations(id), so the observation has to be stored first where foreign keys are enforced.
// `peaks` and `current_written` may be null.
Status ApplyHwmUpdate(sqlite::Connection& tx, const Observation& row, const std::string& observation_id,
                      int source_rank, const std::string& observed_at, PeakHeroIds* peaks,
                      bool* current_written) {
  auto slot = ReadSlotRows(tx, row.owner_uid, row.squad_slot);
  if (!slot) return std::unexpected(slot.error());
  const PowerRow* peak = &slot->peak;
  const PowerRow* current = &slot->current;

  HwmInputs in;
  in.has_trusted_peak = peak->found;
  in.trusted_power = peak->power;
  in.has_current_formation = current->found;
  // The stored line-up only matters for tier-2 sightings against a trusted peak; reading it
  // (a JSON decode) is skipped for every other sighting.
  if (peak->found && observe::PowerTrustTier(row.march_target) == 2) {
    std::string reference = peak->observation_id;
    // A peak that names no observation is compared with the line-up of the current formation
    // instead; with neither, the list stays empty and the sighting counts as having no stored
    // heroes.
    if (reference.empty() && current->found) reference = current->observation_id;
    if (!reference.empty()) {
      const std::vector<int64_t>* known = nullptr;
      if (peaks != nullptr) {
        auto found = peaks->Find(tx, row.owner_uid, row.squad_slot, reference);
        if (!found) return std::unexpected(found.error());
        known = *found;
      }
      if (known != nullptr) {
        in.stored_hero_ids = *known;
      } else {
        auto ids = LoadStoredPowerTrust(tx, reference);
        if (!ids) return std::unexpected(ids.error());
        in.stored_hero_ids = std::move(*ids);
      }
    }
  }

  const HwmDecision d = EvaluateHwm(in, row);
  const int tier = observe::PowerTrustTier(row.march_target);
  if (d.allow_latest) {
    if (auto st = UpsertLatestFormation(tx, row, observation_id, source_rank, current->found, observed_at,
                                        slot->current_updated_at);
        !st)
      return st;
    // Only ever set to true, so the caller has to start it at false and can gather the answer over
    // several rows. It is read here because the peak writes below would replace the change count.
    if (current_written != nullptr && tx.Changes() > 0) *current_written = true;
  }
  if (d.allow_confirmed) {
    if (auto st = UpsertConfirmedHwm(tx, row, observation_id, tier, observed_at, peaks); !st) return st;
  }
  if (d.allow_legacy) {
    if (auto st = UpsertLegacyHwm(tx, row, observation_id, tier, d.diag, observed_at); !st) return st;
  }
  // Repeats the peak test for the "review_candidate" case, which EvaluateHwm marks by the floor
  // alone: 4,000,000 against a trusted peak of 5,000,000 is dropped here. Without a trusted peak
  // each marked candidate is kept.
  if (d.candidate && (!peak->found || peak->power < row.power)) {
    if (auto st = UpsertHwmCandidate(tx, row, observation_id, tier, d.candidate_why, observed_at); !st) return st;
  }
  return {};
}

// Can run on every open: existing tables are left as they are, which also means that a column
// added here does not reach an existing database without a migration. The primary keys allow one
// trusted and one legacy peak per owner and slot, and the upserts above name these keys in their
// conflict clauses.
Status EnsureHwmSchema(sqlite::Connection& db) {
  return db.ExecScript(R"sql(
CREATE TABLE IF NOT EXISTS confirmed_hwm (
  owner_uid TEXT NOT NULL, squad_slot INTEGER NOT NULL, observation_id TEXT NOT NULL,
  power INTEGER NOT NULL, trust_tier INTEGER NOT NULL DEFAULT 0, verified INTEGER NOT NULL DEFAULT 0,
  march_target INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL,
  PRIMARY KEY(owner_uid, squad_slot),
  FOREIGN KEY(observation_id) REFERENCES observations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS legacy_hwm (
  owner_uid TEXT NOT NULL, squad_slot INTEGER NOT NULL, observation_id TEXT NOT NULL,
  power INTEGER NOT NULL, trust_tier INTEGER NOT NULL DEFAULT 0, march_target INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT 'legacy', updated_at TEXT NOT NULL,
  PRIMARY KEY(owner_uid, squad_slot),
  FOREIGN KEY(observation_id) REFERENCES observations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS hwm_candidates (
  observation_id TEXT PRIMARY KEY, owner_uid TEXT NOT NULL, squad_slot INTEGER NOT NULL,
  power INTEGER NOT NULL, march_target INTEGER NOT NULL DEFAULT 0, command TEXT, heroes_json TEXT,
  trust_tier INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL, observed_at TEXT NOT NULL,
  seen_at TEXT NOT NULL,
  FOREIGN KEY(observation_id) REFERENCES observations(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS hwm_candidates_owner_slot_idx ON hwm_candidates(owner_uid, squad_slot, power DESC);
)sql");
}

namespace {

constexpr std::string_view kMarkerV14 = "confirmed_hwm_trust_v14";
constexpr std::string_view kMarkerV15 = "confirmed_hwm_trust_v15";

// A missing key and an empty value both read as "", which the migrations take as "not done yet".
Result<std::string> ReadMarker(sqlite::Connection& db, std::string_view key) {
  auto value = sqlite::QueryText(db, "SELECT value FROM capture_meta WHERE key = ?", key);
  if (!value) return std::unexpected(value.error());
  return value->value_or("");
}

// The value is the time of the run; the migrations only look at whether it is empty. Called inside
// the migration's transaction, so that the marker and the migrated rows appear together.
Status WriteMarker(sqlite::Connection& db, std::string_view key) {
  auto stmt = db.Prepare(
      "INSERT INTO capture_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindAll(key, base::FormatRfc3339Nano(base::Now()));
  return stmt->Exec();
}

// Stricter than the tier test in EvaluateHwm: the sighting must also pass
// ShouldContributePowerHwm. The classification runs first, on the caller's own record, which is
// why the argument is not const.
bool TrustedSighting(Observation& obs) {
  observe::ClassifyFormationSource(&obs);
  return observe::PowerTrustTier(obs.march_target) == 3 && observe::ShouldContributePowerHwm(&obs);
}

// Gives each current formation a first peak row: a trusted sighting goes to confirmed_hwm, any
// other to legacy_hwm. The inner join leaves out formations whose observation is gone, since there
// is nothing to judge them by.
Status SeedHwmFromCurrentFormations(sqlite::Connection& db) {
  struct Seed {
    std::string owner, observation_id, updated_at;
    int64_t slot = 0, power = 0, target = 0;
    int tier = 0;
    bool trusted = false;
  };
  std::vector<Seed> seeds;
  {
    auto stmt = db.Prepare(
        "SELECT c.owner_uid, c.squad_slot, c.observation_id, c.power, c.updated_at, o.raw_json"
        " FROM current_formations c JOIN observations o ON o.id = c.observation_id"
        " WHERE c.squad_slot BETWEEN 1 AND 4");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // Filled in the order of the struct, strings first, and not in that of the SELECT; moving a
      // member or a column means changing these indexes.
      Seed s{stmt->Text(0), stmt->Text(2), stmt->Text(4), stmt->Int(1), stmt->Int(3)};
      Observation obs = DecodeStored(stmt->TextView(5));
      s.trusted = TrustedSighting(obs);
      s.tier = observe::PowerTrustTier(obs.march_target);
      s.target = obs.march_target;
      seeds.push_back(std::move(s));
    }
  }
  for (const Seed& s : seeds) {
    Status st;
    if (s.trusted) {
      // OR IGNORE leaves a peak that the slot already has in place, so seeding only fills gaps.
      st = db.ExecCached("INSERT OR IGNORE INTO confirmed_hwm (owner_uid, squad_slot, observation_id, power, trust_tier,"
                         " verified, march_target, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?)",
                         s.owner, s.slot, s.observation_id, s.power, s.tier, s.target, s.updated_at);
    } else {
      st = db.ExecCached("INSERT OR IGNORE INTO legacy_hwm (owner_uid, squad_slot, observation_id, power, trust_tier,"
                         " march_target, reason, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'legacy_seed', ?)",
                         s.owner, s.slot, s.observation_id, s.power, s.tier, s.target, s.updated_at);
    }
    if (!st) return st;
  }
  return {};
}

// Moves to legacy_hwm every confirmed row that cannot prove itself: one not marked verified, one
// whose observation is missing or does not decode, or one whose sighting fails TrustedSighting
// today. The stored trust_tier is not relied on; the observation is judged again.
Status DemoteNonVerifiedConfirmedToLegacy(sqlite::Connection& db) {
  struct Demoted {
    std::string owner, observation_id, updated_at;
    int64_t slot = 0, power = 0, tier = 0, target = 0;
  };
  // Gathered before anything is changed, because the second loop deletes from confirmed_hwm, the
  // table the query walks, and SQLite does not define what a running SELECT then sees.
  std::vector<Demoted> demoted;
  {
    auto stmt = db.Prepare(
        "SELECT c.owner_uid, c.squad_slot, c.observation_id, c.power, c.trust_tier, c.verified,"
        " c.march_target, c.updated_at, o.raw_json, o.id IS NOT NULL"
        " FROM confirmed_hwm c LEFT JOIN observations o ON o.id = c.observation_id");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      bool keep = false;
      // Column 9 says whether the left join found the observation; without it there is no JSON to
      // parse in column 8.
      if (stmt->Int(5) == 1 && stmt->Int(9) != 0) {
        auto obs = observe::ParseObservationLine(stmt->TextView(8));
        keep = obs && TrustedSighting(*obs);
      }
      if (keep) continue;
      demoted.push_back(Demoted{stmt->Text(0), stmt->Text(2), stmt->Text(7), stmt->Int(1), stmt->Int(3),
                                stmt->Int(4), stmt->Int(6)});
    }
  }
  for (const Demoted& d : demoted) {
    // A stronger legacy peak keeps its power and observation: stored 9,000,000 against a demoted
    // 7,000,000 stays 9,000,000, and the reason becomes "demoted_unverified".
    auto st = db.ExecCached("INSERT INTO legacy_hwm (owner_uid, squad_slot, observation_id, power, trust_tier,"
                            " march_target, reason, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'demoted_unverified', ?)"
                            " ON CONFLICT(owner_uid, squad_slot) DO UPDATE SET"
                            " power = max(legacy_hwm.power, excluded.power),"
                            " observation_id = CASE WHEN excluded.power > legacy_hwm.power THEN excluded.observation_id"
                            "  ELSE legacy_hwm.observation_id END,"
                            " trust_tier = excluded.trust_tier, march_target = excluded.march_target,"
                            " updated_at = excluded.updated_at, reason = 'demoted_unverified'",
                            d.owner, d.slot, d.observation_id, d.power, d.tier, d.target, d.updated_at);
    if (!st) return st;
    // Removed only after its copy is in legacy_hwm. Both callers hold a transaction around this,
    // so the row is not lost between the two statements.
    st = db.ExecCached("DELETE FROM confirmed_hwm WHERE owner_uid = ? AND squad_slot = ?", d.owner, d.slot);
    if (!st) return st;
  }
  return {};
}

// Runs the demotion once more under its own marker, for databases that already passed the V14
// step. Where V14 has just run, the same test was applied a moment ago and there is normally
// nothing left to move.
Status MigrateConfirmedHwmTrustV15(sqlite::Connection& db) {
  auto marker = ReadMarker(db, kMarkerV15);
  if (!marker) return std::unexpected(marker.error());
  if (!marker->empty()) return {};
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = DemoteNonVerifiedConfirmedToLegacy(db); !st) return st;
  if (auto st = WriteMarker(db, kMarkerV15); !st) return st;
  return tx->Commit();
}

}  // namespace

// Has to run after capture_meta and the peak tables exist, since it reads the marker first. With
// both markers set it costs two small reads and writes nothing.
Status MigrateConfirmedHwmFromLegacy(sqlite::Connection& db) {
  auto marker = ReadMarker(db, kMarkerV14);
  if (!marker) return std::unexpected(marker.error());
  if (marker->empty()) {
    // Seeding, demotion and the marker commit together: a crash leaves the step to run again.
    auto tx = sqlite::Transaction::Begin(db);
    if (!tx) return std::unexpected(tx.error());
    int64_t rows = 0;
    {
      auto stmt = db.Prepare("SELECT COUNT(*) FROM confirmed_hwm");
      if (!stmt) return std::unexpected(stmt.error());
      auto r = stmt->Step();
      if (!r) return std::unexpected(r.error());
      rows = *r ? stmt->Int(0) : 0;
    }
    // Seeding is only for a table without any row, verified or not; existing peaks are left to the
    // demotion below, which also checks the rows just seeded.
    if (rows == 0) {
      if (auto st = SeedHwmFromCurrentFormations(db); !st) return st;
    }
    if (auto st = DemoteNonVerifiedConfirmedToLegacy(db); !st) return st;
    if (auto st = WriteMarker(db, kMarkerV14); !st) return st;
    if (auto st = tx->Commit(); !st) return st;
  }
  // Reached whether or not the V14 step ran, and only after its transaction is committed and out
  // of scope, because the next step begins its own.
  return MigrateConfirmedHwmTrustV15(db);
}

// Returns the observations behind the trusted peaks, strongest first and, at equal power, the
// latest first. A limit of zero or less means no limit. The limit counts rows before they are
// decoded, so with a limit of 10 and one unreadable observation the caller gets 9.
Result<std::vector<Observation>> Store::ConfirmedObservations(const base::Context& ctx, int64_t limit) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  static constexpr const char* kBase =
      "SELECT o.raw_json, COALESCE(p.hq_level, 0), c.power, c.verified, c.observation_id"
      " FROM confirmed_hwm c JOIN observations o ON o.id = c.observation_id"
      " LEFT JOIN players p ON p.uid = c.owner_uid"
      " WHERE c.squad_slot BETWEEN 1 AND 4 AND c.verified = 1"
      " ORDER BY c.power DESC, datetime(c.updated_at) DESC";
  static const std::string kLimited = std::string(kBase) + " LIMIT ?";
  auto stmt = db_.Prepare(limit > 0 ? std::string_view(kLimited) : std::string_view(kBase));
  if (!stmt) return std::unexpected(stmt.error());
  if (limit > 0) stmt->Bind(1, limit);
  std::vector<Observation> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto obs = observe::ParseObservationLine(stmt->TextView(0));
    if (!obs) continue;
    // The player's level only fills a gap; a level recorded in the observation itself wins, as it
    // belongs to the time of the sighting.
    if (obs->owner_hq_level == 0) obs->owner_hq_level = stmt->Int(1);
    observe::EnrichObservation(&*obs);
    // Set after the enrichment, so that the power shown is the one in confirmed_hwm whatever the
    // step before filled in.
    obs->power = stmt->Int(2);
    obs->confirmed_power = stmt->Int(2);
    obs->confirmed_verified = stmt->Int(3) == 1;
    obs->peak_observation_id = stmt->Text(4);
    out.push_back(std::move(*obs));
  }
  return out;
}

// Reads all trusted peaks once and looks each observation up in memory, instead of one query per
// observation. The vector is changed only after the last row is read, so a database error leaves
// it as it was. Observations without a trusted peak keep their fields.
Status Store::AttachConfirmedPeaks(const base::Context& ctx, std::vector<Observation>& observations) {
  if (observations.empty()) return {};
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto stmt = db_.Prepare(
      "SELECT owner_uid, squad_slot, observation_id, power, verified FROM confirmed_hwm WHERE verified = 1");
  if (!stmt) return std::unexpected(stmt.error());
  std::map<std::pair<std::string, int64_t>, ConfirmedHwm> peaks;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ConfirmedHwm p;
    p.owner_uid = stmt->Text(0);
    p.squad_slot = stmt->Int(1);
    p.observation_id = stmt->Text(2);
    p.power = stmt->Int(3);
    p.verified = stmt->Int(4) == 1;
    // std::move is only a cast here: the key's strings are copied before the assignment empties
    // `p`.
    peaks[{p.owner_uid, p.squad_slot}] = std::move(p);
  }
  for (Observation& o : observations) {
    auto it = peaks.find({o.owner_uid, o.squad_slot});
    if (it == peaks.end()) continue;
    o.confirmed_power = it->second.power;
    o.confirmed_verified = it->second.verified;
    o.peak_observation_id = it->second.observation_id;
  }
  return {};
}

}  // namespace ostvald::storage
