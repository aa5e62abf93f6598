#include "observe/events.h"

#include <algorithm>

#include <fmt/format.h>

#include "observe/json_values.h"

namespace ostvald::observe {

using namespace boardjson;

namespace {

constexpr int64_t kMillisThreshold = 1000000000000;  // 10^12

int NamedRows(const std::vector<EventScoreRow>& rows) {
  int n = 0;
  for (const auto& r : rows)
    if (!trimSpace(r.Name).empty()) ++n;
  return n;
}

bool EndsWithZero(std::string_view key) { return key.ends_with("|0"); }

// A JSON number read as an integer and written in decimal (uids arrive as numbers).
std::string DecimalOf(const Json* v) { return std::to_string(jsonNumber(v)); }

bool NewerFirst(const EventResult& a, const EventResult& b) {
  if (a.SentAt != b.SentAt) return a.SentAt > b.SentAt;
  return a.MailUID < b.MailUID;
}

}  // namespace

void WriteJSON(JsonWriter& w, const EventScoreRow& v) {
  w.BeginObject();
  OmitInt(w, "rank", v.Rank);
  OmitString(w, "uid", v.UID);
  w.Field("name", v.Name).Field("score", v.Score);
  OmitBool(w, "mvp", v.MVP);
  OmitInt(w, "battle", v.Battle);
  OmitInt(w, "assist", v.Assist);
  OmitInt(w, "strategy", v.Strategy);
  w.EndObject();
}

void ReadJSON(const Json& j, EventScoreRow* v) {
  v->Rank = Int(j, "rank");
  v->UID = Str(j, "uid");
  v->Name = Str(j, "name");
  v->Score = Int(j, "score");
  v->MVP = Bool(j, "mvp");
  v->Battle = Int(j, "battle");
  v->Assist = Int(j, "assist");
  v->Strategy = Int(j, "strategy");
}

void WriteJSON(JsonWriter& w, const EventAllianceSide& v) {
  w.BeginObject();
  OmitString(w, "abbr", v.Abbr);
  OmitString(w, "name", v.Name);
  OmitInt(w, "serverId", v.ServerID);
  OmitInt(w, "score", v.Score);
  OmitInt(w, "role", v.Role);
  w.EndObject();
}

void ReadJSON(const Json& j, EventAllianceSide* v) {
  v->Abbr = Str(j, "abbr");
  v->Name = Str(j, "name");
  v->ServerID = Int(j, "serverId");
  v->Score = Int(j, "score");
  v->Role = Int(j, "role");
}

void WriteJSON(JsonWriter& w, const EventMvp& v) {
  w.BeginObject();
  w.Field("category", v.Category);
  OmitString(w, "uid", v.UID);
  OmitString(w, "name", v.Name);
  OmitInt(w, "score", v.Score);
  w.EndObject();
}

void ReadJSON(const Json& j, EventMvp* v) {
  v->Category = Str(j, "category");
  v->UID = Str(j, "uid");
  v->Name = Str(j, "name");
  v->Score = Int(j, "score");
}

void WriteJSON(JsonWriter& w, const EventResult& v) {
  w.BeginObject();
  w.Field("mailUid", v.MailUID).Field("kind", v.Kind).Field("sentAt", v.SentAt);
  RecordsOrNull(w, "rows", v.Rows);
  OmitInt(w, "level", v.Level);
  OmitInt(w, "total", v.Total);
  if (v.Won.has_value()) w.Field("won", *v.Won);
  RecordsOmit(w, "alliances", v.Alliances);
  RecordsOmit(w, "mvps", v.MVPs);
  OmitString(w, "taskForce", v.TaskForce);
  OmitInt(w, "role", v.Role);
  OmitInt(w, "seasonId", v.SeasonID);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, EventResult* v) {
  v->MailUID = Str(j, "mailUid");
  v->Kind = Str(j, "kind");
  v->SentAt = Int(j, "sentAt");
  v->Rows = ReadRecords<EventScoreRow>(j, "rows");
  v->Level = Int(j, "level");
  v->Total = Int(j, "total");
  const Json& won = base::JsonMember(j, "won");
  v->Won = won.is_boolean() ? std::optional<bool>(won.get<bool>()) : std::nullopt;
  v->Alliances = ReadRecords<EventAllianceSide>(j, "alliances");
  v->MVPs = ReadRecords<EventMvp>(j, "mvps");
  v->TaskForce = Str(j, "taskForce");
  v->Role = Int(j, "role");
  v->SeasonID = Int(j, "seasonId");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

void WriteJSON(JsonWriter& w, const EventsSnapshot& v) {
  w.BeginObject();
  RecordsOrNull(w, "results", v.Results);
  TimeField(w, "updatedAt", v.UpdatedAt);
  w.EndObject();
}

void ReadJSON(const Json& j, EventsSnapshot* v) {
  v->Results = ReadRecords<EventResult>(j, "results");
  v->UpdatedAt = TimeOf(j, "updatedAt");
}

int64_t normalizeEventSentAt(int64_t sent_at) {
  if (sent_at >= 1 && sent_at < kMillisThreshold) return sent_at * 1000;
  return sent_at;
}

std::string eventBattleKey(const EventResult& r) {
  return fmt::format("{}|{}", r.Kind, normalizeEventSentAt(r.SentAt));
}

bool isHistoryEventUID(std::string_view mail_uid) {
  return mail_uid.starts_with("desert-hist-") || mail_uid.starts_with("canyon-hist-");
}

EventResult MergeEventPreferRich(const EventResult& previous, const EventResult& next) {
  EventResult merged = next;
  if (merged.Kind.empty()) merged.Kind = previous.Kind;
  if (merged.SentAt == 0) merged.SentAt = previous.SentAt;
  merged.SentAt = normalizeEventSentAt(merged.SentAt);

  const int p = NamedRows(previous.Rows);
  const int n = NamedRows(next.Rows);
  if (n < p || (n == p && p > 0 && next.Rows.size() < previous.Rows.size())) merged.Rows = previous.Rows;

  if (merged.Alliances.empty()) merged.Alliances = previous.Alliances;
  if (merged.TaskForce.empty()) merged.TaskForce = previous.TaskForce;
  if (!merged.Won.has_value()) merged.Won = previous.Won;
  if (merged.MVPs.empty()) merged.MVPs = previous.MVPs;
  if (merged.SeasonID == 0) merged.SeasonID = previous.SeasonID;
  if (merged.Role == 0) merged.Role = previous.Role;

  if (isHistoryEventUID(previous.MailUID) || p < n || p == 0) {
    if (next.MailUID.empty()) {
      merged.MailUID = previous.MailUID;
    } else if (isHistoryEventUID(next.MailUID) && !isHistoryEventUID(previous.MailUID) && p > 0) {
      merged.MailUID = previous.MailUID;
    }
  } else {
    // A real mail with at least as many named rows keeps its id.
    merged.MailUID = previous.MailUID;
  }
  merged.UpdatedAt = std::max(previous.UpdatedAt, next.UpdatedAt);
  return merged;
}

std::vector<EventResult> orderedEventResults(const std::map<std::string, EventResult>& events) {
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
    if (r.Kind.empty() || (r.SentAt == 0 && r.MailUID.empty())) return;
    r.SentAt = normalizeEventSentAt(r.SentAt);
    std::string key = eventBattleKey(r);
    if (EndsWithZero(key)) key = "uid|" + r.MailUID;
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      by_key.emplace(std::move(key), std::move(r));
    } else {
      it->second = MergeEventPreferRich(it->second, r);
    }
  };
  for (const EventResult& r : existing.Results) add(r);
  for (const EventResult& r : incoming.Results) add(r);

  const int64_t cutoff = now.Add(-retain).UnixMilli();
  EventsSnapshot out;
  for (auto& [key, r] : by_key)
    if (r.SentAt <= 0 || r.SentAt >= cutoff) out.Results.push_back(std::move(r));
  std::stable_sort(out.Results.begin(), out.Results.end(), NewerFirst);

  if (!incoming.UpdatedAt.IsZero() && (existing.UpdatedAt.IsZero() || existing.UpdatedAt <= incoming.UpdatedAt)) {
    out.UpdatedAt = incoming.UpdatedAt;
  } else if (!existing.UpdatedAt.IsZero()) {
    out.UpdatedAt = existing.UpdatedAt;
  } else {
    out.UpdatedAt = now;
  }
  return out;
}

bool upsertEventInto(std::map<std::string, EventResult>* events, base::Time now, EventResult record) {
  if (record.MailUID.empty()) return false;
  record.SentAt = normalizeEventSentAt(record.SentAt);
  record.UpdatedAt = now;
  const std::string key = eventBattleKey(record);
  const bool match_battle = !EndsWithZero(key);

  auto found = events->find(record.MailUID);
  if (found == events->end()) {
    for (auto it = events->begin(); it != events->end(); ++it) {
      if (it->second.MailUID == record.MailUID || (match_battle && eventBattleKey(it->second) == key)) {
        found = it;
        break;
      }
    }
  }
  if (found != events->end()) {
    record = MergeEventPreferRich(found->second, record);
    if (found->first != record.MailUID) events->erase(found);
  }
  std::string id = record.MailUID;
  (*events)[id] = std::move(record);
  return true;
}

std::string eventKindForMailType(int64_t type) {
  switch (type) {
    case 109: return "desert_storm";
    case 115: return "alliance_exercise";
    case 149: return "zombie_siege";
    case 181: return "canyon_storm";
    default: return {};
  }
}

std::vector<EventScoreRow> scoreRowsFromJSON(const Json* list, std::string_view score_key, bool read_mvp) {
  std::vector<EventScoreRow> rows;
  if (list == nullptr || !list->is_array()) return rows;
  int64_t position = 0;
  for (const Json& e : *list) {
    ++position;
    if (!e.is_object()) continue;
    const std::string name = jsonString(jsonMember(e, "name"));
    if (name.empty()) continue;
    EventScoreRow row;
    row.Rank = position;
    row.UID = DecimalOf(jsonMember(e, "uid"));
    if (row.UID == "0") row.UID.clear();
    row.Name = name;
    row.Score = jsonNumber(jsonMember(e, score_key));
    if (read_mvp) {
      const Json* mvp = jsonMember(e, "mvp");
      row.MVP = mvp != nullptr && mvp->is_boolean() ? mvp->get<bool>() : jsonNumber(mvp) == 1;
    }
    if (row.Score == 0 && score_key != "score") row.Score = jsonNumber(jsonMember(e, "score"));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string taskForceFromMailText(std::string_view title, const Json* body, const Json* obj) {
  std::vector<std::string> candidates;
  if (!title.empty()) candidates.emplace_back(title);
  if (body != nullptr) candidates.push_back(mustJSON(*body));
  if (obj != nullptr) candidates.push_back(mustJSON(*obj));
  auto contains_any = [](const std::string& text, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
      if (text.find(n) != std::string::npos) return true;
    return false;
  };
  for (const std::string& candidate : candidates) {
    const std::string text = lowerASCII(candidate);
    if (contains_any(text, {"trivial_tips_5", "_tips_5"})) return "A";
    if (contains_any(text, {"trivial_tips_6", "_tips_6"})) return "B";
    if (contains_any(text, {"task force a", "team a", "tf a"})) return "A";
    if (contains_any(text, {"task force b", "team b", "tf b"})) return "B";
  }
  return {};
}

std::string desertTaskForce(std::string_view title, const Json* body, const Json& obj) {
  int64_t group = 0;
  for (std::string_view key : {"groupM", "group", "team", "teamGroup"}) {
    group = jsonNumber(jsonMember(obj, key));
    if (group != 0) break;
  }
  if (group == 1) return "A";
  if (group == 2) return "B";
  return taskForceFromMailText(title, body, &obj);
}

std::optional<EventResult> canyonResultFromMail(const std::string& mail_uid, int64_t sent, const Json& obj,
                                                std::string_view title, const Json* body, base::Time now,
                                                const CanyonOwnership& ours) {
  const Json* ranks = jsonMember(obj, "ranks");
  if (ranks == nullptr || !ranks->is_array() || ranks->empty()) return std::nullopt;

  std::vector<int64_t> scores;
  for (const Json& e : *ranks) scores.push_back(e.is_object() ? jsonNumber(jsonMember(e, "score")) : 0);

  const std::string alliance = lowerASCII(ours.AllianceID);
  EventResult r;
  for (const Json& e : *ranks) {
    if (!e.is_object()) continue;
    const std::string uid = DecimalOf(jsonMember(e, "uid"));
    const bool same_alliance = !alliance.empty() && lowerASCII(DecimalOf(jsonMember(e, "allianceId"))) == alliance;
    if (!same_alliance && !ours.MemberUIDs.contains(uid)) continue;
    const std::string name = jsonString(jsonMember(e, "name"));
    if (name.empty()) continue;
    EventScoreRow row;
    row.Score = jsonNumber(jsonMember(e, "score"));
    row.Rank = 1 + std::count_if(scores.begin(), scores.end(), [&](int64_t s) { return s > row.Score; });
    row.UID = uid;
    row.Name = name;
    row.Battle = jsonNumber(jsonMember(e, "battleScore"));
    row.Assist = jsonNumber(jsonMember(e, "cooperationScore"));
    row.Strategy = jsonNumber(jsonMember(e, "tacticsScore"));
    r.Rows.push_back(std::move(row));
  }
  if (r.Rows.empty()) return std::nullopt;
  r.MailUID = mail_uid;
  r.Kind = "canyon_storm";
  r.SentAt = sent;
  if (const Json* won = jsonMember(obj, "isWin")) r.Won = jsonNumber(won) == 1;
  r.TaskForce = taskForceFromMailText(title, body, nullptr);
  r.Role = jsonNumber(jsonMember(obj, "role"));
  r.UpdatedAt = now;
  return r;
}

std::optional<EventResult> eventResultFromMail(const EventMail& mail, base::Time now, const CanyonOwnership& ours) {
  const std::string kind = eventKindForMailType(mail.Type);
  if (kind.empty() || mail.UID.empty() || mail.SendTime == 0) return std::nullopt;
  auto body = parseJSONMap(mail.ContentsLocal);
  if (!body) return std::nullopt;
  const Json* obj = jsonMember(*body, "obj");
  if (obj == nullptr || !obj->is_object()) return std::nullopt;

  if (kind == "canyon_storm") return canyonResultFromMail(mail.UID, mail.SendTime, *obj, mail.Title, &*body, now, ours);

  const std::vector<int64_t> params = dialogParams(*body);
  EventResult r;
  r.MailUID = mail.UID;
  r.Kind = kind;
  r.SentAt = mail.SendTime;
  r.UpdatedAt = now;
  if (kind == "desert_storm") {
    r.Rows = scoreRowsFromJSON(jsonMember(*obj, "ranks"), "score", false);
    if (r.Rows.empty()) return std::nullopt;
    if (const Json* result = jsonMember(*obj, "result")) r.Won = jsonNumber(result) == 1;
    if (const Json* sides = jsonMember(*obj, "alliances"); sides != nullptr && sides->is_array()) {
      for (const Json& s : *sides) {
        if (!s.is_object()) continue;
        r.Alliances.push_back({jsonString(jsonMember(s, "abbr")), jsonString(jsonMember(s, "name")),
                               jsonNumber(jsonMember(s, "serverId")), jsonNumber(jsonMember(s, "score")),
                               jsonNumber(jsonMember(s, "role"))});
      }
    }
    for (std::string_view category : {"occupyScoreMvp", "collectScoreMvp", "killScoreMvp"}) {
      const Json* m = jsonMember(*obj, category);
      if (m == nullptr || !m->is_object()) continue;
      r.MVPs.push_back({std::string(category), DecimalOf(jsonMember(*m, "uid")), jsonString(jsonMember(*m, "name")),
                        jsonNumber(jsonMember(*m, "score"))});
    }
    r.TaskForce = desertTaskForce(mail.Title, &*body, *obj);
    r.Role = jsonNumber(jsonMember(*obj, "role"));
    r.SeasonID = jsonNumber(jsonMember(*obj, "seasonId"));
  } else if (kind == "zombie_siege") {
    r.Rows = scoreRowsFromJSON(jsonMember(*obj, "rank"), "score", false);
    if (r.Rows.empty()) return std::nullopt;
    r.Level = params.size() > 0 ? params[0] : 0;
    r.Total = params.size() > 1 ? params[1] : 0;
  } else {  // alliance_exercise
    r.Rows = scoreRowsFromJSON(jsonMember(*obj, "rankList"), "damage", true);
    if (r.Rows.empty()) return std::nullopt;
    r.Level = params.size() > 0 ? params[0] : 0;
  }
  return r;
}

}  // namespace ostvald::observe
