#include "observe/events.h"

#include <gtest/gtest.h>

namespace ostvald::observe {
namespace {

using base::Json;

const base::Time kNow = base::Time::FromUnix(1781596800);

EventScoreRow Named(std::string name) { return EventScoreRow{0, "", std::move(name), 0, false, 0, 0, 0}; }

EventResult MailRecord(int named_rows) {
  EventResult r;
  r.MailUID = "mail-1";
  r.Kind = "desert_storm";
  r.SentAt = 1700000000;  // seconds, as the mail sent it
  for (int i = 0; i < named_rows; ++i) r.Rows.push_back(Named("p" + std::to_string(i)));
  r.UpdatedAt = base::Time::FromUnix(100);
  return r;
}

EventResult HistoryRecord() {
  EventResult r;
  r.MailUID = "desert-hist-1700000000000";
  r.Kind = "desert_storm";
  r.SentAt = 1700000000000;
  r.TaskForce = "B";
  r.Won = false;
  r.Alliances = {{"ABC", "Alpha", 1, 10, 0}, {"DEF", "Delta", 2, 20, 0}};
  return r;
}

TEST(EventMerge, SentAtNormalisationAndKeys) {
  EXPECT_EQ(normalizeEventSentAt(1), 1000);
  EXPECT_EQ(normalizeEventSentAt(999999999999), 999999999999000);
  EXPECT_EQ(normalizeEventSentAt(1000000000000), 1000000000000);
  EXPECT_EQ(normalizeEventSentAt(0), 0);
  EXPECT_EQ(normalizeEventSentAt(-5), -5);
  EXPECT_EQ(eventBattleKey(MailRecord(0)), "desert_storm|1700000000000");
  EXPECT_TRUE(isHistoryEventUID("canyon-hist-1"));
  EXPECT_FALSE(isHistoryEventUID("mail-canyon-hist-1"));
}

TEST(EventMerge, HistoryJoinsTheStoredMailOfTheSameBattle) {
  std::map<std::string, EventResult> events;
  events["mail-1"] = MailRecord(5);
  ASSERT_TRUE(upsertEventInto(&events, kNow, HistoryRecord()));
  ASSERT_EQ(events.size(), 1u);
  const EventResult& r = events.at("mail-1");
  EXPECT_EQ(r.MailUID, "mail-1");
  EXPECT_EQ(r.Rows.size(), 5u);
  EXPECT_EQ(r.SentAt, 1700000000000);
  EXPECT_EQ(r.TaskForce, "B");
  EXPECT_EQ(r.Won, std::optional<bool>(false));
  EXPECT_EQ(r.Alliances.size(), 2u);
  EXPECT_EQ(r.UpdatedAt, kNow);

  // The same history again is absorbed by the same record, not stored twice.
  ASSERT_TRUE(upsertEventInto(&events, kNow, HistoryRecord()));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(upsertEventInto(&events, kNow, EventResult{}));
}

TEST(EventMerge, HistoryStoredFirstGivesWayToTheRicherMail) {
  std::map<std::string, EventResult> events;
  upsertEventInto(&events, kNow, HistoryRecord());
  upsertEventInto(&events, kNow, MailRecord(3));
  ASSERT_EQ(events.size(), 1u);
  const EventResult& r = events.begin()->second;
  EXPECT_EQ(events.begin()->first, "mail-1");
  EXPECT_EQ(r.Rows.size(), 3u);
  EXPECT_EQ(r.TaskForce, "B") << "the mail has none, the history's stays";
}

TEST(EventMerge, IdAndRowChoice) {
  struct Case {
    const char* name;
    std::string prev_id;
    int prev_named;
    std::string next_id;
    int next_named;
    std::string want_id;
  } cases[] = {
      {"history then a mail", "desert-hist-1", 0, "m2", 4, "m2"},
      {"rich mail then history", "m1", 5, "desert-hist-1", 0, "m1"},
      {"rich mail then richer mail", "m1", 2, "m2", 3, "m2"},
      {"rich mail then equal mail", "m1", 2, "m2", 2, "m1"},
      {"rowless mail then history", "m1", 0, "desert-hist-1", 0, "desert-hist-1"},
      {"empty next id", "m1", 0, "", 0, "m1"},
  };
  for (const auto& c : cases) {
    EventResult prev = MailRecord(c.prev_named), next = MailRecord(c.next_named);
    prev.MailUID = c.prev_id;
    next.MailUID = c.next_id;
    EXPECT_EQ(MergeEventPreferRich(prev, next).MailUID, c.want_id) << c.name;
  }

  // Equal named rows: the list with more rows in all wins.
  EventResult prev = MailRecord(2), next = MailRecord(2);
  prev.Rows.push_back(Named("  "));
  EXPECT_EQ(MergeEventPreferRich(prev, next).Rows.size(), 3u);
  // Fewer named rows never replace more.
  EXPECT_EQ(MergeEventPreferRich(MailRecord(4), MailRecord(1)).Rows.size(), 4u);
}

TEST(EventMerge, SnapshotsMergeByBattleAndDropOldResults) {
  using namespace std::chrono;
  const auto retain = hours(24 * 30);
  const int64_t now_ms = kNow.UnixMilli();

  EventResult old_one = MailRecord(1);
  old_one.MailUID = "old";
  old_one.SentAt = (now_ms - int64_t(31) * 86400 * 1000) / 1000;  // seconds
  EventResult undated = MailRecord(1);
  undated.MailUID = "undated";
  undated.SentAt = 0;
  EventResult kindless = MailRecord(1);
  kindless.MailUID = "kindless";
  kindless.Kind = "";
  EventResult recent_mail = MailRecord(2);
  recent_mail.MailUID = "recent";
  recent_mail.SentAt = (now_ms - 1000 * 3600) / 1000;
  EventResult recent_history = HistoryRecord();
  recent_history.MailUID = "desert-hist-x";
  recent_history.SentAt = now_ms - 1000 * 3600;

  EventsSnapshot existing{{old_one, undated, kindless, recent_mail}, base::Time::FromUnix(50)};
  EventsSnapshot incoming{{recent_history}, base::Time::FromUnix(60)};
  EventsSnapshot merged = MergeEventSnapshots(existing, retain, incoming, kNow);

  ASSERT_EQ(merged.Results.size(), 2u);
  EXPECT_EQ(merged.Results[0].MailUID, "recent");  // newest first
  EXPECT_EQ(merged.Results[0].Rows.size(), 2u);
  EXPECT_EQ(merged.Results[0].TaskForce, "B");
  EXPECT_EQ(merged.Results[0].SentAt, recent_history.SentAt / 1000 * 1000);
  EXPECT_EQ(merged.Results[1].MailUID, "undated");
  EXPECT_EQ(merged.UpdatedAt, base::Time::FromUnix(60));

  EXPECT_EQ(MergeEventSnapshots({{}, base::Time::FromUnix(70)}, retain, incoming, kNow).UpdatedAt,
            base::Time::FromUnix(70));
  EXPECT_EQ(MergeEventSnapshots({}, retain, {}, kNow).UpdatedAt, kNow);
}

TEST(EventMail, ScoreRows) {
  const Json list = Json::parse(R"([{"name":"A","uid":0,"damage":0,"score":7,"mvp":1},5,{"uid":9},)"
                                R"({"name":"B","uid":1.2e9,"damage":30,"mvp":true},{"name":"C","mvp":"x"}])");
  auto rows = scoreRowsFromJSON(&list, "damage", true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (EventScoreRow{1, "", "A", 7, true, 0, 0, 0}));
  EXPECT_EQ(rows[1], (EventScoreRow{4, "1200000000", "B", 30, true, 0, 0, 0}));
  EXPECT_EQ(rows[2], (EventScoreRow{5, "", "C", 0, false, 0, 0, 0}));
  EXPECT_TRUE(scoreRowsFromJSON(nullptr, "score", false).empty());
}

TEST(EventMail, TaskForceFromText) {
  const Json body = Json::parse(R"({"dialog":"trivial_tips_5"})");
  EXPECT_EQ(taskForceFromMailText("Result of TASK FORCE b", &body, nullptr), "B") << "the title is tried first";
  EXPECT_EQ(taskForceFromMailText("", &body, nullptr), "A");
  EXPECT_EQ(taskForceFromMailText("news", nullptr, nullptr), "");
  const Json obj = Json::parse(R"({"groupM":0,"group":2})");
  EXPECT_EQ(desertTaskForce("team a", &body, obj), "B") << "a group number beats the text";
  EXPECT_EQ(desertTaskForce("tf a", &body, Json::object()), "A");
}

std::string Body(const std::string& obj) { return R"({"title":{"params":[{"text":"12"},{"text":"3400"}]},"obj":)" + obj + "}"; }

TEST(EventMail, ParsesEachKind) {
  CanyonOwnership none;
  auto desert = eventResultFromMail(
      {109, "m1", 1700000000, "",
       Body(R"({"ranks":[{"name":"A","uid":5,"score":9}],"result":1,"role":2,"seasonId":4,"group":1,)"
            R"("alliances":[{"abbr":"ABC","name":"Alpha","serverId":12,"score":100,"role":1}],)"
            R"("killScoreMvp":{"name":"A","score":3},"occupyScoreMvp":{"uid":5,"name":"A","score":1}})")},
      kNow, none);
  ASSERT_TRUE(desert);
  EXPECT_EQ(desert->Kind, "desert_storm");
  EXPECT_EQ(desert->SentAt, 1700000000) << "a mail keeps its time as sent";
  EXPECT_EQ(desert->Won, std::optional<bool>(true));
  EXPECT_EQ(desert->TaskForce, "A");
  EXPECT_EQ(desert->Role, 2);
  EXPECT_EQ(desert->SeasonID, 4);
  ASSERT_EQ(desert->Alliances.size(), 1u);
  EXPECT_EQ(desert->Alliances[0], (EventAllianceSide{"ABC", "Alpha", 12, 100, 1}));
  ASSERT_EQ(desert->MVPs.size(), 2u);
  EXPECT_EQ(desert->MVPs[0], (EventMvp{"occupyScoreMvp", "5", "A", 1}));
  EXPECT_EQ(desert->MVPs[1], (EventMvp{"killScoreMvp", "0", "A", 3}));
  EXPECT_EQ(desert->UpdatedAt, kNow);

  auto zombie = eventResultFromMail({149, "m2", 1700000000, "", Body(R"({"rank":[{"name":"A","score":9}]})")}, kNow, none);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->Level, 12);
  EXPECT_EQ(zombie->Total, 3400);
  EXPECT_FALSE(zombie->Won.has_value());

  auto exercise = eventResultFromMail({115, "m3", 1700000000, "", Body(R"({"rankList":[{"name":"A","damage":9}]})")},
                                      kNow, none);
  ASSERT_TRUE(exercise);
  EXPECT_EQ(exercise->Level, 12);
  EXPECT_EQ(exercise->Rows[0].Score, 9);

  struct Refused {
    const char* name;
    EventMail mail;
  } refused[] = {
      {"other type", {129, "m", 1, "", Body(R"({"ranks":[{"name":"A"}]})")}},
      {"no uid", {109, "", 1, "", Body(R"({"ranks":[{"name":"A"}]})")}},
      {"no time", {109, "m", 0, "", Body(R"({"ranks":[{"name":"A"}]})")}},
      {"body not json", {109, "m", 1, "", "not json"}},
      {"no obj", {109, "m", 1, "", R"({"ranks":[{"name":"A"}]})"}},
      {"no rows", {109, "m", 1, "", Body(R"({"ranks":[{"score":1}]})")}},
      {"canyon without own rows", {181, "m", 1, "", Body(R"({"ranks":[{"name":"A","uid":1}]})")}},
  };
  for (const auto& r : refused) EXPECT_FALSE(eventResultFromMail(r.mail, kNow, none)) << r.name;
}

TEST(EventMail, CanyonRanksCountEveryEntryAndKeepOnlyOurs) {
  CanyonOwnership ours{{"2", "3"}, ""};
  const std::string body = Body(
      R"({"isWin":true,"role":1,"ranks":[{"name":"A","uid":1,"score":50,"allianceId":77},)"
      R"({"name":"B","uid":2,"score":80,"battleScore":5,"cooperationScore":6,"tacticsScore":7},)"
      R"({"name":"C","uid":3,"score":80},{"name":"D","uid":4,"score":90}]})");
  auto r = eventResultFromMail({181, "m", 1700000000, "Task force B", body}, kNow, ours);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Rows.size(), 2u);
  EXPECT_EQ(r->Rows[0], (EventScoreRow{2, "2", "B", 80, false, 5, 6, 7}));
  EXPECT_EQ(r->Rows[1].Rank, 2) << "equal scores share a rank";
  EXPECT_EQ(r->Won, std::optional<bool>(true));
  EXPECT_EQ(r->TaskForce, "B");
  EXPECT_EQ(r->Kind, "canyon_storm");

  // The alliance id makes entry A ours too; 50 is behind three higher scores.
  ours.AllianceID = "77";
  r = eventResultFromMail({181, "m", 1700000000, "", body}, kNow, ours);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Rows.size(), 3u);
  EXPECT_EQ(r->Rows[0].Rank, 4);
}

}  // namespace
}  // namespace ostvald::observe
