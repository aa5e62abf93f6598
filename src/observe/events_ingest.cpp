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

constexpr int64_t kTrainMailType = 129;
constexpr int64_t kMillisThreshold = 1000000000000;  // 10^12

}  // namespace

void Decoder::ingestMails(const sfs::SFSObject& params) {
  std::vector<const sfs::SFSObject*> mails;
  if (const sfs::SFSArray* msg = arrayField(&params, "msg")) {
    forEachObject(msg, [&mails](const sfs::SFSObject& m) { mails.push_back(&m); });
  } else {
    mails.push_back(&params);  // a single pushed mail
  }
  const base::Time now = base::Now();
  for (const sfs::SFSObject* mail : mails) {
    if (firstNumber(*mail, "type") == kTrainMailType) {
      ingestTrainFromMail(*mail, now);
      continue;
    }
    std::optional<EventResult> result = parseEventMail(*mail, now);
    if (!result) continue;
    std::lock_guard lock(mu_);
    // A mail is the authority on its own id: it replaces, it does not merge.
    std::string id = result->MailUID;
    boards_->events[id] = std::move(*result);
    boards_->eventsUpdated = now;
  }
}

std::optional<EventResult> Decoder::parseEventMail(const sfs::SFSObject& mail, base::Time now) {
  EventMail fields;
  fields.Type = firstNumber(mail, "type");
  fields.UID = scalarString(mail, "uid");
  fields.SendTime = firstNumber(mail, "sendTime");
  fields.Title = scalarString(mail, "title");
  fields.ContentsLocal = scalarString(mail, "contentsLocal");
  if (eventKindForMailType(fields.Type) != "canyon_storm") return eventResultFromMail(fields, now, {});

  if (fields.UID.empty() || fields.SendTime == 0) return std::nullopt;
  auto body = parseJSONMap(fields.ContentsLocal);
  if (!body) return std::nullopt;
  const Json* obj = jsonMember(*body, "obj");
  if (obj == nullptr || !obj->is_object()) return std::nullopt;
  return parseCanyonMail(fields.UID, fields.SendTime, *obj, mail, *body, now);
}

std::optional<EventResult> Decoder::parseCanyonMail(const std::string& mail_uid, int64_t sent, const base::Json& obj,
                                                    const sfs::SFSObject& mail, const base::Json& body,
                                                    base::Time now) {
  const Json* ranks = jsonMember(obj, "ranks");
  if (ranks == nullptr || !ranks->is_array() || ranks->empty()) return std::nullopt;
  CanyonOwnership ours;
  {
    std::lock_guard lock(mu_);
    for (const MemberStatsRow& m : boards_->members.Rows) ours.MemberUIDs.insert(m.UID);
    ours.AllianceID = allianceID_;
  }
  return canyonResultFromMail(mail_uid, sent, obj, scalarString(mail, "title"), &body, now, ours);
}

void Decoder::ingestDesertBattleHistory(const sfs::SFSObject& params) {
  const base::Time now = base::Now();
  std::vector<EventResult> records;
  forEachObject(arrayField(&params, "historyArr"), [&records, now](const sfs::SFSObject& h) {
    const int64_t t = firstNumber(h, "battleTime");
    if (t <= 0) return;
    EventResult r;
    r.MailUID = fmt::format("desert-hist-{}", t);
    r.Kind = "desert_storm";
    r.SentAt = t;
    const int64_t group = firstNumber(h, "groupM");
    r.TaskForce = group == 1 ? "A" : group == 2 ? "B" : "";
    const int64_t score = firstNumber(h, "score");
    const int64_t enemy_score = firstNumber(h, "enemyScore");
    if (score != 0 || enemy_score != 0) r.Won = score > enemy_score;
    r.Alliances.push_back({scalarString(h, "abbr"), scalarString(h, "name"), firstNumber(h, "server"), score, 0});
    r.Alliances.push_back(
        {scalarString(h, "enemyAbbr"), scalarString(h, "enemyName"), firstNumber(h, "enemyServer"), enemy_score, 0});
    records.push_back(std::move(r));
  });
  for (EventResult& r : records) upsertEvent(now, std::move(r));
}

void Decoder::ingestCanyonBattleHistory(const sfs::SFSObject& params) {
  const sfs::SFSArray* list = arrayField(&params, "result");
  if (list == nullptr) return;
  std::string tag, alliance;
  {
    std::lock_guard lock(mu_);
    tag = identity_.AllianceAbbr;
    alliance = allianceID_;
  }
  const base::Time now = base::Now();
  std::vector<EventResult> records;
  forEachObject(list, [&](const sfs::SFSObject& h) {
    int64_t t = firstNumber(h, "battleTime");
    if (t < 1) t = firstNumber(h, "createTime");
    if (t <= 0) return;
    EventResult r;
    if (auto [won, present] = asBoolField(&h, "isWin"); present) r.Won = won;
    forEachObject(arrayField(&h, "alliances"), [&](const sfs::SFSObject& s) {
      EventAllianceSide side{scalarString(s, "abbr"), scalarString(s, "name"), firstNumber(s, "server"),
                             firstNumber(s, "score"), firstNumber(s, "side")};
      const bool ours = (!tag.empty() && SameAllianceTag(side.Abbr, tag)) ||
                        (!alliance.empty() && equalFoldASCII(scalarString(s, "allianceId"), alliance));
      const int64_t group = firstNumber(s, "group");
      if (ours && r.TaskForce.empty() && (group == 1 || group == 2)) r.TaskForce = group == 1 ? "A" : "B";
      r.Alliances.push_back(std::move(side));
    });
    if (const sfs::SFSObject* mvp = objectField(&h, "mvp")) {
      const std::string name = scalarString(*mvp, "name");
      if (!name.empty()) r.Rows.push_back({1, scalarString(*mvp, "uid"), name, 0, true, 0, 0, 0});
    }
    r.SentAt = t < kMillisThreshold ? t * 1000 : t;
    r.MailUID = fmt::format("canyon-hist-{}", r.SentAt);
    r.Kind = "canyon_storm";
    records.push_back(std::move(r));
  });
  for (EventResult& r : records) upsertEvent(now, std::move(r));
}

void Decoder::upsertEvent(base::Time now, EventResult record) {
  if (record.MailUID.empty()) return;
  std::lock_guard lock(mu_);
  if (upsertEventInto(&boards_->events, now, std::move(record))) boards_->eventsUpdated = now;
}

EventsSnapshot Decoder::Events() const {
  std::lock_guard lock(mu_);
  return EventsSnapshot{orderedEventResults(boards_->events), boards_->eventsUpdated};
}

}  // namespace ostvald::observe
