// The boards a decoder collected reach the store through both the replay's and the live
// pass's board saves, whenever the store itself would keep them.
#include "capture/board_saves.h"

#include <gtest/gtest.h>

#include <functional>

#include "observe/decoder.h"
#include "sfs/object.h"
#include "storage/activities_store.h"
#include "support/boards_activities.h"
#include "support/boards_virus.h"
#include "support/storage_test_util.h"
#include "support/temp_dir.h"

namespace ostvald::capture {
namespace {

using namespace testsupport;

// 05:30 UTC in Unix seconds; the slots in the cases end 3600 seconds later.
const int64_t kSlotStart = base::Time::FromCivil({2026, 6, 2}, 5, 30).UnixSeconds();

// Passes the parameters through their encoded form, so the decoder gets an object made by the real
// parser. A failed ASSERT leaves only this helper; the calling test goes on, already marked as
// failed.
void Send(observe::Decoder& d, std::string_view command, const ObjectBuilder& params) {
  auto decoded = sfs::DecodeObject(params.Build());
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_TRUE(d.Handle(command, *decoded));
}

// Snapshots without a config id or participants: only slots, only matchups, only a lighthouse.
TEST(BoardSaves, PartialSnapshotsReachTheStore) {
  // Each canyon event switches off one part and fills the other, so a check cannot pass on the
  // strength of the missing part.
  CanyonEvent canyon_slots{.with_matchups = false};
  canyon_slots.slots = {{.period = 1, .start = kSlotStart, .end = kSlotStart + 3600}};
  CanyonEvent canyon_matchups{.with_slots = false};
  canyon_matchups.matchups = {{.battle_period = 2, .roles = {{.abbr = "ABC", .server = 12, .side = 1}}}};

  struct Case {
    const char* name;
    std::string command;
    ObjectBuilder reply;
    std::function<void(storage::Store&)> check;
  };
  const Case cases[] = {
      {"canyon slots only", "quarantine.act.info", CanyonActInfoReply(canyon_slots),
       [](storage::Store& s) {
         const auto c = Must(storage::LoadCanyon(s, kCtx));
         // The size is asserted before indexing, since a failure leaves the lambda and the element
         // is never touched.
         ASSERT_EQ(c.slots.size(), 1u);
         EXPECT_EQ(c.slots[0].period, 1);
       }},
      {"canyon matchups only", "quarantine.act.info", CanyonActInfoReply(canyon_matchups),
       [](storage::Store& s) {
         const auto c = Must(storage::LoadCanyon(s, kCtx));
         ASSERT_EQ(c.matchups.size(), 1u);
         EXPECT_EQ(c.matchups[0].battle_period, 2);
       }},
      {"desert slots only", "get.dragon.battle.times",
       DesertTimesReply({{.period = 2, .start = kSlotStart, .end = kSlotStart + 3600}}),
       [](storage::Store& s) {
         const auto d = Must(storage::LoadDesert(s, kCtx));
         ASSERT_EQ(d.slots.size(), 1u);
         EXPECT_EQ(d.slots[0].period, 2);
       }},
      {"lighthouse only", "push.light.house.simple.info", LighthousePush("7001", 6),
       [](storage::Store& s) {
         const auto v = storage::LoadVirus(s, kCtx);
         // The same uid that the decoder below is built with.
         EXPECT_EQ(v.uid, "7001");
         EXPECT_EQ(v.brightness_level, 6);
       }},
  };
  // Gives both ways of saving one signature, so that each case runs through each of them.
  const std::pair<const char*, std::function<base::Status(storage::Store&, const observe::Decoder&)>> saves[] = {
      {"replay", [](storage::Store& s, const observe::Decoder& d) { return SaveBoards(s, d); }},
      {"live", [](storage::Store& s, const observe::Decoder& d) {
         // The canyon and desert boards are saved only on the bookkeeping cadence, so the flag
         // must be true. SaveLiveBoards reports no errors; a failed save shows up only when the
         // case's check loads the board.
         SaveLiveBoards(s, d, /*bookkeeping=*/true);
         return base::Ok();
       }}};

  // Declared outside the loops, so the directory outlives the stores opened in it.
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    for (const auto& [save_name, save] : saves) {
      SCOPED_TRACE(std::string(c.name) + " via " + save_name);
      // A new decoder and a new store file for each pair, store0.db to store7.db for four cases
      // and two saves. Data left by an earlier pair can therefore not satisfy a check.
      observe::Decoder d(nullptr, "7001", "ally");
      Send(d, c.command, c.reply);
      storage::Store store = OpenOrDie(dir / ("store" + std::to_string(n++) + ".db"));
      ASSERT_TRUE(save(store, d));
      c.check(store);
    }
  }
}

}  // namespace
}  // namespace ostvald::capture
