#include "storage/season_lists.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/json_writer.h"
#include "observe/board_json.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "storage/bookkeeping.h"

namespace ostvald::storage {
namespace {

// The week lists are kept whole, one document per kind in bookkeeping_blobs, and a year of
// them is megabytes. Each week is also kept as a row of its own, so that a page of weeks reads
// only its rows and a count reads no document. The rows are derived from the document: they
// are rebuilt whenever the document's time differs from the one they were built from, so a
// writer of the document (this program, an older one, an import) needs to know nothing of them.
constexpr const char* kWeekRowsSchema = R"sql(
CREATE TABLE IF NOT EXISTS week_list_rows (
  kind TEXT NOT NULL, monday TEXT NOT NULL, days INTEGER NOT NULL, payload_json TEXT NOT NULL,
  PRIMARY KEY(kind, monday)
);
CREATE TABLE IF NOT EXISTS week_list_sources (
  kind TEXT PRIMARY KEY, updated_at TEXT NOT NULL
);
)sql";

// Each member's figure of each week, built with the week rows: one member's trend reads its
// own rows instead of decoding every week. WITHOUT ROWID: the rows are found by their key.
constexpr const char* kMemberValuesTable = "week_member_values";
constexpr const char* kMemberValuesSchema = R"sql(
CREATE TABLE IF NOT EXISTS week_member_values (
  kind TEXT NOT NULL, uid TEXT NOT NULL, monday TEXT NOT NULL, name TEXT NOT NULL, value INTEGER NOT NULL,
  PRIMARY KEY(kind, uid, monday)
) WITHOUT ROWID;
)sql";

constexpr std::string_view kVsWeeks = "vs_weeks";
constexpr std::string_view kDonationWeeks = "donation_weeks";

// Whether the rows of `kind` were built from the document as it is stored now.
base::Result<bool> WeekRowsFresh(sqlite::Connection& db, std::string_view kind) {
  auto source = sqlite::QueryText(db, "SELECT updated_at FROM bookkeeping_blobs WHERE kind = ?", kind);
  if (!source) return std::unexpected(source.error());
  auto built = sqlite::QueryText(db, "SELECT updated_at FROM week_list_sources WHERE kind = ?", kind);
  if (!built) return std::unexpected(built.error());
  return *source == *built;
}

// A member's figure of one week, by uid.
struct MemberValue {
  std::string name;
  int64_t value = 0;
};
using MemberValues = std::map<std::string, MemberValue>;

// The VS score of the week: the member's row of the week's total board (day 7) when it was
// captured, else the sum of its rows of the contest days. A member on no board has none.
MemberValues MemberValuesOf(const observe::VsWeekSnapshot& week) {
  MemberValues out;
  std::set<std::string> on_total;
  const auto first_rows = [](const observe::VsDaySnapshot& day, const auto& each) {
    std::set<std::string> seen;  // a board that names a member twice counts its first row
    for (const observe::VsRow& r : day.rows)
      if (seen.insert(r.uid).second) each(r);
  };
  if (auto total = week.days.find(7); total != week.days.end()) {
    first_rows(total->second, [&](const observe::VsRow& r) {
      out[r.uid] = {r.name, r.score};
      on_total.insert(r.uid);
    });
  }
  for (const auto& [n, day] : week.days) {
    if (n < 1 || n > 6) continue;
    first_rows(day, [&](const observe::VsRow& r) {
      if (on_total.contains(r.uid)) return;
      MemberValue& v = out[r.uid];
      if (v.name.empty()) v.name = r.name;
      v.value += r.score;
    });
  }
  return out;
}

// The donations of the week: the highest weekly figure the member's rows of its days show.
MemberValues MemberValuesOf(const observe::DonationWeekSnapshot& week) {
  MemberValues out;
  for (const auto& [n, day] : week.days) {
    for (const observe::MemberStatsRow& r : day.rows) {
      auto [it, added] = out.try_emplace(r.uid, MemberValue{r.name, r.weekly_donation});
      if (added) continue;
      it->second.value = std::max(it->second.value, r.weekly_donation);
      if (it->second.name.empty()) it->second.name = r.name;
    }
  }
  return out;
}

// Rebuilds the rows of `kind` from its document, unless they are fresh. A document that does
// not decode is the error, and the rows stay as they were.
template <typename WeekMap>
base::Status RefreshWeekRows(sqlite::Connection& db, const base::Context& ctx, std::string_view kind) {
  if (auto st = ctx.Check(); !st) return st;
  auto fresh = WeekRowsFresh(db, kind);
  if (!fresh) return std::unexpected(fresh.error());
  if (*fresh) return {};
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  // Read again under the write lock: another process may have written the document meanwhile.
  auto doc = db.Prepare("SELECT updated_at, payload_json FROM bookkeeping_blobs WHERE kind = ?");
  if (!doc) return std::unexpected(doc.error());
  doc->Bind(1, kind);
  auto found = doc->Step();
  if (!found) return std::unexpected(found.error());
  WeekMap weeks;
  std::string updated_at;
  if (*found) {
    updated_at = doc->Text(0);
    if (!doc->TextView(1).empty()) {
      if (auto st = observe::ParseJson(doc->TextView(1), &weeks); !st)
        return base::WrapFail("decode " + std::string(kind), st.error());
    }
  }
  doc->Reset();
  if (auto st = db.ExecCached("DELETE FROM week_list_rows WHERE kind = ?", kind); !st) return st;
  if (auto st = db.ExecCached("DELETE FROM week_member_values WHERE kind = ?", kind); !st) return st;
  for (const auto& [monday, week] : weeks) {
    if (auto st = db.ExecCached("INSERT INTO week_list_rows (kind, monday, days, payload_json) VALUES (?, ?, ?, ?)",
                                kind, monday, int64_t(week.days.size()), observe::ToJson(week));
        !st)
      return st;
    for (const auto& [uid, v] : MemberValuesOf(week)) {
      if (uid.empty()) continue;
      if (auto st = db.ExecCached("INSERT INTO week_member_values (kind, uid, monday, name, value) VALUES (?, ?, ?, ?, ?)",
                                  kind, uid, monday, v.name, v.value);
          !st)
        return st;
    }
  }
  const base::Status stamped =
      *found ? db.ExecCached("INSERT INTO week_list_sources (kind, updated_at) VALUES (?, ?)"
                             " ON CONFLICT(kind) DO UPDATE SET updated_at = excluded.updated_at",
                             kind, updated_at)
             : db.ExecCached("DELETE FROM week_list_sources WHERE kind = ?", kind);
  if (!stamped) return stamped;
  return tx->Commit();
}

// The weeks of a kind and their days, counted from its rows.
struct WeekCount {
  int64_t weeks = 0;
  int64_t days = 0;
};

base::Result<WeekCount> CountWeekRows(sqlite::Connection& db, std::string_view kind) {
  auto stmt = db.Prepare("SELECT COUNT(*), COALESCE(SUM(days), 0) FROM week_list_rows WHERE kind = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->Bind(1, kind);
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return WeekCount{stmt->Int(0), stmt->Int(1)};
}

// One page of a kind's weeks from its rows, newest Monday first, with every Monday.
base::Result<ListPage> WeekRowsPage(sqlite::Connection& db, std::string_view kind, PageRange range) {
  ListPage page;
  auto keys = db.Prepare("SELECT monday FROM week_list_rows WHERE kind = ? ORDER BY monday DESC");
  if (!keys) return std::unexpected(keys.error());
  keys->Bind(1, kind);
  for (;;) {
    auto row = keys->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    page.keys.push_back(keys->Text(0));
  }
  page.total = int64_t(page.keys.size());
  if (auto st = CheckRange(range, page.total); !st) return std::unexpected(st.error());
  auto items = db.Prepare(
      "SELECT payload_json FROM week_list_rows WHERE kind = ? ORDER BY monday DESC LIMIT ? OFFSET ?");
  if (!items) return std::unexpected(items.error());
  items->BindAll(kind, range.limit, range.offset);
  page.items = "[";
  for (;;) {
    auto row = items->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (page.items.size() > 1) page.items += ',';
    page.items += items->TextView(0);
  }
  page.items += ']';
  return page;
}

// The weeks of a map by Monday key, newest first.
template <typename WeekMap>
ListPage WeekPage(const WeekMap& weeks, PageRange range) {
  ListPage page;
  page.total = int64_t(weeks.size());
  for (auto it = weeks.rbegin(); it != weeks.rend(); ++it) page.keys.push_back(it->first);
  base::JsonWriter w;
  w.BeginArray();
  int64_t i = 0;
  for (auto it = weeks.rbegin(); it != weeks.rend(); ++it, ++i) {
    if (i < range.offset) continue;
    if (i >= range.offset + range.limit) break;
    observe::WriteJson(w, it->second);
  }
  w.EndArray();
  page.items = w.Take();
  return page;
}

}  // namespace

base::Status EnsureWeekRowsSchema(sqlite::Connection& db) {
  if (auto st = db.ExecScript(kWeekRowsSchema); !st) return st;
  auto present = sqlite::QueryText(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", kMemberValuesTable);
  if (!present) return std::unexpected(present.error());
  if (*present) return base::Ok();
  // Rows built before the member values existed are built again, with them.
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = db.ExecScript(kMemberValuesSchema); !st) return st;
  if (auto st = db.ExecScript("DELETE FROM week_list_sources"); !st) return st;
  return tx->Commit();
}

base::Status CheckRange(PageRange range, int64_t total) {
  if (range.offset < 0 || range.offset > total)
    return base::Fail("offset " + std::to_string(range.offset) + " is outside the list of " + std::to_string(total), kOutOfRange);
  if (range.limit < 1) return base::Fail("limit must be at least 1", kOutOfRange);
  return base::Ok();
}

namespace {

// The VS week rows brought up to date and counted. With no archive yet, the day tables make
// the one week they know (LoadVsWeeks), a small one, handed back in `from_days`.
struct VsWeekSource {
  int64_t archived_weeks = 0;
  std::optional<observe::VsWeekMap> from_days;
};

base::Result<VsWeekSource> ReadVsWeekSource(Store& store, const base::Context& ctx) {
  if (auto st = RefreshWeekRows<observe::VsWeekMap>(store.db(), ctx, kVsWeeks); !st) return std::unexpected(st.error());
  auto count = CountWeekRows(store.db(), kVsWeeks);
  if (!count) return std::unexpected(count.error());
  VsWeekSource out;
  out.archived_weeks = count->weeks;
  if (out.archived_weeks == 0) {
    auto weeks = LoadVsWeeks(store, ctx);
    if (!weeks) return std::unexpected(weeks.error());
    out.from_days = std::move(*weeks);
  }
  return out;
}

}  // namespace

base::Result<ListPage> ReadVsWeekPage(Store& store, const base::Context& ctx, PageRange range) {
  auto source = ReadVsWeekSource(store, ctx);
  if (!source) return base::WrapFail("read vs weeks", source.error());
  if (const auto& weeks = source->from_days) {
    if (auto st = CheckRange(range, int64_t(weeks->size())); !st) return std::unexpected(st.error());
    return WeekPage(*weeks, range);
  }
  auto page = WeekRowsPage(store.db(), kVsWeeks, range);
  if (!page && !page.error().Is(kOutOfRange)) return base::WrapFail("read vs weeks", page.error());
  return page;
}

base::Result<ListPage> ReadDonationWeekPage(Store& store, const base::Context& ctx, PageRange range) {
  if (auto st = RefreshWeekRows<observe::DonationWeekMap>(store.db(), ctx, kDonationWeeks); !st)
    return base::WrapFail("read donation weeks", st.error());
  auto page = WeekRowsPage(store.db(), kDonationWeeks, range);
  if (!page && !page.error().Is(kOutOfRange)) return base::WrapFail("read donation weeks", page.error());
  return page;
}

base::Result<WeekListCounts> CountWeekLists(Store& store, const base::Context& ctx) {
  WeekListCounts out;
  auto vs = ReadVsWeekSource(store, ctx);
  if (!vs) return base::WrapFail("count vs weeks", vs.error());
  out.vs_weeks = vs->from_days ? int64_t(vs->from_days->size()) : vs->archived_weeks;
  if (auto st = RefreshWeekRows<observe::DonationWeekMap>(store.db(), ctx, kDonationWeeks); !st)
    return base::WrapFail("count donation weeks", st.error());
  auto donations = CountWeekRows(store.db(), kDonationWeeks);
  if (!donations) return base::WrapFail("count donation weeks", donations.error());
  out.donation_weeks = donations->weeks;
  out.donation_days = donations->days;
  return out;
}

namespace {

base::Result<std::vector<WeekValue>> MemberWeekRows(sqlite::Connection& db, std::string_view kind, std::string_view uid) {
  auto stmt = db.Prepare("SELECT monday, value FROM week_member_values WHERE kind = ? AND uid = ? ORDER BY monday");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindAll(kind, uid);
  std::vector<WeekValue> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({stmt->Text(0), stmt->Int(1)});
  }
  return out;
}

}  // namespace

base::Result<MemberWeeks> ReadMemberWeeks(Store& store, const base::Context& ctx, std::string_view uid) {
  MemberWeeks out;
  auto source = ReadVsWeekSource(store, ctx);
  if (!source) return base::WrapFail("read member vs weeks", source.error());
  if (const auto& weeks = source->from_days) {
    for (const auto& [monday, week] : *weeks) {
      const MemberValues values = MemberValuesOf(week);
      if (auto it = values.find(std::string(uid)); it != values.end()) out.vs.push_back({monday, it->second.value});
    }
  } else {
    auto vs = MemberWeekRows(store.db(), kVsWeeks, uid);
    if (!vs) return base::WrapFail("read member vs weeks", vs.error());
    out.vs = std::move(*vs);
  }
  if (auto st = RefreshWeekRows<observe::DonationWeekMap>(store.db(), ctx, kDonationWeeks); !st)
    return base::WrapFail("read member donation weeks", st.error());
  auto donations = MemberWeekRows(store.db(), kDonationWeeks, uid);
  if (!donations) return base::WrapFail("read member donation weeks", donations.error());
  out.donations = std::move(*donations);
  return out;
}

base::Result<std::vector<WeekMember>> ReadDonationWeekMembers(Store& store, const base::Context& ctx) {
  if (auto st = RefreshWeekRows<observe::DonationWeekMap>(store.db(), ctx, kDonationWeeks); !st)
    return base::WrapFail("read donation week members", st.error());
  auto stmt = store.db().Prepare(
      "SELECT uid, COALESCE((SELECT name FROM week_member_values n WHERE n.kind = v.kind AND n.uid = v.uid AND n.name <> ''"
      "  ORDER BY n.monday DESC LIMIT 1), '')"
      " FROM week_member_values v WHERE kind = ? GROUP BY uid ORDER BY uid");
  if (!stmt) return base::WrapFail("read donation week members", stmt.error());
  stmt->Bind(1, kDonationWeeks);
  std::vector<WeekMember> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::WrapFail("read donation week members", row.error());
    if (!*row) break;
    out.push_back({stmt->Text(0), stmt->Text(1)});
  }
  return out;
}

base::Result<ListPage> ReadEventResultPage(Store& store, const base::Context& ctx, PageRange range) {
  auto events = LoadEvents(store, ctx);
  if (!events) return base::WrapFail("read event results", events.error());
  std::vector<observe::EventResult>& results = events->results;
  if (auto st = CheckRange(range, int64_t(results.size())); !st) return std::unexpected(st.error());
  ListPage page;
  page.total = int64_t(results.size());
  base::JsonWriter w;
  w.BeginArray();
  const int64_t end = std::min(page.total, range.offset + range.limit);
  for (int64_t i = range.offset; i < end; ++i) observe::WriteJson(w, results[size_t(i)]);
  w.EndArray();
  page.items = w.Take();
  return page;
}

}  // namespace ostvald::storage
