// The march log: fixed condition texts, the scan cap, and the field matching in memory.
#include "storage/march_log.h"

#include <algorithm>
#include <cctype>

#include "observe/formation.h"
#include "base/text.h"

namespace ostvald::storage {

using base::Result;
using observe::Observation;

namespace {

// The newest rows come in the order of this index, so a search reads the rows it shows and
// not the whole table. The times are ordered as SQLite reads them (whatever offset a stored
// time carries), and a day is the range of that order the day covers.
constexpr const char* kTimeOrderIndex =
    "CREATE INDEX IF NOT EXISTS observations_datetime_idx ON observations(datetime(observed_at) DESC)";
// Uses the same datetime(observed_at) expression as the index, so the day can be read as a range
// of it. The end is exclusive: 2026-12-17 runs from 2026-12-17 00:00:00 up to but not including
// 2026-12-18 00:00:00. Text that date() cannot read gives NULL, and then no row passes.
constexpr const char* kDateCondition =
    "datetime(observed_at) >= datetime(date(?1)) AND datetime(observed_at) < datetime(date(?1), '+1 day')";
// The parentheses keep the OR together when this is joined to the date condition with AND.
constexpr const char* kInfoCondition =
    "(command LIKE '%.user.info%' OR command LIKE 'get.user.%' OR command LIKE 'get.new.user.%')";
constexpr const char* kMarchCondition = "(command LIKE 'push.alliance.march.%' OR command LIKE 'push.world.march.%')";

// The lower-case form of one code point, for the scripts player names are written in
// (Latin, Greek, Cyrillic); others stay as they are.
char32_t LowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // Here the small letter lies 32 above the capital. 0xD7 is the multiplication sign and 0x3A2 is
  // unassigned, so both are left out.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // The small form of this letter lies in the Latin-1 block, away from its capital.
  if (c == 0x178) return 0xFF;
  // Capitals and small letters alternate here with the capital on the even number: 0x100 becomes
  // 0x101. The gaps leave out 0x130 and 0x131, the dotted and dotless i, which do not pair this
  // way.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return c % 2 == 0 ? c + 1 : c;
  // In these stretches the capital has the odd number: 0x139 becomes 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  return c;
}

// Expects a code point below 0x10000, as there is no four-byte form here.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    // U+00E5 gives 0xC3 (0xC0 | 3) and then 0xA5 (0x80 | 0x25).
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Lower-cases ASCII and the two-byte letters above; every other byte is copied as it is,
// so invalid UTF-8 never stops a search.
std::string Lower(std::string_view s) {
  std::string out;
  // A two-byte letter stays two bytes in lower case, so the result is exactly as long as the
  // input.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // 0xC2 to 0xDF are the valid lead bytes of two-byte sequences. The next byte must exist and be
    // a continuation byte; a lead byte cut off at the end of the text fails this test and is
    // copied below.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      // The bytes C3 85 give (3 << 6) | 5 = 0xC5, which is then lowered to 0xE5.
      const char32_t c = (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      AppendUtf8(out, LowerRune(c));
      ++i;
      continue;
    }
    out += b0 < 0x80 ? char(LowerRune(b0)) : s[i];
  }
  return out;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Blank decides only which one is taken: the chosen text comes back untrimmed, and b may itself be
// empty.
std::string FirstNonBlank(const std::string& a, const std::string& b) { return base::TrimSpace(a).empty() ? b : a; }

// Name and uid are passed in because they may come from the players table instead of the
// observation. The label and the trust tier are worked out from the march target.
MarchLogRow RowOf(const Observation& o, const std::string& name, const std::string& uid) {
  MarchLogRow r;
  r.timestamp = Rfc3339OrEmpty(o.timestamp);
  r.name = name;
  r.uid = uid;
  r.march_target = o.march_target;
  r.march_target_label = observe::MarchTargetLabel(o.march_target);
  r.status = o.status;
  r.power = o.power;
  r.squad_slot = o.squad_slot;
  r.command = o.command;
  r.f9 = o.source;
  r.f10 = o.destination;
  r.formation_source = o.formation_source;
  r.march_kind = o.march_kind;
  r.trust_tier = observe::PowerTrustTier(o.march_target);
  r.uuid = o.uuid;
  r.team_uuid = o.team_uuid;
  return r;
}

}  // namespace

// IF NOT EXISTS lets this run again on a database that already has the index.
base::Status EnsureMarchLogSchema(sqlite::Connection& db) { return db.ExecScript(kTimeOrderIndex); }

// A request out of range gets the default and is not clamped: 5000 gives 250, not 1000, and so
// does the filter's initial 0.
int64_t MarchLogLimit(int64_t requested) {
  return requested >= 1 && requested <= kMarchLogMaxLimit ? requested : kMarchLogDefaultLimit;
}

// Eight rows are read for each one asked for, within fixed bounds: 10 gives 80, raised to 500, and
// 1000 gives 8000, cut to 4000. Passing the result of MarchLogLimit keeps the product small.
int64_t MarchLogScanCap(int64_t limit) { return std::clamp(limit * 8, kMarchLogMinScan, kMarchLogMaxScan); }

bool MarchLogMatches(const Observation& o, const std::string& name, const std::string& uid, const std::string& field,
                     const std::string& needle, const std::string& needle_lower) {
  // Comes before the choice of field, so an empty query lists all scanned rows whatever the field
  // says.
  if (needle.empty()) return true;
  if (field == "id" || field == "uid") return Contains(Lower(uid), needle_lower);
  if (field == "name") return Contains(Lower(name), needle_lower);
  if (field == "power") return Contains(std::to_string(o.power), needle);
  if (field == "status") return Contains(std::to_string(o.status), needle);
  if (field == "command") return Contains(Lower(o.command), needle_lower);
  if (field == "squad" || field == "squadslot") {
    // The bare number may match in part, but the SQ form must be equal as a whole. Otherwise "sq"
    // would find all rows and "sq1" would also find slot 12.
    return Contains(std::to_string(o.squad_slot), needle) || Lower("SQ" + std::to_string(o.squad_slot)) == needle_lower;
  }
  if (field == "march" || field == "target" || field == "marchid" || field == "marchtarget") {
    return Contains(std::to_string(o.march_target), needle) ||
           Contains(Lower(observe::MarchTargetLabel(o.march_target)), needle_lower) ||
           Contains(Lower(o.march_kind), needle_lower);
  }
  // Any other field name, also an empty one, searches all of these values at once. They are joined
  // with spaces, so a query can also match across two neighbours, such as the end of the name and
  // the start of the uid.
  std::string all;
  for (const std::string& part :
       {name, uid, o.command, observe::MarchTargetLabel(o.march_target), o.march_kind, o.formation_source, o.source,
        o.destination, o.uuid, std::to_string(o.march_target), std::to_string(o.status), std::to_string(o.power),
        std::to_string(o.squad_slot)}) {
    if (!all.empty()) all += ' ';
    all += part;
  }
  return Contains(Lower(all), needle_lower);
}

Result<MarchLogsResult> ListMarchLogs(Store& store, const base::Context& ctx, const MarchLogsFilter& filter) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  MarchLogsResult out;
  out.limit = MarchLogLimit(filter.limit);
  const int64_t scan_cap = MarchLogScanCap(out.limit);

  // Only the fixed condition texts above ever become SQL; the date travels as a parameter.
  std::vector<const char*> conditions;
  const std::string date(base::TrimSpace(filter.date));
  if (!date.empty()) conditions.push_back(kDateCondition);
  const std::string event_type = Lower(base::TrimSpace(filter.event_type));
  if (event_type == "info") conditions.push_back(kInfoCondition);
  if (event_type == "march") conditions.push_back(kMarchCondition);
  // The newest rows are picked on ids and times alone; the stored lines are read for those only.
  std::string sql = "SELECT o.raw_json, COALESCE(p.name,''), COALESCE(p.uid,'') FROM (SELECT id, datetime(observed_at) AS t FROM observations";
  for (size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  // The left join keeps observations whose owner has no players row. The order is given again
  // outside because a join does not promise to keep that of the subquery.
  sql += " ORDER BY t DESC LIMIT ?) newest JOIN observations o ON o.id = newest.id"
         " LEFT JOIN players p ON p.uid=o.owner_uid ORDER BY newest.t DESC";

  auto stmt = store.db().Prepare(sql);
  if (!stmt) return base::WrapFail("march logs", stmt.error());
  // SQLite numbers a plain ? one above the highest number before it. With a date, ?1 is the day,
  // used twice but bound once, and the scan cap is 2; without a date the cap is 1.
  int param = 1;
  if (!date.empty()) stmt->Bind(param++, date);
  stmt->Bind(param, scan_cap);

  const std::string field = Lower(base::TrimSpace(filter.field));
  const std::string needle(base::TrimSpace(filter.query));
  const std::string needle_lower = Lower(needle);
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::WrapFail("march logs", row.error());
    if (!*row) break;
    // Counted before parsing, so a stored line that cannot be parsed is part of scanned but never
    // of total_match.
    ++out.scanned;
    auto o = observe::ParseObservationLine(stmt->TextView(0));
    if (!o) continue;
    // Both work on the parsed copy and leave the stored line alone. They run before the match so
    // that the search and the returned row see the same values.
    observe::EnrichObservation(&*o);
    observe::ClassifyFormationSource(&*o);
    // What the observation itself says wins; the players row only fills a blank.
    const std::string name = FirstNonBlank(o->owner_name, stmt->Text(1));
    const std::string uid = FirstNonBlank(o->owner_uid, stmt->Text(2));
    if (!MarchLogMatches(*o, name, uid, field, needle, needle_lower)) continue;
    ++out.total_match;
    // The loop goes on when the page is full, because total_match also counts the matches beyond
    // the limit.
    if (int64_t(out.rows.size()) < out.limit) out.rows.push_back(RowOf(*o, name, uid));
  }
  return out;
}

// Only the four texts tested here are left out when empty; the other keys are written even for
// zero or empty values.
void WriteJson(base::JsonWriter& w, const MarchLogRow& v) {
  w.BeginObject();
  w.Field("timestamp", v.timestamp).Field("name", v.name).Field("uid", v.uid);
  w.Field("marchTarget", v.march_target).Field("marchTargetLabel", v.march_target_label);
  w.Field("status", v.status).Field("power", v.power).Field("squadSlot", v.squad_slot);
  w.Field("command", v.command).Field("f9", v.f9).Field("f10", v.f10);
  if (!v.formation_source.empty()) w.Field("formationSource", v.formation_source);
  if (!v.march_kind.empty()) w.Field("marchKind", v.march_kind);
  w.Field("trustTier", v.trust_tier);
  if (!v.uuid.empty()) w.Field("uuid", v.uuid);
  if (!v.team_uuid.empty()) w.Field("teamUuid", v.team_uuid);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const MarchLogsResult& v) {
  w.BeginObject();
  w.Key("rows").BeginArray();
  for (const MarchLogRow& r : v.rows) WriteJson(w, r);
  w.EndArray();
  w.Field("totalMatch", v.total_match).Field("scanned", v.scanned).Field("limit", v.limit);
  w.EndObject();
}

}  // namespace ostvald::storage
