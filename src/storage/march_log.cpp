// The march log: fixed condition texts, the scan cap, and the field matching in memory.
#include "storage/march_log.h"

#include <algorithm>
#include <cctype>

#include "observe/formation.h"

namespace ostvald::storage {

using base::Result;
using observe::Observation;

namespace {

constexpr const char* kDateCondition = "date(observed_at)=date(?)";
constexpr const char* kInfoCondition =
    "(command LIKE '%.user.info%' OR command LIKE 'get.user.%' OR command LIKE 'get.new.user.%')";
constexpr const char* kMarchCondition = "(command LIKE 'push.alliance.march.%' OR command LIKE 'push.world.march.%')";

// The lower-case form of one code point, for the scripts player names are written in
// (Latin, Greek, Cyrillic); others stay as they are.
char32_t LowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return c % 2 == 0 ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  return c;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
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
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      const char32_t c = (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      AppendUTF8(out, LowerRune(c));
      ++i;
      continue;
    }
    out += b0 < 0x80 ? char(LowerRune(b0)) : s[i];
  }
  return out;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string FirstNonBlank(const std::string& a, const std::string& b) { return Trim(a).empty() ? b : a; }

MarchLogRow RowOf(const Observation& o, const std::string& name, const std::string& uid) {
  MarchLogRow r;
  r.Timestamp = rfc3339OrEmpty(o.Timestamp);
  r.Name = name;
  r.UID = uid;
  r.MarchTarget = o.MarchTarget;
  r.MarchTargetLabel = observe::MarchTargetLabel(o.MarchTarget);
  r.Status = o.Status;
  r.Power = o.Power;
  r.SquadSlot = o.SquadSlot;
  r.Command = o.Command;
  r.F9 = o.Source;
  r.F10 = o.Destination;
  r.FormationSource = o.FormationSource;
  r.MarchKind = o.MarchKind;
  r.TrustTier = observe::PowerTrustTier(o.MarchTarget);
  r.UUID = o.UUID;
  r.TeamUUID = o.TeamUUID;
  return r;
}

}  // namespace

int64_t marchLogLimit(int64_t requested) {
  return requested >= 1 && requested <= kMarchLogMaxLimit ? requested : kMarchLogDefaultLimit;
}

int64_t marchLogScanCap(int64_t limit) { return std::clamp(limit * 8, kMarchLogMinScan, kMarchLogMaxScan); }

bool marchLogMatches(const Observation& o, const std::string& name, const std::string& uid, const std::string& field,
                     const std::string& needle, const std::string& needle_lower) {
  if (needle.empty()) return true;
  if (field == "id" || field == "uid") return Contains(Lower(uid), needle_lower);
  if (field == "name") return Contains(Lower(name), needle_lower);
  if (field == "power") return Contains(std::to_string(o.Power), needle);
  if (field == "status") return Contains(std::to_string(o.Status), needle);
  if (field == "command") return Contains(Lower(o.Command), needle_lower);
  if (field == "squad" || field == "squadslot") {
    return Contains(std::to_string(o.SquadSlot), needle) || Lower("SQ" + std::to_string(o.SquadSlot)) == needle_lower;
  }
  if (field == "march" || field == "target" || field == "marchid" || field == "marchtarget") {
    return Contains(std::to_string(o.MarchTarget), needle) ||
           Contains(Lower(observe::MarchTargetLabel(o.MarchTarget)), needle_lower) ||
           Contains(Lower(o.MarchKind), needle_lower);
  }
  std::string all;
  for (const std::string& part :
       {name, uid, o.Command, observe::MarchTargetLabel(o.MarchTarget), o.MarchKind, o.FormationSource, o.Source,
        o.Destination, o.UUID, std::to_string(o.MarchTarget), std::to_string(o.Status), std::to_string(o.Power),
        std::to_string(o.SquadSlot)}) {
    if (!all.empty()) all += ' ';
    all += part;
  }
  return Contains(Lower(all), needle_lower);
}

Result<MarchLogsResult> ListMarchLogs(Store& store, const base::Context& ctx, const MarchLogsFilter& filter) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  MarchLogsResult out;
  out.Limit = marchLogLimit(filter.Limit);
  const int64_t scan_cap = marchLogScanCap(out.Limit);

  // Only the fixed condition texts above ever become SQL; the date travels as a parameter.
  std::vector<const char*> conditions;
  const std::string date = Trim(filter.Date);
  if (!date.empty()) conditions.push_back(kDateCondition);
  const std::string event_type = Lower(Trim(filter.EventType));
  if (event_type == "info") conditions.push_back(kInfoCondition);
  if (event_type == "march") conditions.push_back(kMarchCondition);
  // The newest rows are picked on ids and times alone; the stored lines are read for those only.
  std::string sql = "SELECT o.raw_json, COALESCE(p.name,''), COALESCE(p.uid,'') FROM (SELECT id, datetime(observed_at) AS t FROM observations";
  for (size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  sql += " ORDER BY t DESC LIMIT ?) newest JOIN observations o ON o.id = newest.id"
         " LEFT JOIN players p ON p.uid=o.owner_uid ORDER BY newest.t DESC";

  auto stmt = store.db().Prepare(sql);
  if (!stmt) return base::WrapFail("march logs", stmt.error());
  int param = 0;
  if (!date.empty()) stmt->Bind(++param, date);
  stmt->Bind(++param, scan_cap);

  const std::string field = Lower(Trim(filter.Field));
  const std::string needle = Trim(filter.Query);
  const std::string needle_lower = Lower(needle);
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::WrapFail("march logs", row.error());
    if (!*row) break;
    ++out.Scanned;
    auto o = observe::ParseObservationLine(stmt->TextView(0));
    if (!o) continue;
    observe::EnrichObservation(&*o);
    observe::ClassifyFormationSource(&*o);
    const std::string name = FirstNonBlank(o->OwnerName, stmt->Text(1));
    const std::string uid = FirstNonBlank(o->OwnerUID, stmt->Text(2));
    if (!marchLogMatches(*o, name, uid, field, needle, needle_lower)) continue;
    ++out.TotalMatch;
    if (int64_t(out.Rows.size()) < out.Limit) out.Rows.push_back(RowOf(*o, name, uid));
  }
  return out;
}

void WriteJSON(base::JsonWriter& w, const MarchLogRow& v) {
  w.BeginObject();
  w.Field("timestamp", v.Timestamp).Field("name", v.Name).Field("uid", v.UID);
  w.Field("marchTarget", v.MarchTarget).Field("marchTargetLabel", v.MarchTargetLabel);
  w.Field("status", v.Status).Field("power", v.Power).Field("squadSlot", v.SquadSlot);
  w.Field("command", v.Command).Field("f9", v.F9).Field("f10", v.F10);
  if (!v.FormationSource.empty()) w.Field("formationSource", v.FormationSource);
  if (!v.MarchKind.empty()) w.Field("marchKind", v.MarchKind);
  w.Field("trustTier", v.TrustTier);
  if (!v.UUID.empty()) w.Field("uuid", v.UUID);
  if (!v.TeamUUID.empty()) w.Field("teamUuid", v.TeamUUID);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const MarchLogsResult& v) {
  w.BeginObject();
  w.Key("rows").BeginArray();
  for (const MarchLogRow& r : v.Rows) WriteJSON(w, r);
  w.EndArray();
  w.Field("totalMatch", v.TotalMatch).Field("scanned", v.Scanned).Field("limit", v.Limit);
  w.EndObject();
}

}  // namespace ostvald::storage
