/*
 * Feeds hand-built messages to a Decoder and checks the lines that come out, along with the login,
 * value and discovery helpers around it. The small builders make the message objects, Handle
 * routes them, and Lines parses the text of a string stream back into records to compare. Each
 * test makes its own decoder and stream, so no state passes between tests; within a test the order
 * of the Handle calls matters, because the decoder remembers the alliance, the player levels and
 * the records already written. Only the discovery test touches the disk.
 */
#include "observe/decoder.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "observe/login.h"
#include "observe/sfs_values.h"
#include "support/proto_writer.h"

namespace ostvald::observe {
namespace {

using sfs::SfsArray;
using sfs::SfsObject;
using sfs::SfsValue;

// Small builders so a test reads like the message it sends.
SfsObject Obj(std::initializer_list<std::pair<std::string, SfsValue>> entries) {
  SfsObject o;
  // An initializer_list gives out const elements, so the values are copied here, not moved.
  for (const auto& [k, v] : entries) o.Put(k, v);
  return o;
}
SfsValue Str(std::string s) { return SfsValue::FromUtfString(std::move(s)); }
SfsValue Long(int64_t v) { return SfsValue::FromLong(v); }
SfsValue Int(int32_t v) { return SfsValue::FromInt(v); }
SfsValue Of(SfsObject o) { return SfsValue::FromObject(std::move(o)); }
// Taken by value so that the objects can be moved into the array.
SfsValue List(std::vector<SfsObject> items) {
  SfsArray a;
  for (auto& o : items) a.Add(SfsValue::FromObject(std::move(o)));
  return SfsValue::FromArray(std::move(a));
}

std::vector<Observation> Lines(const std::string& text) {
  std::vector<Observation> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto o = ParseObservationLine(line);
    // A line that does not parse fails the test but does not stop the reading, so the records
    // after it are still returned for the checks that follow.
    EXPECT_TRUE(o) << line;
    if (o) out.push_back(*o);
  }
  return out;
}

// The default HP of 10 against a maximum of 20 is where the 50 percent in the march test comes
// from.
SfsObject MarchObj(std::string uuid, std::string owner, std::string alliance, int64_t power, int64_t cur_hp = 10) {
  return Obj({{"uuid", Str(uuid)}, {"ownerUid", Str(owner)}, {"allianceId", Str(alliance)},
              {"power", Long(power)}, {"curHp", Long(cur_hp)}, {"maxHp", Long(20)}});
}

TEST(Login, ExtensionAndLoginIdentityNeedExactTypes) {
  SfsObject ext = Obj({{"c", SfsValue::FromByte(1)}, {"a", SfsValue::FromShort(13)},
                       {"p", Of(Obj({{"c", Str("al.rank")}, {"p", Of(Obj({{"x", Int(1)}}))}}))}});
  auto e = Extension(ext);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->command, "al.rank");
  EXPECT_TRUE(e->params->Has("x"));
  // A copy that differs from the accepted message in one way only: the controller is still 1, but
  // an int instead of a byte. The refusal can then be due to nothing but the type.
  SfsObject int_controller = ext;
  int_controller.Put("c", Int(1));
  EXPECT_FALSE(Extension(int_controller));

  // The zone name " S1234 " loses its spaces and its S and gives server 1234; the serverId of 99
  // beside it does not win. The numeric gameUid becomes the text "7001".
  SfsObject login = Obj({{"c", SfsValue::FromByte(0)}, {"a", SfsValue::FromShort(1)},
                         {"p", Of(Obj({{"un", Str("")}, {"zn", Str(" S1234 ")},
                                       {"p", Of(Obj({{"gameUid", Long(7001)}, {"serverId", Str("99")}}))}}))}});
  auto id = LoginIdentity(login);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uid, "7001");
  EXPECT_EQ(id->server, "1234");
  SfsObject int_action = login;
  int_action.Put("a", Int(1));
  EXPECT_FALSE(LoginIdentity(int_action));
  // The controller and action have the right types here, so it is the lack of a uid that makes the
  // login unusable.
  SfsObject no_uid = Obj({{"c", SfsValue::FromByte(0)}, {"a", SfsValue::FromShort(1)}, {"p", Of(Obj({{"zn", Str("12")}}))}});
  EXPECT_FALSE(LoginIdentity(no_uid));

  struct {
    const char* in;
    const char* want;
  } servers[] = {{"S1234", "1234"}, {"#12", "#12"}, {"123456", "123456"}, {" 987 ", "987"}, {"", ""}};
  // The leading S goes and outer spaces are trimmed; "#12" and plain digits pass through
  // unchanged.
  for (const auto& c : servers) EXPECT_EQ(NormalizeLoginServer(c.in), c.want) << c.in;
}

TEST(Values, ReadersFollowTheEmptyValueRule) {
  SfsObject o = Obj({{"mainBuildingLevel", Int(0)}, {"baseLevel", Int(25)}, {"s", Str(" 42 ")}, {"bad", Str("x")},
                     {"f", SfsValue::FromDouble(3.0)}, {"b", SfsValue::FromBool(true)}, {"one", Str("1")}});
  // A key that is present with 0 ends the search, so the 25 under the next key is not used.
  EXPECT_EQ(FirstNumber(&o, {"mainBuildingLevel", "baseLevel"}), 0);
  // The missing key, the text "x" and the double 3.0 are all passed over, and " 42 " is trimmed
  // and read as 42. A double has no text form either, as the ScalarString check on "f" shows.
  EXPECT_EQ(FirstNumber(&o, {"missing", "bad", "f", "s"}), 42);
  EXPECT_EQ(ScalarString(o, "baseLevel"), "25");
  EXPECT_EQ(ScalarString(o, "f"), "");
  EXPECT_EQ(AsBoolField(&o, "b"), std::make_pair(true, true));
  EXPECT_EQ(AsBoolField(&o, "one"), std::make_pair(true, true));
  EXPECT_EQ(AsBoolField(&o, "missing"), std::make_pair(false, false));
  EXPECT_EQ(FirstNumber(nullptr, {"x"}), 0);
  // Text is read as base64 when it is valid base64; otherwise, as with the next value, its own
  // bytes are returned.
  SfsValue text = Str(base::Base64Encode(base::AsBytes("hi")));
  EXPECT_EQ(base::ToString(*BytesField(&text)), "hi");
  SfsValue plain = Str("not base64!");
  EXPECT_EQ(base::ToString(*BytesField(&plain)), "not base64!");
}

TEST(Decoder, WorldMarchLearnsAllianceFromOwnMarchAndFiltersOthers) {
  std::ostringstream out;
  Decoder d(&out, "7001", "");
  // The sender is not the observer 7001, so this march must not set the alliance filter, and it is
  // not kept for later.
  SfsObject foreign_only = Obj({{"list", List({MarchObj("m0", "8000", "other", 5)})}});
  ASSERT_TRUE(d.Handle("push.world.march.new", foreign_only));
  EXPECT_EQ(out.str(), "") << "no own march yet: nothing is written";

  // The own march m2 stands second, yet m1 before it is written too, because the alliance is
  // learned from the whole batch before any line goes out. ALLY, AlLy and ally match regardless of
  // case, and m3 is dropped.
  SfsObject push = Obj({{"marches", List({MarchObj("m1", "8001", "ALLY", 100), MarchObj("m2", "7001", "AlLy", 200),
                                           MarchObj("m3", "8002", "other", 300), MarchObj("m4", "8003", "ally", 400)})}});
  ASSERT_TRUE(d.Handle("push.world.march.new", push));
  auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].uuid, "m1");
  EXPECT_EQ(lines[1].uuid, "m2");
  EXPECT_EQ(lines[2].uuid, "m4");
  for (const auto& l : lines) {
    EXPECT_TRUE(l.alliance_confirmed);
    EXPECT_EQ(l.relationship, "same_alliance");
    EXPECT_EQ(l.health_percent, 50);
  }
  EXPECT_EQ(d.Identity().alliance_id, "ally") << "each written record sets the id as it has it; the last wins";

  // The same march again is a duplicate; a change of current HP is not.
  ASSERT_TRUE(d.Handle("push.world.march.new", Obj({{"m", Of(MarchObj("m1", "8001", "ally", 100))}})));
  ASSERT_TRUE(d.Handle("push.world.march.new", Obj({{"m", Of(MarchObj("m1", "8001", "ally", 100, 9))}})));
  EXPECT_EQ(d.Count(), 4);
}

TEST(Decoder, MarchFormationFromProtoAndArmyInfo) {
  std::ostringstream out;
  Decoder d(&out, "7001", "ally");
  // Has to come before the march, which carries no level of its own; the decoder fills it from
  // what it has cached by then.
  ASSERT_TRUE(d.Handle("get.user.info.multi", Obj({{"users", List({Obj({{"uid", Long(8001)}, {"hqLevel", Int(30)}})})}})));

  testsupport::WorldMarch wm;
  wm.target = 6;
  wm.alliance_id = "ally";
  wm.power = 123456;
  testsupport::Squad army;
  army.squad_slot = 2;
  army.heroes = {{101, 50, 3, 1, 12, 0, {}}};
  wm.army = testsupport::EncodeArmy(army);
  // The object says target 0 and the encoded part says 6; the encoded one must win. Alliance and
  // power exist only in the encoded part, so without it the march would not even pass the filter.
  SfsObject march = Obj({{"uuid", Str("m1")}, {"ownerUid", Long(8001)}, {"target", Int(0)},
                         {"_proto", SfsValue::FromByteArray(testsupport::EncodeWorldMarch(wm))},
                         {"loginKey", Str("secret-value-123456")}});
  // An army that cannot be decoded must not cost the whole march: the record is written without
  // heroes and keeps the raw bytes as base64.
  SfsObject bad_army = Obj({{"uuid", Str("m2")}, {"ownerUid", Long(8002)}, {"allianceId", Str("ally")},
                            {"armyInfo", SfsValue::FromByteArray({0x0B})}});
  ASSERT_TRUE(d.Handle("push.world.march.new", Obj({{"a", List({march, bad_army})}})));
  auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].march_target, 6);
  EXPECT_TRUE(lines[0].march_target_present);
  EXPECT_EQ(lines[0].power, 123456);
  EXPECT_EQ(lines[0].squad_slot, 2);
  ASSERT_EQ(lines[0].heroes.size(), 1u);
  EXPECT_EQ(lines[0].heroes[0].stars, 2);
  EXPECT_EQ(lines[0].owner_hq_level, 30) << "filled from the user-info cache";
  EXPECT_FALSE(lines[0].raw_decoded.contains("loginKey")) << "credentials never reach the record";
  EXPECT_EQ(lines[1].army_info_raw_base64, base::Base64Encode(base::Bytes{0x0B}));
  EXPECT_TRUE(lines[1].heroes.empty());
}

TEST(Decoder, RalliesAndRemovals) {
  std::ostringstream out;
  Decoder d(&out, "7001", "");
  // Four parts give two lines. The leader's alliance becomes the filter, j1 matches it, j2 belongs
  // to another alliance, and the last member has neither owner nor alliance.
  SfsObject create = Obj({{"teamUuid", Str("T1")},
                          {"leader", Of(MarchObj("l1", "8001", "ALLY", 900))},
                          {"members", List({MarchObj("j1", "8002", "ally", 100), MarchObj("j2", "9000", "enemy", 100),
                                            Obj({{"power", Long(5)}})})}});
  ASSERT_TRUE(d.Handle("push.alliance.march.create", create));
  auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].team_uuid, "T1");
  EXPECT_EQ(lines[0].alliance_id, "ally") << "the rally adopts the first part's alliance as the filter";
  EXPECT_EQ(lines[1].uuid, "j1");
  EXPECT_EQ(d.Identity().alliance_id, "ally");

  SfsObject remove = Obj({{"teamUuid", Str("T1")}});
  ASSERT_TRUE(d.Handle("push.alliance.march.remove", remove));
  // The same removal again adds no line, so the total is three and not four.
  ASSERT_TRUE(d.Handle("push.alliance.march.remove", remove));
  lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].command, "push.alliance.march.remove");
  EXPECT_EQ(lines[2].team_uuid, "T1");
  EXPECT_EQ(lines[2].raw_decoded, nlohmann::json({{"teamUuid", "T1"}}));
}

TEST(Decoder, FailedWriteIsReturned) {
  std::ostringstream out;
  // Set before the decoder writes anything, so the very first line fails. The count must stay at 0
  // because only lines that were written are counted.
  out.setstate(std::ios::badbit);
  Decoder d(&out, "", "ally");
  auto s = d.Handle("push.world.march.new", Obj({{"m", Of(MarchObj("m1", "1", "ally", 1))}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(d.Count(), 0);
}

TEST(Discovery, NamesSamplesAndSummary) {
  std::string long_name(100, 'a');
  // Puts a slash at 0, 10, 20 and so on up to 90. Each becomes an underscore, so the name starts
  // with one underscore, nine letters and another underscore, and the 100 characters are cut to
  // 80.
  for (size_t i = 0; i < long_name.size(); i += 10) long_name[i] = '/';
  const std::string name = SanitizeDiscoveryName(long_name);
  EXPECT_EQ(name.size(), 80u);
  EXPECT_EQ(name.substr(0, 11), "_aaaaaaaaa_");
  // The space, the accented letter and the exclamation mark give three underscores: the letter
  // counts once although it takes two bytes. Dots stay and capitals become small.
  EXPECT_EQ(SanitizeDiscoveryName("Push.Mail \xc3\xa9!"), "push.mail___");
  EXPECT_EQ(SanitizeDiscoveryName(""), "unknown");

  // Type 109 occurs twice but yields a single name.
  SfsObject mails = Obj({{"msg", List({Obj({{"type", Int(109)}}), Obj({{"type", Int(129)}}), Obj({{"type", Int(109)}})})},
                         {"users", List({})}});
  EXPECT_EQ(DiscoverySampleNames("push.chat.get.system.mails", mails),
            (std::vector<std::string>{"push.chat.get.system.mails", "push.chat.get.system.mails.n0",
                                      "push.chat.get.system.mails.t109", "push.chat.get.system.mails.t129"}));

  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("ostvald-discovery-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::ostringstream out;
  {
    // The block ends the decoder before the files are read. The later commands may arrive within a
    // second of the first summary, in which case only the destructor's write includes them.
    Decoder d(&out, "", "");
    d.SetDiscoveryDir("  " + dir.string() + "  ");
    ASSERT_TRUE(d.Handle("", Obj({{"x", Int(1)}})));
    EXPECT_FALSE(std::filesystem::exists(dir)) << "an empty command is not noted";
    ASSERT_TRUE(d.Handle("rank.get", Obj({{"type", Int(1)}, {"token", Str("abcdefghijklmnop")}})));
    EXPECT_TRUE(std::filesystem::exists(dir / "commands.json")) << "the first command writes the summary at once";
    // The same command with another type raises the count to 2 but must not replace the stored
    // sample, which still shows type 1 below.
    ASSERT_TRUE(d.Handle("rank.get", Obj({{"type", Int(2)}})));
    ASSERT_TRUE(d.Handle("al.rank", Obj({})));
  }  // the decoder's end writes the summary's last state
  auto summary = base::ReadFile(dir / "commands.json");
  ASSERT_TRUE(summary);
  auto j = nlohmann::json::parse(*summary);
  ASSERT_EQ(j["commands"].size(), 2u);
  EXPECT_EQ(j["commands"][0]["command"], "rank.get");
  EXPECT_EQ(j["commands"][0]["count"], 2);
  // The token's key is listed here, though its value is kept out of the sample file.
  EXPECT_EQ(j["commands"][0]["keys"], nlohmann::json({"token", "type"}));
  EXPECT_EQ(j["commands"][0]["sampleSaved"], true);
  EXPECT_FALSE(j["commands"][1].contains("sampleSaved")) << "no sample for empty parameters";
  auto sample = base::ReadFile(dir / "sample-rank.get.json");
  ASSERT_TRUE(sample);
  EXPECT_EQ(*sample, "{\n  \"type\": 1\n}") << "the first sample stays; the token is dropped";
#ifndef _WIN32  // Windows files have no permission bits; the user's profile guards them
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sample-rank.get.json").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: the sample is for its owner
  // alone to read and write, and the directory for its owner alone to enter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostvald::observe
