// The lists that grow with the season, read one page at a time for the view that shows them:
// the VS week archive and the donation weeks (newest Monday first) and the event results
// (newest first). A year of them is megabytes; the page asks for the weeks it draws, and a
// page of weeks reads only its weeks' rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/store.h"

namespace ostvald::storage {

// A slice of a list: `offset` items skipped, at most `limit` taken.
struct PageRange {
  int64_t offset = 0;
  int64_t limit = 0;
};

// One page of a list.
struct ListPage {
  int64_t total = 0;              // items in the whole list
  std::vector<std::string> keys;  // every item's key in list order (the week Mondays), for pickers
  std::string items;              // the page's items, a JSON array
};

base::Result<ListPage> ReadVsWeekPage(Store& store, const base::Context& ctx, PageRange range);
base::Result<ListPage> ReadDonationWeekPage(Store& store, const base::Context& ctx, PageRange range);
// The results carry no keys: the view lists them as they come.
base::Result<ListPage> ReadEventResultPage(Store& store, const base::Context& ctx, PageRange range);

// What the status counts of the week lists, read without decoding their documents.
struct WeekListCounts {
  int64_t vs_weeks = 0;
  int64_t donation_weeks = 0;
  int64_t donation_days = 0;
};
base::Result<WeekListCounts> CountWeekLists(Store& store, const base::Context& ctx);

// One member's figure of each kept week, oldest Monday first: its VS score (the week's total
// board when captured, else the sum of its contest days) and its highest weekly donation. A
// week without the member is left out.
struct WeekValue {
  std::string monday;
  int64_t value = 0;
  bool operator==(const WeekValue&) const = default;
};
struct MemberWeeks {
  std::vector<WeekValue> vs;
  std::vector<WeekValue> donations;
  bool operator==(const MemberWeeks&) const = default;
};
base::Result<MemberWeeks> ReadMemberWeeks(Store& store, const base::Context& ctx, std::string_view uid);

// Every member the donation weeks name, with the name of their newest week that gives one;
// by uid.
struct WeekMember {
  std::string uid;
  std::string name;
  bool operator==(const WeekMember&) const = default;
};
base::Result<std::vector<WeekMember>> ReadDonationWeekMembers(Store& store, const base::Context& ctx);

// The tables that keep each week of the week lists as a row of its own.
base::Status EnsureWeekRowsSchema(sqlite::Connection& db);

// A page asked for outside its list: the asker's fault, not the store's.
inline constexpr base::ErrorKind kOutOfRange{"page out of range"};

// Whether `range` asks for a page of a list of `total` items; else an error of kind
// kOutOfRange naming what is out of range: an offset past the end (an offset at the end is
// the empty last page) or a limit below 1.
base::Status CheckRange(PageRange range, int64_t total);

}  // namespace ostvald::storage
