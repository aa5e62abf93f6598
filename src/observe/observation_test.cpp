#include "observe/observation.h"

#include <gtest/gtest.h>

namespace ostvald::observe {
namespace {

base::Time At(const char* text) { return *base::ParseRFC3339(text); }

TEST(ObservationLine, MinimalRecordWritesOnlyTheFourFixedKeys) {
  Observation o;
  o.Timestamp = At("2026-12-16T07:51:37.120Z");
  o.Command = "push.world.march.new";
  o.Relationship = "same_alliance";
  o.AllianceConfirmed = true;
  EXPECT_EQ(ObservationJSON(o),
            R"({"timestamp":"2026-12-16T07:51:37.12Z","command":"push.world.march.new",)"
            R"("relationship":"same_alliance","allianceConfirmed":true})");
  // The zero time is still written: times are never omitted.
  EXPECT_EQ(ObservationJSON(Observation{}),
            R"({"timestamp":"0001-01-01T00:00:00Z","command":"","relationship":"","allianceConfirmed":false})");
}

TEST(ObservationLine, FullRecordKeepsFieldOrderEscapesAndRoundTrips) {
  Observation o;
  o.Timestamp = At("2026-12-16T07:51:37Z");
  o.Command = "push.alliance.march.create";
  o.Relationship = "same_alliance";
  o.AllianceConfirmed = true;
  o.OwnerUID = "7001";
  o.OwnerName = "<b>";
  o.AllianceID = "a1";
  o.MarchTarget = 0;
  o.MarchTargetPresent = true;
  o.Power = 1234567;
  o.CurHP = 5;
  o.MaxHP = 10;
  o.HealthPercent = 50;
  o.Heroes = {{11, 80, 5, 1, 12, 2, 1, {{901, 3}, {902, 0}}}, {12, 1, 1, 2, 0, 0, 0, {}}};
  o.RawDecoded = nlohmann::json::parse(R"({"z":1,"a":{"y":[1,2],"b":"x&y"}})");
  const std::string line = ObservationJSON(o);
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
  EXPECT_TRUE(back->RawDecoded["z"].is_number_float());
  EXPECT_EQ(ObservationJSON(*back), line);
  Observation expected = o;
  expected.RawDecoded = back->RawDecoded;
  EXPECT_EQ(*back, expected);
}

TEST(ObservationLine, ReaderIgnoresUnknownKeysAndRejectsNonObjects) {
  auto o = ParseObservationLine(R"({"command":"x","future":{"k":1},"power":"bad","heroes":[1,{"heroId":3}]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Command, "x");
  EXPECT_EQ(o->Power, 0);
  EXPECT_TRUE(o->Timestamp.IsZero());
  ASSERT_EQ(o->Heroes.size(), 1u);
  EXPECT_EQ(o->Heroes[0].HeroID, 3);
  EXPECT_FALSE(ParseObservationLine("[1]"));
  EXPECT_FALSE(ParseObservationLine("{\"command\":"));
  EXPECT_FALSE(ParseObservationLine(R"({"timestamp":"yesterday"})"));
}

TEST(IdentityJSON, OmitsEmptyFields) {
  Identity id{"42", "", "1234", "ab", "", "TAG"};
  EXPECT_EQ(IdentityJSON(id), R"({"uid":"42","server":"1234","allianceId":"ab","allianceAbbr":"TAG"})");
  EXPECT_EQ(IdentityFromJSON(nlohmann::json::parse(IdentityJSON(id))), id);
}

}  // namespace
}  // namespace ostvald::observe
