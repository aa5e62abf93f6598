#include "storage/season_lists.h"

#include <algorithm>

#include "base/json_writer.h"
#include "observe/board_json.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "storage/bookkeeping.h"

namespace ostvald::storage {
namespace {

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

base::Status CheckRange(PageRange range, int64_t total) {
  if (range.offset < 0 || range.offset > total)
    return base::Fail("offset " + std::to_string(range.offset) + " is outside the list of " + std::to_string(total), kOutOfRange);
  if (range.limit < 1) return base::Fail("limit must be at least 1", kOutOfRange);
  return base::Ok();
}

base::Result<ListPage> ReadVsWeekPage(Store& store, const base::Context& ctx, PageRange range) {
  auto weeks = LoadVsWeeks(store, ctx);
  if (!weeks) return base::WrapFail("read vs weeks", weeks.error());
  if (auto st = CheckRange(range, int64_t(weeks->size())); !st) return std::unexpected(st.error());
  return WeekPage(*weeks, range);
}

base::Result<ListPage> ReadDonationWeekPage(Store& store, const base::Context& ctx, PageRange range) {
  auto weeks = LoadDonationWeeks(store, ctx);
  if (!weeks) return base::WrapFail("read donation weeks", weeks.error());
  if (auto st = CheckRange(range, int64_t(weeks->size())); !st) return std::unexpected(st.error());
  return WeekPage(*weeks, range);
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
