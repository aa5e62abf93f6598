/*
 * Checks the path from raw march bytes to a classified record. Protobuf parsing and army decoding
 * are tested first, as enrichment builds on both. Table tests then cover the classifier, the power
 * rule and the alliance tags. The enrichment test runs the whole chain on one record whose data is
 * spread over the JSON tree, a protobuf message and the army bytes inside that message. The last
 * test fixes how loosely typed JSON values are read.
 */
#include "observe/formation.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "observe/army.h"
#include "observe/json_values.h"
#include "observe/proto.h"
#include "support/proto_writer.h"

namespace ostvald::observe {
namespace {

using testsupport::Squad;
using testsupport::EncodeArmy;
using testsupport::EncodeWorldMarch;
using testsupport::ProtoWriter;
using testsupport::WorldMarch;

// Each input breaks one rule of the wire format. For example, 0x09 is field 1 as a fixed64 and
// needs eight bytes but has three, and 0x0A 0x05 promises five bytes and brings one. In the second
// case the tenth varint byte is 2, which no longer fits in 64 bits.
TEST(Proto, ParseErrors) {
  struct Case {
    base::Bytes in;
    const char* want;
  } cases[] = {
      {{0x80}, "invalid protobuf key"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, "invalid protobuf key"},
      {{0x00}, "invalid protobuf field"},
      {{0x08, 0x80}, "invalid protobuf varint"},
      {{0x09, 1, 2, 3}, "truncated protobuf fixed64"},
      {{0x0D, 1, 2}, "truncated protobuf fixed32"},
      {{0x0A, 0x05, 'a'}, "invalid protobuf bytes"},
      {{0x0B}, "unsupported protobuf wire type 3"},
  };
  for (const auto& c : cases) {
    auto m = ParseProtoMessage(c.in);
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().text(), c.want);
  }
  auto empty = ParseProtoMessage({});
  ASSERT_TRUE(empty);
  // No bytes at all is a valid message without fields, not an error.
  EXPECT_TRUE(empty->empty());
  // A tenth varint byte of 1 is the top bit of a 64-bit number and is allowed.
  auto max = ParseProtoMessage(base::Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  ASSERT_TRUE(max);
  // The same 64 set bits read as -1 when signed and as the largest unsigned number when turned
  // into text.
  EXPECT_EQ(ProtoInt(*max, 1), -1);
  EXPECT_EQ(ProtoString(*max, 1), "18446744073709551615");
}

TEST(Army, DecodesFormationAndDropsPlaceholderHeroes) {
  Squad plan;
  plan.squad_slot = 2;
  plan.max_hp = 1000;
  plan.cur_hp = 400;
  plan.march_uuid = "m-1";
  plan.owner_uid = "7001";
  plan.preset = 5;
  plan.drone_type = 3;
  plan.drone_level = 40;
  plan.dominator_type = 9;
  plan.dominator_level = 2;
  plan.heroes = {{101, 80, 5, 1, 12, 0, {{901, 3}}},
                 {1000000, 1, 1, 2, 0, 30, {}},  // placeholder: dropped, its marker ignored
                 {102, 60, 4, 3, 1, 0, {}}};
  DecodedArmy d = DecodeArmyBytes(EncodeArmy(plan));
  ASSERT_TRUE(d.army) << d.army.error().text();
  const Army& a = *d.army;
  EXPECT_EQ(a.squad_slot, 2);
  EXPECT_EQ(a.cur_hp, 400);
  EXPECT_EQ(a.uuid, "m-1");
  EXPECT_EQ(a.owner_uid, "7001");
  EXPECT_EQ(a.formation_preset, 5);
  EXPECT_EQ(a.drone_level, 40);
  EXPECT_FALSE(a.dominator_present) << "the dominator sub-message alone does not set presence";
  EXPECT_EQ(a.dominator_type, 9);
  EXPECT_FALSE(a.dominator_raw_base64.empty());
  ASSERT_EQ(a.heroes.size(), 2u);
  // The plan's 12 is kept and also yields the pair 2 and 1 behind it. The second hero's 1 yields
  // no stars and no progress.
  EXPECT_EQ(a.heroes[0], (Hero{101, 80, 5, 1, 12, 2, 1, {{901, 3}}}));
  EXPECT_EQ(a.heroes[1].stars, 0);
  EXPECT_EQ(a.heroes[1].star_progress, 0);

  // A real hero carrying the marker 30 sets dominator presence; the same marker on the placeholder
  // above did not.
  plan.heroes.push_back({103, 1, 1, 4, 0, 30, {}});
  EXPECT_TRUE(DecodeArmyBytes(EncodeArmy(plan)).army->dominator_present);

  // A blob that does not parse keeps its Base64 copy.
  base::Bytes bad = ProtoWriter().Varint(4, 1).RawKey(9, 3).data();
  DecodedArmy broken = DecodeArmyBytes(bad);
  EXPECT_FALSE(broken.army);
  EXPECT_EQ(broken.base64, base::Base64Encode(bad));
}

// The heroes are blank, since the classifier looks only at whether the list is empty.
Observation March(const char* command, int64_t target, int64_t power, std::string team = "", size_t heroes = 0) {
  Observation o;
  o.command = command;
  o.march_target = target;
  o.power = power;
  o.team_uuid = std::move(team);
  o.heroes.resize(heroes);
  return o;
}

// Target 3 stays home despite a power of 5, because a listed target wins. Targets 22 and 99 fall
// back to command, team and power, and 0 counts as no target. The team "0" is no rally, and the
// command with blanks and mixed case still matches.
TEST(Formation, ClassifyFormationSource) {
  struct Case {
    Observation in;
    const char* source;
    const char* kind;
    bool truck;
  } cases[] = {
      {March("push.world.march.new", 3, 5), "home", "home", false},
      {March("push.world.march.new", 7, 5), "rally", "rally_lead", false},
      {March("push.world.march.new", 22, 50000), "truck", "truck", true},
      {March("push.world.march.new", 22, 50000, "r1"), "rally", "unknown", false},
      {March("push.world.march.new", 99, 500000), "march", "unknown", false},
      {March("push.alliance.march.refresh", 99, 500000), "rally", "unknown", false},
      {March(" PUSH.Alliance.March.Create ", 0, 1), "rally", "rally_lead", false},
      {March("push.alliance.march.refresh", 0, 1), "rally", "rally_join", false},
      {March("push.world.march.new", 0, 250000, "0"), "scout", "scout", false},
      {March("push.world.march.new", 0, 250000, "", 1), "march", "attack", false},
      {March("push.world.march.new", 0, 50000), "truck", "truck", true},
      {March("push.world.march.new", 0, 50000, "r1"), "rally", "rally_join", false},
      {March("get.something", 0, 250000), "march", "attack", false},
  };
  // Not const, because the classifier writes its answer into the case's own record.
  for (auto& c : cases) {
    c.in.is_truck = !c.truck;  // classification always resets it
    ClassifyFormationSource(&c.in);
    EXPECT_EQ(c.in.formation_source, c.source) << c.in.command << " target " << c.in.march_target;
    EXPECT_EQ(c.in.march_kind, c.kind) << c.in.command << " target " << c.in.march_target;
    EXPECT_EQ(c.in.is_truck, c.truck);
  }
}

// The cases sit on the limits: tier 1 fails at 99999 and passes at 100000, while target 37 passes
// with a power of 1. Targets 132 and 17 fail at any power, as do slots 0 and 5.
TEST(Formation, PowerTrust) {
  struct Case {
    int64_t target, slot, power;
    bool want;
  } cases[] = {
      {3, 2, 99999, false}, {3, 2, 100000, true}, {37, 1, 1, true}, {132, 1, 5000000, false},
      {17, 1, 5000000, false}, {11, 5, 5000000, false}, {11, 0, 5000000, false}, {11, 4, 0, false},
  };
  for (const auto& c : cases) {
    Observation o;
    // Set in every case, so that a refusal comes from target, slot or power. The record after the
    // loop turns this round and lacks only the owner.
    o.owner_uid = "1";
    o.march_target = c.target;
    o.squad_slot = c.slot;
    o.power = c.power;
    EXPECT_EQ(ShouldContributePowerHwm(&o), c.want) << c.target << "/" << c.slot << "/" << c.power;
  }
  Observation anonymous;
  anonymous.squad_slot = 1;
  anonymous.power = 5000000;
  anonymous.march_target = 11;
  EXPECT_FALSE(ShouldContributePowerHwm(&anonymous));
  EXPECT_FALSE(ShouldContributePowerHwm(nullptr));
  EXPECT_EQ(FormationSourceRank("march"), 3);
  // The rank compares exactly, so a capital letter is enough to give 0.
  EXPECT_EQ(FormationSourceRank("Rally"), 0);
  EXPECT_EQ(MarchTargetLabel(3), "3: BACK_HOME");
  EXPECT_EQ(MarchTargetLabel(4), "4");
  EXPECT_EQ(MarchTargetLabel(0), "");
}

TEST(Formation, AllianceTags) {
  EXPECT_TRUE(SameAllianceTag("[krto]", "KRT0"));
  EXPECT_TRUE(SameAllianceTag("abc", "ABC "));
  EXPECT_TRUE(SameAllianceTag("[[x]]", "X"));
  EXPECT_TRUE(SameAllianceTag("\xd0\xbe\xd0\xbe", "00")) << "Cyrillic o upper-cases to O, read as zero";
  EXPECT_FALSE(SameAllianceTag("", ""));
  // Shows that different tags do not match; the empty pair above fails because there is no tag to
  // compare.
  EXPECT_FALSE(SameAllianceTag("abc", "abd"));
  EXPECT_EQ(NormalizeAllianceTag(" [tag] "), "[TAG]") << "brackets are stripped before blanks";
}

TEST(Formation, EnrichFromTreeProtoAndArmy) {
  WorldMarch wm;
  wm.target = 6;
  wm.owner_name = "Proto Name";
  wm.power = 777;
  Squad army;
  // The slot and the hero exist only in the army bytes, so finding them proves that the message
  // was unpacked before the army was read.
  army.squad_slot = 3;
  army.heroes = {{101, 10, 2, 1, 0, 0, {}}};
  wm.army = EncodeArmy(army);
  Observation o;
  o.command = "push.world.march.new";
  o.owner_name = "Kept";
  // The numbers are doubles, as ParseJsonMap delivers them. The target of 0 leaves room for the 6
  // from the message, and the zero building level sends the search on to baseLevel.
  o.raw_decoded = {{"target", 0.0}, {"status", 2.0}, {"ownerIcon", 12345.0}, {"mainBuildingLevel", 0.0},
                  {"baseLevel", 25.0}, {"_proto", base::Base64Encode(EncodeWorldMarch(wm))}};
  EnrichObservation(&o);
  EXPECT_EQ(o.march_target, 6) << "a zero target counts as empty";
  EXPECT_TRUE(o.march_target_present);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.owner_icon, "12345");
  EXPECT_EQ(o.owner_hq_level, 25);
  // The record already had a name, so the one in the message does not replace it.
  EXPECT_EQ(o.owner_name, "Kept");
  EXPECT_EQ(o.power, 777);
  EXPECT_EQ(o.squad_slot, 3);
  ASSERT_EQ(o.heroes.size(), 1u);
  // A power of 777 alone would suggest a truck; target 6 from the message makes it a joined rally.
  EXPECT_EQ(o.formation_source, "rally");
  EXPECT_EQ(o.march_kind, "rally_join");

  Observation kept;
  kept.raw_decoded = {{"target", 7.0}, {"_proto", base::Base64Encode(EncodeWorldMarch(wm))}};
  kept.march_target = 7;
  EnrichObservation(&kept);
  // A target that is already set beats the 6 in the message.
  EXPECT_EQ(kept.march_target, 7);
}

TEST(JsonValues, Readers) {
  Json j = Json::parse(R"({"i":42,"d":-3.9,"s":" 17 ","b":true,"x":"abc","big":1e300})");
  EXPECT_EQ(AnyInt64(JsonMember(j, "i")), 42);
  // Fractions are cut toward zero, not rounded down to -4.
  EXPECT_EQ(AnyInt64(JsonMember(j, "d")), -3);
  EXPECT_EQ(AnyInt64(JsonMember(j, "s")), 17);
  EXPECT_EQ(AnyInt64(JsonMember(j, "x")), 0);
  // A boolean is no number for AnyInt64, yet JsonNumber on the next line reads it as 1.
  EXPECT_EQ(AnyInt64(JsonMember(j, "b")), 0);
  EXPECT_EQ(JsonNumber(JsonMember(j, "b")), 1);
  // A value too large for 64 bits stops at the maximum.
  EXPECT_EQ(AnyInt64(JsonMember(j, "big")), INT64_MAX);
  EXPECT_EQ(JsonString(JsonMember(j, "d")), "-3");
  EXPECT_EQ(JsonString(JsonMember(j, "missing")), "");
  // Seconds and milliseconds of one instant give the same time.
  EXPECT_EQ(MillisTime(1700000000), MillisTime(1700000000000));
  EXPECT_EQ(MillisTime(1700000000).Date(), (base::CivilDate{2023, 11, 14}));
  EXPECT_TRUE(MillisTime(0).IsZero());
  EXPECT_EQ(ParseJsonMap("  ").error().text(), "empty");
  // Even a whole number such as 1 is stored as a float by this parser, unlike with Json::parse.
  EXPECT_TRUE(ParseJsonMap(R"({"a":1})")->at("a").is_number_float());
  // Parameters are collected through nested objects and arrays in order; the text "n" is not a
  // number and is left out.
  EXPECT_EQ(DialogParams(Json::parse(R"({"x":{"params":[{"text":"12"},{"text":"n"},{"text":3.0}]},"y":[{"params":[{"text":"7"}]}]})")),
            (std::vector<int64_t>{12, 3, 7}));
}

}  // namespace
}  // namespace ostvald::observe
