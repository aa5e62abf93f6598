/*
 * Checks how event results are parsed from mails and how reports of one battle are merged. The
 * merge tests start from a mail record and a history record of the same instant, one in seconds
 * and one in milliseconds, and vary ids, row counts and arrival order. The snapshot test adds
 * retention and update times. The mail tests feed JSON bodies through the row, task force and
 * whole-mail parsers, and end with canyon mails, where the ownership data decides which rows
 * survive.
 */
#include "observe/events.h"

#include <gtest/gtest.h>

namespace ostvald::observe {
namespace {

using base::Json;

// The fixed clock for these tests: ages are measured back from it, and parsed or merged records
// carry it as their update time.
const base::Time kNow = base::Time::FromUnix(1781596800);

// Only the name is filled in, because the merge compares lists by how many of their rows have a
// name.
EventScoreRow Named(std::string name) { return EventScoreRow{0, "", std::move(name), 0, false, 0, 0, 0}; }

// Leaves task force, outcome and alliances empty, so a merged record that has them must have taken
// them from the history.
EventResult MailRecord(int named_rows) {
  EventResult r;
  r.mail_uid = "mail-1";
  r.kind = "desert_storm";
  r.sent_at = 1700000000;  // seconds, as the mail sent it
  for (int i = 0; i < named_rows; ++i) r.rows.push_back(Named("p" + std::to_string(i)));
  r.updated_at = base::Time::FromUnix(100);
  return r;
}

// The counterpart of MailRecord: the same battle in milliseconds, with force, outcome and sides
// but no player rows.
EventResult HistoryRecord() {
  EventResult r;
  r.mail_uid = "desert-hist-1700000000000";
  r.kind = "desert_storm";
  r.sent_at = 1700000000000;
  r.task_force = "B";
  r.won = false;
  r.alliances = {{"ABC", "Alpha", 1, 10, 0}, {"DEF", "Delta", 2, 20, 0}};
  return r;
}

TEST(EventMerge, SentAtNormalisationAndKeys) {
  EXPECT_EQ(NormalizeEventSentAt(1), 1000);
  // The largest value still read as seconds; one more, on the next line, is already milliseconds
  // and stays as it is.
  EXPECT_EQ(NormalizeEventSentAt(999999999999), 999999999999000);
  EXPECT_EQ(NormalizeEventSentAt(1000000000000), 1000000000000);
  // Zero and negative times are not scaled.
  EXPECT_EQ(NormalizeEventSentAt(0), 0);
  EXPECT_EQ(NormalizeEventSentAt(-5), -5);
  // The record holds seconds, but the key holds milliseconds. This is what lets a mail and a
  // history entry of one battle meet.
  EXPECT_EQ(EventBattleKey(MailRecord(0)), "desert_storm|1700000000000");
  EXPECT_TRUE(IsHistoryEventUid("canyon-hist-1"));
  // The history prefix counts only at the start of the id.
  EXPECT_FALSE(IsHistoryEventUid("mail-canyon-hist-1"));
}

TEST(EventMerge, HistoryJoinsTheStoredMailOfTheSameBattle) {
  std::map<std::string, EventResult> events;
  events["mail-1"] = MailRecord(5);
  // The ids differ, so the match has to come from the battle key.
  ASSERT_TRUE(UpsertEventInto(&events, kNow, HistoryRecord()));
  ASSERT_EQ(events.size(), 1u);
  const EventResult& r = events.at("mail-1");
  EXPECT_EQ(r.mail_uid, "mail-1");
  EXPECT_EQ(r.rows.size(), 5u);
  // The stored mail had seconds; the merged record carries milliseconds.
  EXPECT_EQ(r.sent_at, 1700000000000);
  EXPECT_EQ(r.task_force, "B");
  // Compared as an optional, so that a known loss is not mistaken for an unset outcome.
  EXPECT_EQ(r.won, std::optional<bool>(false));
  EXPECT_EQ(r.alliances.size(), 2u);
  EXPECT_EQ(r.updated_at, kNow);

  // The same history again is absorbed by the same record, not stored twice.
  ASSERT_TRUE(UpsertEventInto(&events, kNow, HistoryRecord()));
  EXPECT_EQ(events.size(), 1u);
  // A record without an id is refused.
  EXPECT_FALSE(UpsertEventInto(&events, kNow, EventResult{}));
}

TEST(EventMerge, HistoryStoredFirstGivesWayToTheRicherMail) {
  std::map<std::string, EventResult> events;
  UpsertEventInto(&events, kNow, HistoryRecord());
  UpsertEventInto(&events, kNow, MailRecord(3));
  ASSERT_EQ(events.size(), 1u);
  const EventResult& r = events.begin()->second;
  // The entry moves to the mail's key; the history's key must not remain beside it.
  EXPECT_EQ(events.begin()->first, "mail-1");
  EXPECT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.task_force, "B") << "the mail has none, the history's stays";
}

// Ids follow the named rows: a mail with more of them takes over, and a tie between two mails
// keeps the earlier id. A history id wins only against a mail with no named rows, and an empty id
// never replaces a real one.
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
    // Both sides are built as mails of one instant, so only the id and the number of rows differ
    // between cases.
    EventResult prev = MailRecord(c.prev_named), next = MailRecord(c.next_named);
    prev.mail_uid = c.prev_id;
    next.mail_uid = c.next_id;
    EXPECT_EQ(MergeEventPreferRich(prev, next).mail_uid, c.want_id) << c.name;
  }

  // Equal named rows: the list with more rows in all wins.
  EventResult prev = MailRecord(2), next = MailRecord(2);
  // A blank name does not count as named. Both lists have 2 named rows, and 3 rows against 2 in
  // all decides.
  prev.rows.push_back(Named("  "));
  EXPECT_EQ(MergeEventPreferRich(prev, next).rows.size(), 3u);
  // Fewer named rows never replace more.
  EXPECT_EQ(MergeEventPreferRich(MailRecord(4), MailRecord(1)).rows.size(), 4u);
}

TEST(EventMerge, SnapshotsMergeByBattleAndDropOldResults) {
  using namespace std::chrono;
  const auto retain = hours(24 * 30);
  const int64_t now_ms = kNow.UnixMilli();

  EventResult old_one = MailRecord(1);
  old_one.mail_uid = "old";
  // One day past the 30 day limit, so this record is dropped.
  old_one.sent_at = (now_ms - int64_t(31) * 86400 * 1000) / 1000;  // seconds
  EventResult undated = MailRecord(1);
  undated.mail_uid = "undated";
  // Without a time there is no age to judge, so the record is kept and sorts last.
  undated.sent_at = 0;
  EventResult kindless = MailRecord(1);
  kindless.mail_uid = "kindless";
  // A record without a kind is dropped even though its time is valid.
  kindless.kind = "";
  EventResult recent_mail = MailRecord(2);
  recent_mail.mail_uid = "recent";
  // One hour before the clock, in seconds. The history record below is the same instant in
  // milliseconds, so the two become one result.
  recent_mail.sent_at = (now_ms - 1000 * 3600) / 1000;
  EventResult recent_history = HistoryRecord();
  recent_history.mail_uid = "desert-hist-x";
  recent_history.sent_at = now_ms - 1000 * 3600;

  EventsSnapshot existing{{old_one, undated, kindless, recent_mail}, base::Time::FromUnix(50)};
  EventsSnapshot incoming{{recent_history}, base::Time::FromUnix(60)};
  EventsSnapshot merged = MergeEventSnapshots(existing, retain, incoming, kNow);

  ASSERT_EQ(merged.results.size(), 2u);
  EXPECT_EQ(merged.results[0].mail_uid, "recent");  // newest first
  EXPECT_EQ(merged.results[0].rows.size(), 2u);
  EXPECT_EQ(merged.results[0].task_force, "B");
  EXPECT_EQ(merged.results[0].sent_at, recent_history.sent_at / 1000 * 1000);
  EXPECT_EQ(merged.results[1].mail_uid, "undated");
  // The later of the two update times wins, here 60 over 50; below, the existing 70 beats 60.
  EXPECT_EQ(merged.updated_at, base::Time::FromUnix(60));

  EXPECT_EQ(MergeEventSnapshots({{}, base::Time::FromUnix(70)}, retain, incoming, kNow).updated_at,
            base::Time::FromUnix(70));
  // With neither side dated, the current time is used.
  EXPECT_EQ(MergeEventSnapshots({}, retain, {}, kNow).updated_at, kNow);
}

TEST(EventMail, ScoreRows) {
  // The number 5 and the entry without a name give no row but still use up positions 2 and 3, so
  // the ranks are 1, 4 and 5.
  const Json list = Json::parse(R"([{"name":"A","uid":0,"damage":0,"score":7,"mvp":1},5,{"uid":9},)"
                                R"({"name":"B","uid":1.2e9,"damage":30,"mvp":true},{"name":"C","mvp":"x"}])");
  auto rows = ScoreRowsFromJson(&list, "damage", true);
  ASSERT_EQ(rows.size(), 3u);
  // A uid of 0 becomes empty, and a damage of 0 falls back to the score of 7.
  EXPECT_EQ(rows[0], (EventScoreRow{1, "", "A", 7, true, 0, 0, 0}));
  EXPECT_EQ(rows[1], (EventScoreRow{4, "1200000000", "B", 30, true, 0, 0, 0}));
  // The text "x" does not count as an MVP flag, while 1 and true do.
  EXPECT_EQ(rows[2], (EventScoreRow{5, "", "C", 0, false, 0, 0, 0}));
  EXPECT_TRUE(ScoreRowsFromJson(nullptr, "score", false).empty());
}

TEST(EventMail, TaskForceFromText) {
  const Json body = Json::parse(R"({"dialog":"trivial_tips_5"})");
  EXPECT_EQ(TaskForceFromMailText("Result of TASK FORCE b", &body, nullptr), "B") << "the title is tried first";
  // With no usable title, the dialog key in the body decides.
  EXPECT_EQ(TaskForceFromMailText("", &body, nullptr), "A");
  EXPECT_EQ(TaskForceFromMailText("news", nullptr, nullptr), "");
  // A groupM of 0 counts as absent, so group 2 is used and gives B.
  const Json obj = Json::parse(R"({"groupM":0,"group":2})");
  EXPECT_EQ(DesertTaskForce("team a", &body, obj), "B") << "a group number beats the text";
  EXPECT_EQ(DesertTaskForce("tf a", &body, Json::object()), "A");
}

// Wraps obj in a mail body whose title parameters are 12 and 3400. The zombie and exercise mails
// read their level from the first, and the zombie mail its total from the second.
std::string Body(const std::string& obj) { return R"({"title":{"params":[{"text":"12"},{"text":"3400"}]},"obj":)" + obj + "}"; }

TEST(EventMail, ParsesEachKind) {
  CanyonOwnership none;
  auto desert = EventResultFromMail(
      {109, "m1", 1700000000, "",
       Body(R"({"ranks":[{"name":"A","uid":5,"score":9}],"result":1,"role":2,"seasonId":4,"group":1,)"
            R"("alliances":[{"abbr":"ABC","name":"Alpha","serverId":12,"score":100,"role":1}],)"
            R"("killScoreMvp":{"name":"A","score":3},"occupyScoreMvp":{"uid":5,"name":"A","score":1}})")},
      kNow, none);
  ASSERT_TRUE(desert);
  EXPECT_EQ(desert->kind, "desert_storm");
  EXPECT_EQ(desert->sent_at, 1700000000) << "a mail keeps its time as sent";
  EXPECT_EQ(desert->won, std::optional<bool>(true));
  EXPECT_EQ(desert->task_force, "A");
  EXPECT_EQ(desert->role, 2);
  EXPECT_EQ(desert->season_id, 4);
  ASSERT_EQ(desert->alliances.size(), 1u);
  EXPECT_EQ(desert->alliances[0], (EventAllianceSide{"ABC", "Alpha", 12, 100, 1}));
  ASSERT_EQ(desert->mvps.size(), 2u);
  // The MVPs come out in a fixed order, not in the order of the JSON, where the kill MVP stands
  // first. A missing uid reads "0" here, whereas score rows leave it empty.
  EXPECT_EQ(desert->mvps[0], (EventMvp{"occupyScoreMvp", "5", "A", 1}));
  EXPECT_EQ(desert->mvps[1], (EventMvp{"killScoreMvp", "0", "A", 3}));
  EXPECT_EQ(desert->updated_at, kNow);

  auto zombie = EventResultFromMail({149, "m2", 1700000000, "", Body(R"({"rank":[{"name":"A","score":9}]})")}, kNow, none);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->level, 12);
  EXPECT_EQ(zombie->total, 3400);
  EXPECT_FALSE(zombie->won.has_value());

  auto exercise = EventResultFromMail({115, "m3", 1700000000, "", Body(R"({"rankList":[{"name":"A","damage":9}]})")},
                                      kNow, none);
  ASSERT_TRUE(exercise);
  EXPECT_EQ(exercise->level, 12);
  // This kind reports damage, which ends up in the score field.
  EXPECT_EQ(exercise->rows[0].score, 9);

  // Each case spoils one requirement. In the last one the ownership is empty, so no canyon row can
  // be ours and the mail gives no result.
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
  for (const auto& r : refused) EXPECT_FALSE(EventResultFromMail(r.mail, kNow, none)) << r.name;
}

TEST(EventMail, CanyonRanksCountEveryEntryAndKeepOnlyOurs) {
  // Entries 2 and 3 are ours by uid alone, as no alliance id is set yet.
  CanyonOwnership ours{{"2", "3"}, ""};
  const std::string body = Body(
      R"({"isWin":true,"role":1,"ranks":[{"name":"A","uid":1,"score":50,"allianceId":77},)"
      R"({"name":"B","uid":2,"score":80,"battleScore":5,"cooperationScore":6,"tacticsScore":7},)"
      R"({"name":"C","uid":3,"score":80},{"name":"D","uid":4,"score":90}]})");
  auto r = EventResultFromMail({181, "m", 1700000000, "Task force B", body}, kNow, ours);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 2u);
  // The rank counts all four entries: D with 90 is first, B and C with 80 share 2. The last three
  // numbers are the battle, cooperation and tactics scores.
  EXPECT_EQ(r->rows[0], (EventScoreRow{2, "2", "B", 80, false, 5, 6, 7}));
  EXPECT_EQ(r->rows[1].rank, 2) << "equal scores share a rank";
  EXPECT_EQ(r->won, std::optional<bool>(true));
  EXPECT_EQ(r->task_force, "B");
  EXPECT_EQ(r->kind, "canyon_storm");

  // The alliance id makes entry A ours too; 50 is behind three higher scores.
  ours.alliance_id = "77";
  r = EventResultFromMail({181, "m", 1700000000, "", body}, kNow, ours);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 3u);
  // Entry A comes first because rows keep the order of the ranks list and are not sorted by rank.
  EXPECT_EQ(r->rows[0].rank, 4);
}

}  // namespace
}  // namespace ostvald::observe
