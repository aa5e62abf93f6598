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
  int64_t Rank = 0;  // omit
  std::string UID;   // omit
  std::string Name;
  int64_t Score = 0;
  bool MVP = false;      // omit
  int64_t Battle = 0;    // omit
  int64_t Assist = 0;    // omit
  int64_t Strategy = 0;  // omit
  bool operator==(const EventScoreRow&) const = default;
};

struct EventAllianceSide {
  std::string Abbr;      // omit
  std::string Name;      // omit
  int64_t ServerID = 0;  // omit
  int64_t Score = 0;     // omit
  int64_t Role = 0;      // omit
  bool operator==(const EventAllianceSide&) const = default;
};

struct EventMvp {
  std::string Category;
  std::string UID;    // omit
  std::string Name;   // omit
  int64_t Score = 0;  // omit
  bool operator==(const EventMvp&) const = default;
};

struct EventResult {
  std::string MailUID;  // mail id, or "desert-hist-N" / "canyon-hist-N"
  std::string Kind;     // "desert_storm", "canyon_storm", "zombie_siege", "alliance_exercise"
  int64_t SentAt = 0;   // seconds or milliseconds as sent; milliseconds once merged
  std::vector<EventScoreRow> Rows;  // null when none
  int64_t Level = 0;                // omit
  int64_t Total = 0;                // omit
  std::optional<bool> Won;          // left out when unknown
  std::vector<EventAllianceSide> Alliances;  // omit
  std::vector<EventMvp> MVPs;                // omit
  std::string TaskForce;                     // omit; "A" or "B"
  int64_t Role = 0;                          // omit
  int64_t SeasonID = 0;                      // omit
  base::Time UpdatedAt;
  bool operator==(const EventResult&) const = default;
};

struct EventsSnapshot {
  std::vector<EventResult> Results;  // newest SentAt first, ties by MailUID
  base::Time UpdatedAt;
  bool operator==(const EventsSnapshot&) const = default;
};

void WriteJSON(base::JsonWriter& w, const EventScoreRow& v);
void WriteJSON(base::JsonWriter& w, const EventAllianceSide& v);
void WriteJSON(base::JsonWriter& w, const EventMvp& v);
void WriteJSON(base::JsonWriter& w, const EventResult& v);
void WriteJSON(base::JsonWriter& w, const EventsSnapshot& v);
void ReadJSON(const base::Json& j, EventScoreRow* v);
void ReadJSON(const base::Json& j, EventAllianceSide* v);
void ReadJSON(const base::Json& j, EventMvp* v);
void ReadJSON(const base::Json& j, EventResult* v);
void ReadJSON(const base::Json& j, EventsSnapshot* v);

// 1 … 999999999999 are seconds and become milliseconds; other values stay.
int64_t normalizeEventSentAt(int64_t sent_at);
// "kind|sentAt" with the normalised time.
std::string eventBattleKey(const EventResult& r);
bool isHistoryEventUID(std::string_view mail_uid);

EventResult MergeEventPreferRich(const EventResult& previous, const EventResult& next);
// Joins the stored results with newly captured ones, merging records about the same battle
// and dropping those sent before now − retain (records without a time stay).
EventsSnapshot MergeEventSnapshots(const EventsSnapshot& existing, std::chrono::nanoseconds retain,
                                   const EventsSnapshot& incoming, base::Time now);
// The stored records in the order of EventsSnapshot::Results.
std::vector<EventResult> orderedEventResults(const std::map<std::string, EventResult>& events);
// Merges one record into the map keyed by mail id: an entry with the same mail id or about
// the same battle absorbs it. Entries are looked at in a fixed order: the entry under the
// record's own mail id first, then the others by key. Returns false for a record without a
// mail id.
bool upsertEventInto(std::map<std::string, EventResult>* events, base::Time now, EventResult record);

// The fields of a result mail that the parsers read.
struct EventMail {
  int64_t Type = 0;
  std::string UID;
  int64_t SendTime = 0;
  std::string Title;
  std::string ContentsLocal;  // JSON text of the mail body
};

// Who counts as the own alliance in a canyon result mail.
struct CanyonOwnership {
  std::set<std::string> MemberUIDs;
  std::string AllianceID;
};

// "desert_storm" 109, "alliance_exercise" 115, "zombie_siege" 149, "canyon_storm" 181;
// empty for any other type.
std::string eventKindForMailType(int64_t type);
// The result of one mail, or none. `ours` is read for canyon mails only.
std::optional<EventResult> eventResultFromMail(const EventMail& mail, base::Time now, const CanyonOwnership& ours);
std::optional<EventResult> canyonResultFromMail(const std::string& mail_uid, int64_t sent, const base::Json& obj,
                                                std::string_view title, const base::Json* body, base::Time now,
                                                const CanyonOwnership& ours);
std::vector<EventScoreRow> scoreRowsFromJSON(const base::Json* list, std::string_view score_key, bool read_mvp);
std::string desertTaskForce(std::string_view title, const base::Json* body, const base::Json& obj);
std::string taskForceFromMailText(std::string_view title, const base::Json* body, const base::Json* obj);

}  // namespace ostvald::observe
