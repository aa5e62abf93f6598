/*
 * Pins down the exact text of the observation line and what reading it back gives. Expected lines
 * are compared character by character, so a change of key order, escaping or omission shows up
 * here. The tests go from the smallest record to a full round trip, then to lenient and refused
 * input, and end with the identity object.
 */
#include "observe/observation.h"

#include <gtest/gtest.h>

namespace ostvald::observe {
namespace {

// Dereferences the result without a check, so it is meant only for literals that parse.
base::Time At(const char* text) { return *base::ParseRfc3339(text); }

// The input fraction .120 comes out as .12, since trailing zeros of the fraction are dropped.
TEST(ObservationLine, MinimalRecordWritesOnlyTheFourFixedKeys) {
  Observation o;
  o.timestamp = At("2026-12-16T07:51:37.120Z");
  o.command = "push.world.march.new";
  o.relationship = "same_alliance";
  o.alliance_confirmed = true;
  EXPECT_EQ(ObservationJson(o),
            R"({"timestamp":"2026-12-16T07:51:37.12Z","command":"push.world.march.new",)"
            R"("relationship":"same_alliance","allianceConfirmed":true})");
  // The zero time is still written: times are never omitted.
  EXPECT_EQ(ObservationJson(Observation{}),
            R"({"timestamp":"0001-01-01T00:00:00Z","command":"","relationship":"","allianceConfirmed":false})");
}

TEST(ObservationLine, FullRecordKeepsFieldOrderEscapesAndRoundTrips) {
  Observation o;
  o.timestamp = At("2026-12-16T07:51:37Z");
  o.command = "push.alliance.march.create";
  o.relationship = "same_alliance";
  o.alliance_confirmed = true;
  o.owner_uid = "7001";
  o.owner_name = "<b>";
  o.alliance_id = "a1";
  o.march_target = 0;
  o.march_target_present = true;
  o.power = 1234567;
  o.cur_hp = 5;
  o.max_hp = 10;
  o.health_percent = 50;
  // Rank level 12 fits stars 2 and progress 1: 11 / 5 is 2 with remainder 1. The second hero has
  // zeros there and no skills, so those keys must be absent.
  o.heroes = {{11, 80, 5, 1, 12, 2, 1, {{901, 3}, {902, 0}}}, {12, 1, 1, 2, 0, 0, 0, {}}};
  // "z" is given first but expected last, because nlohmann::json keeps object keys sorted.
  o.raw_decoded = nlohmann::json::parse(R"({"z":1,"a":{"y":[1,2],"b":"x&y"}})");
  const std::string line = ObservationJson(o);
  EXPECT_EQ(line,
            R"({"timestamp":"2026-12-16T07:51:37Z","command":"push.alliance.march.create",)"
            R"("relationship":"same_alliance","allianceConfirmed":true,"ownerUid":"7001",)"
            R"("ownerName":"\u003cb\u003e","allianceId":"a1","marchTargetPresent":true,"power":1234567,)"
            R"("curHp":5,"maxHp":10,"healthPercent":50,"heroes":[{"heroId":11,"level":80,"tier":5,)"
            R"("position":1,"rankLevel":12,"stars":2,"starProgress":1,"skills":[{"skillId":901,"level":3},)"
            R"({"skillId":902,"level":0}]},{"heroId":12,"level":1,"tier":1,"position":2}],)"
            R"("rawDecoded":{"a":{"b":"x\u0026y","y":[1,2]},"z":1}})");

  auto back = ParseObservationLine(line);
  ASSERT_TRUE(back) << back.error().text();
  // Numbers in rawDecoded come back as doubles; everything else is the same record.
  EXPECT_TRUE(back->raw_decoded["z"].is_number_float());
  // Writing the record again must give the same text, so a number that came back as a double still
  // prints as 1 and not 1.0.
  EXPECT_EQ(ObservationJson(*back), line);
  Observation expected = o;
  expected.raw_decoded = back->raw_decoded;
  EXPECT_EQ(*back, expected);
}

// Covers a key nobody knows, a number of the wrong type and a stray hero entry, which are all
// tolerated. An array, cut-off JSON and an unreadable timestamp are refused.
TEST(ObservationLine, ReaderIgnoresUnknownKeysAndRejectsNonObjects) {
  auto o = ParseObservationLine(R"({"command":"x","future":{"k":1},"power":"bad","heroes":[1,{"heroId":3}]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->command, "x");
  EXPECT_EQ(o->power, 0);
  EXPECT_TRUE(o->timestamp.IsZero());
  ASSERT_EQ(o->heroes.size(), 1u);
  EXPECT_EQ(o->heroes[0].hero_id, 3);
  EXPECT_FALSE(ParseObservationLine("[1]"));
  EXPECT_FALSE(ParseObservationLine("{\"command\":"));
  EXPECT_FALSE(ParseObservationLine(R"({"timestamp":"yesterday"})"));
}

TEST(IdentityJson, OmitsEmptyFields) {
  Identity id{"42", "", "1234", "ab", "", "TAG"};
  EXPECT_EQ(IdentityJson(id), R"({"uid":"42","server":"1234","allianceId":"ab","allianceAbbr":"TAG"})");
  EXPECT_EQ(IdentityFromJson(nlohmann::json::parse(IdentityJson(id))), id);
}

}  // namespace
}  // namespace ostvald::observe
