// The formations upload against the stand-in service over real HTTPS.
#include "syncclient/uploads.h"

#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/time.h"
#include "support/fake_clock.h"
#include "support/standin_fixture.h"

namespace ostvald::syncclient {
namespace {

using base::Context;
using base::Json;
using observe::Observation;

constexpr std::string_view kFormations = "/api/companion/v1/formations";

// Builds a record that passes the upload filter as it stands. The owner uid is 1000 + i, so a uid
// found in a request tells which input it came from: 1249 is input 249.
Observation Peak(int i) {
  Observation o;
  o.timestamp = base::Time::FromUnix(1780000000 + i);
  o.owner_uid = std::to_string(1000 + i);
  o.owner_name = "Player " + std::to_string(i);
  o.alliance_abbr = "OSV";
  o.squad_slot = 1 + i % 4;
  o.power = 2000000 + i;
  return o;
}

std::vector<Observation> Peaks(int n) {
  std::vector<Observation> out;
  for (int i = 0; i < n; ++i) out.push_back(Peak(i));
  return out;
}

Json Body(const standin::ReceivedRequest& r) { return Json::parse(r.body); }

TEST_F(StandinTest, FormationsGoOutInBatchesOfAHundred) {
  options_.journal_path = (dir_ / "uploads.jsonl").string();
  StartService();
  const TokenResult session = SignIn();
  auto result = Upload(*client_, Context::Background(), session.access_token, Peaks(250));
  ASSERT_TRUE(result) << result.error().text();

  const auto sent = service_->Received(kFormations);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<size_t> sizes;
  std::set<std::string> ids;
  for (const auto& r : sent) {
    // Every batch is a request of its own and has to carry the token again.
    EXPECT_EQ(r.authorization, "Bearer " + session.access_token);
    const Json body = Body(r);
    sizes.push_back(body["records"].size());
    ids.insert(body["batchId"].get<std::string>());
    EXPECT_EQ(body["batchId"].get<std::string>().size(), 64u);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  // The set drops repeats, so three entries mean three different batch ids.
  EXPECT_EQ(ids.size(), 3u);
  // Input order is kept across batches.
  EXPECT_EQ(Body(sent[1])["records"][0]["ownerUid"], "1100");
  // The third batch starts at input 200, so its last record, index 49, is input 249.
  EXPECT_EQ(Body(sent[2])["records"][49]["ownerUid"], "1249");

  // The count is the sum 100 + 100 + 50, whereas the batch id is that of the third request alone.
  EXPECT_EQ(result->uploaded, 250);
  EXPECT_EQ(result->batch_id, Body(sent[2])["batchId"]);
  EXPECT_FALSE(result->synced_at.empty());

  // The stand-in's journal holds one line per upload received.
  auto journal = base::ReadFile(dir_ / "uploads.jsonl");
  ASSERT_TRUE(journal) << journal.error().text();
  std::istringstream lines(*journal);
  std::string line;
  std::vector<Json> entries;
  while (std::getline(lines, line)) entries.push_back(Json::parse(line));
  ASSERT_EQ(entries.size(), 3u);
  // The short batch is the third entry, so the journal keeps the order of arrival.
  EXPECT_EQ(entries[2]["path"], kFormations);
  EXPECT_EQ(entries[2]["body"]["records"].size(), 50u);
}

TEST_F(StandinTest, AFailedBatchStopsTheUpload) {
  StartService();
  const TokenResult session = SignIn();
  // The second batch fails after the first reported 100: the third is not sent.
  service_->Inject(std::string(kFormations), 503, R"({"error":"database busy"})", 2);
  auto partial = Upload(*client_, Context::Background(), session.access_token, Peaks(250));
  ASSERT_FALSE(partial);
  // The first batch already added 100 to the total, which is why the cause is wrapped and the
  // count named.
  EXPECT_EQ(partial.error().text(), "synced 100 formations then failed: QUORVAN: database busy");
  // The added text must not hide the ApiError beneath it: the HTTP status is still read from the
  // wrapped error.
  ASSERT_TRUE(AsApiError(partial.error()));
  EXPECT_EQ(AsApiError(partial.error())->status, 503);
  // The failed request counts as received, so two means that the third batch never left.
  EXPECT_EQ(service_->Received(kFormations).size(), 2u);

  // A failing first batch returns the error unchanged.
  service_->Inject(std::string(kFormations), 401, R"({"error":"expired"})");
  auto refused = Upload(*client_, Context::Background(), session.access_token, Peaks(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "QUORVAN: expired");
  // The list grows over the whole test: two requests of the first upload and the one refused here.
  EXPECT_EQ(service_->Received(kFormations).size(), 3u);
}

TEST_F(StandinTest, OnlyFormationsWithOwnerTagAndTimeAreSent) {
  StartService();
  const TokenResult session = SignIn();
  // Each of the first three lacks exactly one of the required fields, so dropping any single
  // condition of the filter would let one of them through.
  Observation no_tag = Peak(1), no_time = Peak(2), no_owner = Peak(3), kept = Peak(4);
  no_tag.alliance_abbr.clear();
  no_time.timestamp = base::Time();
  no_owner.owner_uid.clear();

  auto none = Upload(*client_, Context::Background(), session.access_token, {no_tag, no_time, no_owner});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no sanitized formations are available to sync");
  EXPECT_TRUE(service_->Received(kFormations).empty());

  auto one = Upload(*client_, Context::Background(), session.access_token, {no_tag, kept, no_time, no_owner});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->uploaded, 1);
  const auto sent = service_->Received(kFormations);
  ASSERT_EQ(sent.size(), 1u);
  // The kept record is second in the input but first in the body, since the records filtered out
  // leave no gaps.
  EXPECT_EQ(Body(sent[0])["records"][0]["ownerUid"], "1004");
}

// Fixes the exact text of one record: the order of its keys, which of them vanish when unset, and
// the id hashed from it.
TEST(FormationRecord, KeysInOrderWithOmissionsAndUploadId) {
  Observation o;
  o.timestamp = base::Time::FromUnix(1780371000, 500000000);  // 2026-06-02T03:30:00.5Z
  o.owner_uid = "1001";
  o.owner_name = "A<b>";
  o.alliance_abbr = "OSV";
  o.squad_slot = 2;
  o.uuid = "m-1";
  o.team_uuid = "t-9";
  o.power = 3500000;
  o.march_target = 7;
  o.player_server = 0;
  o.owner_icon = "icon-not-sent";
  // The text hashed is "1001|2|m-1|t-9|2026-06-02T03:30:00.5Z".
  EXPECT_EQ(FormationUploadId(o), "27239988b6f6c725ed29b898ed45341d412cda2bf912cffc9b5d72f5292234a3");
  const Json record = Json::parse(FormationUploadRecordJson(o));
  const std::string text = FormationUploadRecordJson(o);
  EXPECT_THAT(text, ::testing::StartsWith(
                        R"({"observationId":"27239988b6f6c725ed29b898ed45341d412cda2bf912cffc9b5d72f5292234a3",)"
                        R"("observedAt":"2026-06-02T03:30:00.5Z","ownerUid":"1001","ownerName":"A\u003cb\u003e",)"
                        R"("playerServer":0,"allianceId":"","allianceAbbr":"OSV","squadSlot":2,"power":3500000,)"
                        R"("marchTarget":7,)"));
  // Without heroes the key is still written, with null and not an empty list.
  EXPECT_THAT(text, ::testing::EndsWith(R"("heroes":null})"));
  EXPECT_FALSE(record.contains("ownerHqLevel"));
  EXPECT_FALSE(record.contains("droneType"));
  EXPECT_FALSE(record.contains("marchStatus"));
  // The icon was set above, so its absence shows that the record takes chosen fields and not
  // whatever the observation holds.
  EXPECT_FALSE(record.contains("ownerIcon"));
  EXPECT_FALSE(record["formationSource"].get<std::string>().empty());  // classified on the way out

  // The values are positional: 101 comes out as heroId, 30 as level and so on, and the inner pair
  // as skillId and level.
  o.heroes = {{101, 30, 4, 1, 12, 2, 1, {{5001, 3}}}};
  EXPECT_THAT(FormationUploadRecordJson(o),
              ::testing::HasSubstr(R"("heroes":[{"heroId":101,"level":30,"tier":4,"position":1,"rankLevel":12,)"
                                   R"("stars":2,"starProgress":1,"skills":[{"skillId":5001,"level":3}]}]})"));
}

TEST_F(StandinTest, BatchIdsHashTheTimeAndTheFirstIndex) {
  StartService();
  const TokenResult session = SignIn();
  // The clock is declared before the scope that is given its address, so it outlives that scope.
  // With the time set here, the texts hashed are "2026-06-02T10:00:00Z|0" and
  // "2026-06-02T10:00:00Z|100".
  testsupport::FakeClock clock(base::Time::FromUnix(1780394400));  // 2026-06-02T10:00:00Z
  base::ScopedClock scoped(&clock);
  // 101 is the smallest number of records that needs a second batch.
  ASSERT_TRUE(Upload(*client_, Context::Background(), session.access_token, Peaks(101)));
  const auto sent = service_->Received(kFormations);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Body(sent[0])["batchId"], "aa18ef09e8647677b59fd3d0b88b66f95fe44c97e6973b8ce249e8d62345bd87");
  EXPECT_EQ(Body(sent[1])["batchId"], "f65f2721a12084065d8c06c46749dbc4234367c681e19fb04627c4d4864eef13");
}

}  // namespace
}  // namespace ostvald::syncclient
