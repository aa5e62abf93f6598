// Event results from system mails and from the canyon and desert battle history lists.
#include <mutex>

#include <fmt/format.h>

#include "observe/board_ingest.h"
#include "observe/board_state.h"
#include "observe/decoder.h"
#include "observe/formation.h"
#include "observe/json_values.h"
#include "observe/sfs_values.h"

namespace ostvald::observe {

namespace {

// A mail of this type goes to the train reader and never reaches the event parser.
constexpr int64_t kTrainMailType = 129;
// Battle times below this count as seconds and are multiplied by 1000; the rest are already
// milliseconds.
constexpr int64_t kMillisThreshold = 1000000000000;  // 10^12

}  // namespace

void Decoder::IngestMails(const sfs::SfsObject& params) {
  std::vector<const sfs::SfsObject*> mails;
  if (const sfs::SfsArray* msg = ArrayField(&params, "msg")) {
    // These pointers refer into params, so the list must not outlive this call.
    ForEachObject(msg, [&mails](const sfs::SfsObject& m) { mails.push_back(&m); });
  } else {
    mails.push_back(&params);  // a single pushed mail
  }
  const base::Time now = MessageTime();
  for (const sfs::SfsObject* mail : mails) {
    // Tested before the event parse, because a train mail yields no event result and would simply
    // be skipped there.
    if (FirstNumber(*mail, "type") == kTrainMailType) {
      IngestTrainFromMail(*mail, now);
      continue;
    }
    std::optional<EventResult> result = ParseEventMail(*mail, now);
    if (!result) continue;
    // Taken for each mail and only after parsing, since ParseCanyonMail locks mu_ itself while it
    // collects the ownership data.
    std::lock_guard lock(mu_);
    // A mail is the authority on its own id: it replaces, it does not merge.
    std::string id = result->mail_uid;
    boards_->events[id] = std::move(*result);
    boards_->events_updated = now;
  }
}

std::optional<EventResult> Decoder::ParseEventMail(const sfs::SfsObject& mail, base::Time now) {
  EventMail fields;
  fields.type = FirstNumber(mail, "type");
  fields.uid = ScalarString(mail, "uid");
  fields.send_time = FirstNumber(mail, "sendTime");
  fields.title = ScalarString(mail, "title");
  fields.contents_local = ScalarString(mail, "contentsLocal");
  // Other kinds need no ownership data, so they go straight to the shared parser with an empty
  // CanyonOwnership. A canyon mail takes the longer path below, where the member list and alliance
  // id are added.
  if (EventKindForMailType(fields.type) != "canyon_storm") return EventResultFromMail(fields, now, {});

  // The canyon path does not pass through EventResultFromMail, so the id and the time are checked
  // here.
  if (fields.uid.empty() || fields.send_time == 0) return std::nullopt;
  auto body = ParseJsonMap(fields.contents_local);
  if (!body) return std::nullopt;
  const Json* obj = JsonMember(*body, "obj");
  if (obj == nullptr || !obj->is_object()) return std::nullopt;
  return ParseCanyonMail(fields.uid, fields.send_time, *obj, mail, *body, now);
}

std::optional<EventResult> Decoder::ParseCanyonMail(const std::string& mail_uid, int64_t sent, const base::Json& obj,
                                                    const sfs::SfsObject& mail, const base::Json& body,
                                                    base::Time now) {
  const Json* ranks = JsonMember(obj, "ranks");
  if (ranks == nullptr || !ranks->is_array() || ranks->empty()) return std::nullopt;
  CanyonOwnership ours;
  {
    // The lock covers only the copying of member uids and alliance id. The parse below works on
    // that copy and does not hold up other users of the boards.
    std::lock_guard lock(mu_);
    for (const MemberStatsRow& m : boards_->members.rows) ours.member_uids.insert(m.uid);
    ours.alliance_id = alliance_id_;
  }
  return CanyonResultFromMail(mail_uid, sent, obj, ScalarString(mail, "title"), &body, now, ours);
}

void Decoder::IngestDesertBattleHistory(const sfs::SfsObject& params) {
  const base::Time now = MessageTime();
  std::vector<EventResult> records;
  ForEachObject(ArrayField(&params, "historyArr"), [&records](const sfs::SfsObject& h) {
    const int64_t t = FirstNumber(h, "battleTime");
    // The time is also the record's id, so an entry without a positive one cannot be stored.
    if (t <= 0) return;
    EventResult r;
    // Built from the battle time, so the same entry in a later list gets the same id again.
    r.mail_uid = fmt::format("desert-hist-{}", t);
    r.kind = "desert_storm";
    r.sent_at = t;
    const int64_t group = FirstNumber(h, "groupM");
    // Any group other than 1 or 2 leaves the task force empty, which means not known.
    r.task_force = group == 1 ? "A" : group == 2 ? "B" : "";
    const int64_t score = FirstNumber(h, "score");
    const int64_t enemy_score = FirstNumber(h, "enemyScore");
    // With both scores 0 the outcome stays unset rather than lost. Scores of 10 and 20 give false,
    // and so does a non-zero tie.
    if (score != 0 || enemy_score != 0) r.won = score > enemy_score;
    // Our side is pushed first and the enemy second.
    r.alliances.push_back({ScalarString(h, "abbr"), ScalarString(h, "name"), FirstNumber(h, "server"), score, 0});
    r.alliances.push_back(
        {ScalarString(h, "enemyAbbr"), ScalarString(h, "enemyName"), FirstNumber(h, "enemyServer"), enemy_score, 0});
    records.push_back(std::move(r));
  });
  // UpsertEvent takes the lock itself, once for each record.
  for (EventResult& r : records) UpsertEvent(now, std::move(r));
}

void Decoder::IngestCanyonBattleHistory(const sfs::SfsObject& params) {
  const sfs::SfsArray* list = ArrayField(&params, "result");
  if (list == nullptr) return;
  std::string tag, alliance;
  {
    // Copied out under the lock so that the callbacks below can compare sides without holding it.
    std::lock_guard lock(mu_);
    tag = identity_.alliance_abbr;
    alliance = alliance_id_;
  }
  const base::Time now = MessageTime();
  std::vector<EventResult> records;
  ForEachObject(list, [&](const sfs::SfsObject& h) {
    int64_t t = FirstNumber(h, "battleTime");
    if (t < 1) t = FirstNumber(h, "createTime");
    if (t <= 0) return;
    EventResult r;
    // A missing isWin leaves won unset, which differs from a lost battle.
    if (auto [won, present] = AsBoolField(&h, "isWin"); present) r.won = won;
    ForEachObject(ArrayField(&h, "alliances"), [&](const sfs::SfsObject& s) {
      EventAllianceSide side{ScalarString(s, "abbr"), ScalarString(s, "name"), FirstNumber(s, "server"),
                             FirstNumber(s, "score"), FirstNumber(s, "side")};
      // A side is ours if either its tag or its alliance id matches. The empty checks keep an
      // identity that is not yet known from matching anything.
      const bool ours = (!tag.empty() && SameAllianceTag(side.abbr, tag)) ||
                        (!alliance.empty() && EqualFoldAscii(ScalarString(s, "allianceId"), alliance));
      const int64_t group = FirstNumber(s, "group");
      // The first of our sides with group 1 or 2 decides; later ones do not overwrite it.
      if (ours && r.task_force.empty() && (group == 1 || group == 2)) r.task_force = group == 1 ? "A" : "B";
      r.alliances.push_back(std::move(side));
    });
    if (const sfs::SfsObject* mvp = ObjectField(&h, "mvp")) {
      const std::string name = ScalarString(*mvp, "name");
      // The MVP is the only player row taken from the history: rank 1, score 0 and the MVP flag
      // set.
      if (!name.empty()) r.rows.push_back({1, ScalarString(*mvp, "uid"), name, 0, true, 0, 0, 0});
    }
    // The id is built after this step, so 1700000000 and 1700000000000 both end as
    // canyon-hist-1700000000000.
    r.sent_at = t < kMillisThreshold ? t * 1000 : t;
    r.mail_uid = fmt::format("canyon-hist-{}", r.sent_at);
    r.kind = "canyon_storm";
    records.push_back(std::move(r));
  });
  for (EventResult& r : records) UpsertEvent(now, std::move(r));
}

void Decoder::UpsertEvent(base::Time now, EventResult record) {
  if (record.mail_uid.empty()) return;
  std::lock_guard lock(mu_);
  // The board's update time moves only when the record was accepted.
  if (UpsertEventInto(&boards_->events, now, std::move(record))) boards_->events_updated = now;
}

EventsSnapshot Decoder::Events() const {
  // One lock covers both reads, so the results and their update time belong together.
  std::lock_guard lock(mu_);
  return EventsSnapshot{OrderedEventResults(boards_->events), boards_->events_updated};
}

}  // namespace ostvald::observe
