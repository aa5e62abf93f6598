#include "observe/events.h"

#include <algorithm>

#include <fmt/format.h>

#include "observe/json_values.h"

namespace ostvald::observe {

namespace {

constexpr int64_t kMillisThreshold = 1000000000000;  // 10^12

int NamedRows(const std::vector<EventScoreRow>& rows) {
  int n = 0;
  for (const auto& r : rows)
    if (!TrimSpace(r.name).empty()) ++n;
  return n;
}

bool EndsWithZero(std::string_view key) { return key.ends_with("|0"); }

// A JSON number read as an integer and written in decimal (uids arrive as numbers).
std::string DecimalOf(const Json* v) { return std::to_string(JsonNumber(v)); }

bool NewerFirst(const EventResult& a, const EventResult& b) {
  if (a.sent_at != b.sent_at) return a.sent_at > b.sent_at;
  return a.mail_uid < b.mail_uid;
}

}  // namespace

int64_t NormalizeEventSentAt(int64_t sent_at) {
  if (sent_at >= 1 && sent_at < kMillisThreshold) return sent_at * 1000;
  return sent_at;
}

std::string EventBattleKey(const EventResult& r) {
  return fmt::format("{}|{}", r.kind, NormalizeEventSentAt(r.sent_at));
}

bool IsHistoryEventUid(std::string_view mail_uid) {
  return mail_uid.starts_with("desert-hist-") || mail_uid.starts_with("canyon-hist-");
}

EventResult MergeEventPreferRich(const EventResult& previous, const EventResult& next) {
  EventResult merged = next;
  if (merged.kind.empty()) merged.kind = previous.kind;
  if (merged.sent_at == 0) merged.sent_at = previous.sent_at;
  merged.sent_at = NormalizeEventSentAt(merged.sent_at);

  const int p = NamedRows(previous.rows);
  const int n = NamedRows(next.rows);
  if (n < p || (n == p && p > 0 && next.rows.size() < previous.rows.size())) merged.rows = previous.rows;

  if (merged.alliances.empty()) merged.alliances = previous.alliances;
  if (merged.task_force.empty()) merged.task_force = previous.task_force;
  if (!merged.won.has_value()) merged.won = previous.won;
  if (merged.mvps.empty()) merged.mvps = previous.mvps;
  if (merged.season_id == 0) merged.season_id = previous.season_id;
  if (merged.role == 0) merged.role = previous.role;

  if (IsHistoryEventUid(previous.mail_uid) || p < n || p == 0) {
    if (next.mail_uid.empty()) {
      merged.mail_uid = previous.mail_uid;
    } else if (IsHistoryEventUid(next.mail_uid) && !IsHistoryEventUid(previous.mail_uid) && p > 0) {
      merged.mail_uid = previous.mail_uid;
    }
  } else {
    // A real mail with at least as many named rows keeps its id.
    merged.mail_uid = previous.mail_uid;
  }
  merged.updated_at = std::max(previous.updated_at, next.updated_at);
  return merged;
}

std::vector<EventResult> OrderedEventResults(const std::map<std::string, EventResult>& events) {
  std::vector<EventResult> out;
  out.reserve(events.size());
  for (const auto& [key, r] : events) out.push_back(r);
  std::stable_sort(out.begin(), out.end(), NewerFirst);
  return out;
}

EventsSnapshot MergeEventSnapshots(const EventsSnapshot& existing, std::chrono::nanoseconds retain,
                                   const EventsSnapshot& incoming, base::Time now) {
  std::map<std::string, EventResult> by_key;
  auto add = [&by_key](EventResult r) {
    if (r.kind.empty() || (r.sent_at == 0 && r.mail_uid.empty())) return;
    r.sent_at = NormalizeEventSentAt(r.sent_at);
    std::string key = EventBattleKey(r);
    if (EndsWithZero(key)) key = "uid|" + r.mail_uid;
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      by_key.emplace(std::move(key), std::move(r));
    } else {
      it->second = MergeEventPreferRich(it->second, r);
    }
  };
  for (const EventResult& r : existing.results) add(r);
  for (const EventResult& r : incoming.results) add(r);

  const int64_t cutoff = now.Add(-retain).UnixMilli();
  EventsSnapshot out;
  for (auto& [key, r] : by_key)
    if (r.sent_at <= 0 || r.sent_at >= cutoff) out.results.push_back(std::move(r));
  std::stable_sort(out.results.begin(), out.results.end(), NewerFirst);

  if (!incoming.updated_at.IsZero() && (existing.updated_at.IsZero() || existing.updated_at <= incoming.updated_at)) {
    out.updated_at = incoming.updated_at;
  } else if (!existing.updated_at.IsZero()) {
    out.updated_at = existing.updated_at;
  } else {
    out.updated_at = now;
  }
  return out;
}

bool UpsertEventInto(std::map<std::string, EventResult>* events, base::Time now, EventResult record) {
  if (record.mail_uid.empty()) return false;
  record.sent_at = NormalizeEventSentAt(record.sent_at);
  record.updated_at = now;
  const std::string key = EventBattleKey(record);
  const bool match_battle = !EndsWithZero(key);

  auto found = events->find(record.mail_uid);
  if (found == events->end()) {
    for (auto it = events->begin(); it != events->end(); ++it) {
      if (it->second.mail_uid == record.mail_uid || (match_battle && EventBattleKey(it->second) == key)) {
        found = it;
        break;
      }
    }
  }
  if (found != events->end()) {
    record = MergeEventPreferRich(found->second, record);
    if (found->first != record.mail_uid) events->erase(found);
  }
  std::string id = record.mail_uid;
  (*events)[id] = std::move(record);
  return true;
}

std::string EventKindForMailType(int64_t type) {
  switch (type) {
    case 109: return "desert_storm";
    case 115: return "alliance_exercise";
    case 149: return "zombie_siege";
    case 181: return "canyon_storm";
    default: return {};
  }
}

std::vector<EventScoreRow> ScoreRowsFromJson(const Json* list, std::string_view score_key, bool read_mvp) {
  std::vector<EventScoreRow> rows;
  if (list == nullptr || !list->is_array()) return rows;
  int64_t position = 0;
  for (const Json& e : *list) {
    ++position;
    if (!e.is_object()) continue;
    const std::string name = JsonString(JsonMember(e, "name"));
    if (name.empty()) continue;
    EventScoreRow row;
    row.rank = position;
    row.uid = DecimalOf(JsonMember(e, "uid"));
    if (row.uid == "0") row.uid.clear();
    row.name = name;
    row.score = JsonNumber(JsonMember(e, score_key));
    if (read_mvp) {
      const Json* mvp = JsonMember(e, "mvp");
      row.mvp = mvp != nullptr && mvp->is_boolean() ? mvp->get<bool>() : JsonNumber(mvp) == 1;
    }
    if (row.score == 0 && score_key != "score") row.score = JsonNumber(JsonMember(e, "score"));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string TaskForceFromMailText(std::string_view title, const Json* body, const Json* obj) {
  std::vector<std::string> candidates;
  if (!title.empty()) candidates.emplace_back(title);
  if (body != nullptr) candidates.push_back(MustJson(*body));
  if (obj != nullptr) candidates.push_back(MustJson(*obj));
  auto contains_any = [](const std::string& text, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
      if (text.find(n) != std::string::npos) return true;
    return false;
  };
  for (const std::string& candidate : candidates) {
    const std::string text = LowerAscii(candidate);
    if (contains_any(text, {"trivial_tips_5", "_tips_5"})) return "A";
    if (contains_any(text, {"trivial_tips_6", "_tips_6"})) return "B";
    if (contains_any(text, {"task force a", "team a", "tf a"})) return "A";
    if (contains_any(text, {"task force b", "team b", "tf b"})) return "B";
  }
  return {};
}

std::string DesertTaskForce(std::string_view title, const Json* body, const Json& obj) {
  int64_t group = 0;
  for (std::string_view key : {"groupM", "group", "team", "teamGroup"}) {
    group = JsonNumber(JsonMember(obj, key));
    if (group != 0) break;
  }
  if (group == 1) return "A";
  if (group == 2) return "B";
  return TaskForceFromMailText(title, body, &obj);
}

std::optional<EventResult> CanyonResultFromMail(const std::string& mail_uid, int64_t sent, const Json& obj,
                                                std::string_view title, const Json* body, base::Time now,
                                                const CanyonOwnership& ours) {
  const Json* ranks = JsonMember(obj, "ranks");
  if (ranks == nullptr || !ranks->is_array() || ranks->empty()) return std::nullopt;

  std::vector<int64_t> scores;
  for (const Json& e : *ranks) scores.push_back(e.is_object() ? JsonNumber(JsonMember(e, "score")) : 0);

  const std::string alliance = LowerAscii(ours.alliance_id);
  EventResult r;
  for (const Json& e : *ranks) {
    if (!e.is_object()) continue;
    const std::string uid = DecimalOf(JsonMember(e, "uid"));
    const bool same_alliance = !alliance.empty() && LowerAscii(DecimalOf(JsonMember(e, "allianceId"))) == alliance;
    if (!same_alliance && !ours.member_uids.contains(uid)) continue;
    const std::string name = JsonString(JsonMember(e, "name"));
    if (name.empty()) continue;
    EventScoreRow row;
    row.score = JsonNumber(JsonMember(e, "score"));
    row.rank = 1 + std::count_if(scores.begin(), scores.end(), [&](int64_t s) { return s > row.score; });
    row.uid = uid;
    row.name = name;
    row.battle = JsonNumber(JsonMember(e, "battleScore"));
    row.assist = JsonNumber(JsonMember(e, "cooperationScore"));
    row.strategy = JsonNumber(JsonMember(e, "tacticsScore"));
    r.rows.push_back(std::move(row));
  }
  if (r.rows.empty()) return std::nullopt;
  r.mail_uid = mail_uid;
  r.kind = "canyon_storm";
  r.sent_at = sent;
  if (const Json* won = JsonMember(obj, "isWin")) r.won = JsonNumber(won) == 1;
  r.task_force = TaskForceFromMailText(title, body, nullptr);
  r.role = JsonNumber(JsonMember(obj, "role"));
  r.updated_at = now;
  return r;
}

std::optional<EventResult> EventResultFromMail(const EventMail& mail, base::Time now, const CanyonOwnership& ours) {
  const std::string kind = EventKindForMailType(mail.type);
  if (kind.empty() || mail.uid.empty() || mail.send_time == 0) return std::nullopt;
  auto body = ParseJsonMap(mail.contents_local);
  if (!body) return std::nullopt;
  const Json* obj = JsonMember(*body, "obj");
  if (obj == nullptr || !obj->is_object()) return std::nullopt;

  if (kind == "canyon_storm") return CanyonResultFromMail(mail.uid, mail.send_time, *obj, mail.title, &*body, now, ours);

  const std::vector<int64_t> params = DialogParams(*body);
  EventResult r;
  r.mail_uid = mail.uid;
  r.kind = kind;
  r.sent_at = mail.send_time;
  r.updated_at = now;
  if (kind == "desert_storm") {
    r.rows = ScoreRowsFromJson(JsonMember(*obj, "ranks"), "score", false);
    if (r.rows.empty()) return std::nullopt;
    if (const Json* result = JsonMember(*obj, "result")) r.won = JsonNumber(result) == 1;
    if (const Json* sides = JsonMember(*obj, "alliances"); sides != nullptr && sides->is_array()) {
      for (const Json& s : *sides) {
        if (!s.is_object()) continue;
        r.alliances.push_back({JsonString(JsonMember(s, "abbr")), JsonString(JsonMember(s, "name")),
                               JsonNumber(JsonMember(s, "serverId")), JsonNumber(JsonMember(s, "score")),
                               JsonNumber(JsonMember(s, "role"))});
      }
    }
    for (std::string_view category : {"occupyScoreMvp", "collectScoreMvp", "killScoreMvp"}) {
      const Json* m = JsonMember(*obj, category);
      if (m == nullptr || !m->is_object()) continue;
      r.mvps.push_back({std::string(category), DecimalOf(JsonMember(*m, "uid")), JsonString(JsonMember(*m, "name")),
                        JsonNumber(JsonMember(*m, "score"))});
    }
    r.task_force = DesertTaskForce(mail.title, &*body, *obj);
    r.role = JsonNumber(JsonMember(*obj, "role"));
    r.season_id = JsonNumber(JsonMember(*obj, "seasonId"));
  } else if (kind == "zombie_siege") {
    r.rows = ScoreRowsFromJson(JsonMember(*obj, "rank"), "score", false);
    if (r.rows.empty()) return std::nullopt;
    r.level = params.size() > 0 ? params[0] : 0;
    r.total = params.size() > 1 ? params[1] : 0;
  } else {  // alliance_exercise
    r.rows = ScoreRowsFromJson(JsonMember(*obj, "rankList"), "damage", true);
    if (r.rows.empty()) return std::nullopt;
    r.level = params.size() > 0 ? params[0] : 0;
  }
  return r;
}

}  // namespace ostvald::observe
