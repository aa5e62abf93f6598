// The status a freshly started companion sends over real HTTP on 127.0.0.1, from a real store:
// what the first poll carries when the page's own read of the store runs at the same moment.
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_read.h"
#include "companion/companion_app.h"
#include "companion/views/guide.h"
#include "companion/instance/data_root.h"
#include "storage/bookkeeping.h"
#include "support/raw_http.h"
#include "support/storage_test_util.h"
#include "support/temp_dir.h"

namespace ostvald::companion::fresh_status_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

syncclient::AuthorizedUser Officer() {
  syncclient::AuthorizedUser u;
  u.id = "officer";
  u.rank = "R5";
  u.alliance_id = "al1";
  u.observer.uid = "1001";
  return u;
}

class FreshCompanionStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteGuide(dir_.path(), {true, true, true}));
    const auto account = AccountDataDirectory(dir_.path(), Officer());
    ASSERT_TRUE(account);
    db_ = *account / "observer.db";
    storage::Store store = testsupport::OpenOrDie(db_);
    for (int i = 0; i < 3; ++i)
      testsupport::Saw(store, std::to_string(1001 + i), 1, 5000000 + i, testsupport::kDayStart + 3600 * i);
    observe::DonationWeekMap weeks;
    weeks["2026-12-14"] = {"2026-12-14", {{3, observe::DonationDaySnapshot{3, {{"1001", "Ann", 10, 70}}, {}}}}};
    ASSERT_TRUE(storage::SaveDonationWeeks(store, testsupport::kCtx, weeks));
    ASSERT_TRUE(store.Close());
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  void StartApp() {
    CompanionConfig config;
    config.data_dir = dir_.path();
    config.token = kToken;
    config.api_origin = "https://127.0.0.1:9";
    config.open_url = [](const std::string&) { return base::Status(); };
    config.npcap_available = [] { return true; };
    config.game_running = [] { return base::Result<bool>(false); };
    config.companion_instances = [] { return 1; };
    app_ = std::make_unique<CompanionApp>(std::move(config));
    // A session held from the start, as a restored one is: no sign-in happens in this process.
    app_->account().AdoptSession(Officer(), "access", base::Now().Add(std::chrono::hours(1)), "", base::Time{});
    ASSERT_TRUE(app_->Listen());
    port_ = std::stoi(app_->url().substr(std::string("http://127.0.0.1:").size()));
    serving_ = std::jthread([this] { (void)app_->Serve(); });
  }

  base::Json Status(std::string_view query = "") {
    auto a = testsupport::RoundTrip(
        port_, testsupport::Request("GET", "/api/status" + std::string(query), port_, {"X-QUORVAN-Token: " + kToken}),
        seconds(10));
    EXPECT_TRUE(a && a->status == 200);
    auto doc = a ? base::ParseJson(a->body) : base::Result<base::Json>(base::Fail("no answer"));
    EXPECT_TRUE(doc);
    return doc ? *doc : base::Json{};
  }

  testsupport::TempDir dir_;
  std::filesystem::path db_;
  std::unique_ptr<CompanionApp> app_;
  std::jthread serving_;
  int port_ = 0;
};

// The page asks for its first page of squads together with its first polls (a light one, then
// a full one): that read holds the store for a moment, and the polls must still carry the
// store's figures (not an empty store's zeros until a background refresh ends), and no prompt
// to sign in.
TEST_F(FreshCompanionStatusTest, FirstPollsWaitOutAPageReadAndCarryTheStoresFigures) {
  StartApp();
  std::latch holding(1);
  std::jthread page_read([&] {
    ASSERT_TRUE(storage::WithStore(db_, [&](storage::Store&) {
      holding.count_down();
      std::this_thread::sleep_for(milliseconds(400));
      return base::Status();
    }));
  });
  holding.wait();
  for (std::string_view query : {"?light=1", ""}) {
    SCOPED_TRACE(query);
    const base::Json doc = Status(query);
    EXPECT_TRUE(doc["auth"]["loggedIn"].get<bool>());
    EXPECT_EQ(doc["snapshot"]["observationCount"].get<int64_t>(), 3);
    EXPECT_EQ(doc["snapshot"]["uniquePlayers"].get<int64_t>(), 3);
    EXPECT_EQ(doc["bookkeeping"]["donationWeeks"].get<int64_t>(), 1);
    EXPECT_EQ(doc["bookkeeping"]["donationDays"].get<int64_t>(), 1);
    EXPECT_GE(doc["formationsVersion"].get<int64_t>(), 0);
    EXPECT_THAT(doc["message"].get<std::string>(), Not(HasSubstr("Sign in")));
  }
}

}  // namespace
}  // namespace ostvald::companion::fresh_status_test
