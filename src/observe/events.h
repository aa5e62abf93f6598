// Results of alliance events, from result mails and from the canyon and desert battle
// history lists. Records are keyed by a mail id; two records about the same battle (a mail
// and a history entry) merge field by field, the richer one winning.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "observe/board_json.h"

namespace ostvald::observe {

struct EventScoreRow {
  int64_t rank = 0;  // omit
  std::string uid;   // omit
  std::string name;
  int64_t score = 0;
  bool mvp = false;      // omit
  int64_t battle = 0;    // omit
  int64_t assist = 0;    // omit
  int64_t strategy = 0;  // omit
  bool operator==(const EventScoreRow&) const = default;
};

constexpr auto BoardFields(const EventScoreRow*) {
  using namespace boardjson;
  using R = EventScoreRow;
  return std::tuple{Omit("rank", &R::rank), Omit("uid", &R::uid), Always("name", &R::name), Always("score", &R::score),
      Omit("mvp", &R::mvp), Omit("battle", &R::battle), Omit("assist", &R::assist), Omit("strategy", &R::strategy)};
}

struct EventAllianceSide {
  std::string abbr;      // omit
  std::string name;      // omit
  int64_t server_id = 0;  // omit
  int64_t score = 0;     // omit
  int64_t role = 0;      // omit
  bool operator==(const EventAllianceSide&) const = default;
};

constexpr auto BoardFields(const EventAllianceSide*) {
  using namespace boardjson;
  using R = EventAllianceSide;
  return std::tuple{Omit("abbr", &R::abbr), Omit("name", &R::name), Omit("serverId", &R::server_id),
      Omit("score", &R::score), Omit("role", &R::role)};
}

struct EventMvp {
  std::string category;
  std::string uid;    // omit
  std::string name;   // omit
  int64_t score = 0;  // omit
  bool operator==(const EventMvp&) const = default;
};

constexpr auto BoardFields(const EventMvp*) {
  using namespace boardjson;
  using R = EventMvp;
  return std::tuple{Always("category", &R::category), Omit("uid", &R::uid), Omit("name", &R::name), Omit("score", &R::score)};
}

struct EventResult {
  std::string mail_uid;  // mail id, or "desert-hist-N" / "canyon-hist-N"
  std::string kind;     // "desert_storm", "canyon_storm", "zombie_siege", "alliance_exercise"
  int64_t sent_at = 0;   // seconds or milliseconds as sent; milliseconds once merged
  std::vector<EventScoreRow> rows;  // null when none
  int64_t level = 0;                // omit
  int64_t total = 0;                // omit
  std::optional<bool> won;          // left out when unknown
  std::vector<EventAllianceSide> alliances;  // omit
  std::vector<EventMvp> mvps;                // omit
  std::string task_force;                     // omit; "A" or "B"
  int64_t role = 0;                          // omit
  int64_t season_id = 0;                      // omit
  base::Time updated_at;
  bool operator==(const EventResult&) const = default;
};

constexpr auto BoardFields(const EventResult*) {
  using namespace boardjson;
  using R = EventResult;
  return std::tuple{Always("mailUid", &R::mail_uid), Always("kind", &R::kind), Always("sentAt", &R::sent_at),
      NullIfEmpty("rows", &R::rows), Omit("level", &R::level), Omit("total", &R::total), Omit("won", &R::won),
      Omit("alliances", &R::alliances), Omit("mvps", &R::mvps), Omit("taskForce", &R::task_force),
      Omit("role", &R::role), Omit("seasonId", &R::season_id), Always("updatedAt", &R::updated_at)};
}

struct EventsSnapshot {
  std::vector<EventResult> results;  // newest SentAt first, ties by MailUid
  base::Time updated_at;
  bool operator==(const EventsSnapshot&) const = default;
};

constexpr auto BoardFields(const EventsSnapshot*) {
  using namespace boardjson;
  using R = EventsSnapshot;
  return std::tuple{NullIfEmpty("results", &R::results), Always("updatedAt", &R::updated_at)};
}

inline bool Carries(const EventsSnapshot& s) { return !s.results.empty(); }

// 1 … 999999999999 are seconds and become milliseconds; other values stay.
int64_t NormalizeEventSentAt(int64_t sent_at);
// "kind|sentAt" with the normalised time.
std::string EventBattleKey(const EventResult& r);
bool IsHistoryEventUid(std::string_view mail_uid);

EventResult MergeEventPreferRich(const EventResult& previous, const EventResult& next);
// Joins the stored results with newly captured ones, merging records about the same battle
// and dropping those sent before now − retain (records without a time stay).
EventsSnapshot MergeEventSnapshots(const EventsSnapshot& existing, std::chrono::nanoseconds retain,
                                   const EventsSnapshot& incoming, base::Time now);
// The stored records in the order of EventsSnapshot::Results.
std::vector<EventResult> OrderedEventResults(const std::map<std::string, EventResult>& events);
// Merges one record into the map keyed by mail id: an entry with the same mail id or about
// the same battle absorbs it. Entries are looked at in a fixed order: the entry under the
// record's own mail id first, then the others by key. Returns false for a record without a
// mail id.
bool UpsertEventInto(std::map<std::string, EventResult>* events, base::Time now, EventResult record);

// The fields of a result mail that the parsers read.
struct EventMail {
  int64_t type = 0;
  std::string uid;
  int64_t send_time = 0;
  std::string title;
  std::string contents_local;  // JSON text of the mail body
};

// Who counts as the own alliance in a canyon result mail.
struct CanyonOwnership {
  std::set<std::string> member_uids;
  std::string alliance_id;
};

// "desert_storm" 109, "alliance_exercise" 115, "zombie_siege" 149, "canyon_storm" 181;
// empty for any other type.
std::string EventKindForMailType(int64_t type);
// The result of one mail, or none. `ours` is read for canyon mails only.
std::optional<EventResult> EventResultFromMail(const EventMail& mail, base::Time now, const CanyonOwnership& ours);
std::optional<EventResult> CanyonResultFromMail(const std::string& mail_uid, int64_t sent, const base::Json& obj,
                                                std::string_view title, const base::Json* body, base::Time now,
                                                const CanyonOwnership& ours);
std::vector<EventScoreRow> ScoreRowsFromJson(const base::Json* list, std::string_view score_key, bool read_mvp);
std::string DesertTaskForce(std::string_view title, const base::Json* body, const base::Json& obj);
std::string TaskForceFromMailText(std::string_view title, const base::Json* body, const base::Json* obj);

}  // namespace ostvald::observe
