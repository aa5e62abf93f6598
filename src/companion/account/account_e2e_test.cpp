// The account side of the companion over real HTTP: device sign-in against the stand-in
// service, renewal, sign-out, enrolment, a sync of a replayed session, the march logs and
// the CSV export. Runs against a private Secret Service (the refresh token lives there).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_read.h"
#include "capture/replay.h"
#include "companion/account/renewal_backoff.h"
#include "companion/account/account_message.h"
#include "companion/companion_app.h"
#include "companion/instance/data_root.h"
#include "platform/credential_store.h"
#include "standin/standin_service.h"
#include "storage/bookkeeping.h"
#include "storage/store.h"
#include "support/raw_http.h"
#include "support/storage_fixtures.h"
#include "support/sync_tls.h"
#include "syncclient/credentials.h"

namespace ostvald::companion {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::HttpAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The companion is configured with this value and Post sends it in the X-QUORVAN-Token header. The
// two must be the same string: a request without the header is answered 403, as the anonymous
// requests further down show.
const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

// What a test reads after an action: the account state and the page's notices.
struct Shown : AccountState, Notices {};

class AccountTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running but TearDown still runs, which is why StopApp
  // and TearDown both cope with an app or service that was never created.
  void SetUp() override {
    if (std::getenv("OSTVALD_PRIVATE_SECRET_SERVICE") == nullptr)
      GTEST_SKIP() << "needs a private Secret Service (run through with_secret_service.sh)";
    options_.poll_interval = 2;
    // With a value of 1 the first poll is answered as pending and the second as approved; the
    // first test sets 2 and counts three polls.
    options_.approve_after_polls = 1;
  }
  // The companion goes first, so that none of its threads is still talking to the service or to
  // the saved token when those are taken away.
  void TearDown() override {
    StopApp();
    // Null when the test was skipped or brought its own service, as the silent-service test does.
    if (standin_) {
      // The keyring lives for the whole program: a later test may get this port again.
      (void)syncclient::DeleteRefreshToken(standin_->Origin());
      standin_->Stop();
    }
  }

  // With TLS on, the certificate is self-signed, so the client verifies it only because the same
  // file is given to it as its CA bundle. StartApp copies client_options_ into the configuration,
  // hence this must run before StartApp. A failed ASSERT here returns from this helper alone; the
  // calling test carries on.
  void StartStandin(bool tls = false) {
    if (tls) {
      auto cert = testsupport::WriteSelfSignedCert(dir_ / "tls");
      ASSERT_TRUE(cert) << cert.error().text();
      options_.cert_file = cert->cert_file.string();
      options_.key_file = cert->key_file.string();
      client_options_.ca_bundle = cert->cert_file.string();
    }
    standin_ = std::make_unique<standin::Service>(options_);
    ASSERT_TRUE(standin_->Start());
  }

  void StartApp() {
    if (!standin_) StartStandin();
    CompanionConfig config;
    config.data_dir = dir_ / "data";
    config.token = kToken;
    config.api_origin = standin_->Origin();
    config.client_options = client_options_;
    // Runs while the companion handles a request, on a thread other than the test's, so the list
    // of addresses is guarded by opened_mu_. Nothing is really opened; the address is only
    // recorded.
    config.open_url = [this](const std::string& url) {
      std::lock_guard lock(opened_mu_);
      opened_.push_back(url);
      return base::Status();
    };
    config.npcap_available = [] { return true; };
    app_ = std::make_unique<CompanionApp>(std::move(config));
    ASSERT_TRUE(app_->Listen());
    // The companion picks its port, so it is read back from the address. stoi stops at the first
    // character that is not a digit, so a path after the port does no harm.
    port_ = std::stoi(app_->url().substr(std::string("http://127.0.0.1:").size()));
    serving_ = std::jthread([this] { (void)app_->Serve(); });
  }

  // The order matters: Shutdown lets Serve return, the join waits until it has, and only then is
  // the object destroyed that Serve was running on. The early return makes a second call harmless,
  // so TearDown may follow a test that stopped the app itself. The thread is not joinable when
  // StartApp gave up before starting it.
  void StopApp() {
    if (!app_) return;
    app_->Shutdown();
    if (serving_.joinable()) serving_.join();
    app_.reset();
  }

  HttpAnswer Post(const std::string& path, std::string_view body = {}) {
    auto answer = testsupport::RoundTrip(
        port_, testsupport::Request("POST", path, port_, {"X-QUORVAN-Token: " + kToken}, body), seconds(60));
    // A transport failure is recorded without ending the test, and the caller gets an empty
    // answer, so the checks on it fail with their own text instead of reading a missing value.
    EXPECT_TRUE(answer) << path << ": " << answer.error().text();
    return answer ? *answer : HttpAnswer{};
  }

  // The account as it stands and the notices the page shows, read together.
  Shown StateCopy() const {
    // Each cast selects one base of Shown, so each assignment fills that half and leaves the other
    // alone.
    Shown s;
    static_cast<AccountState&>(s) = app_->account().Copy();
    static_cast<Notices&>(s) = app_->notices().Copy();
    return s;
  }

  // Waits until the state satisfies `done`; false after the timeout.
  bool WaitForState(const std::function<bool(const Shown&)>& done, seconds timeout = seconds(20)) {
    // The limit is measured on the steady clock, not base::Now, so a test that installs its own
    // clock neither stretches nor cuts the wait. With the default 20 s and 50 ms pauses `done` can
    // be called some 400 times, so it must have no side effects.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done(StateCopy())) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  // A completed device sign-in taken over directly, for tests about what comes after it.
  syncclient::TokenResult SignInDirectly() {
    // A client of the test's own does the device login, so the companion's polling thread and the
    // sign-in page play no part and the session is in place when this returns.
    const auto client = syncclient::Client::New(standin_->Origin(), client_options_);
    const auto ctx = base::Context::Background();
    auto login = client.StartDeviceLogin(ctx);
    EXPECT_TRUE(login);
    // The polls follow each other without a pause. The fixture's default approves on the second,
    // so ten leave room for a test that asks for more pending answers.
    for (int i = 0; i < 10; ++i) {
      auto token = client.PollDeviceToken(ctx, login->device_code);
      if (token && token->status == "authorized") {
        // The token is put in the credential store under the service's origin, where
        // RestoreSavedSession of a restarted companion looks for it.
        EXPECT_TRUE(syncclient::SaveRefreshToken(standin_->Origin(), token->refresh_token));
        app_->account().ApplySession(*token);
        return *token;
      }
    }
    ADD_FAILURE() << "device login never approved";
    return {};
  }

  // The request, answered while another unit of work (as a capture would) holds the store.
  HttpAnswer PostWhileTheStoreIsHeld(const std::string& path, std::string_view body) {
    // Two signals order the threads: `holding` tells that the holder is inside the store,
    // `release` lets it leave. The request is sent between them. Both promises are declared before
    // the thread, so the thread is joined before they are destroyed.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    std::jthread holder([&] {
      (void)storage::WithStore(AccountDir() / "observer.db", [&](storage::Store&) -> base::Status {
        holding.set_value();
        released.wait();
        return base::Ok();
      });
    });
    holding.get_future().wait();
    // Release comes only after the answer, so a route that waited for the store could not answer
    // at all and Post would run into its 60 s limit. A good answer therefore proves that the route
    // did not wait.
    HttpAnswer answer = Post(path, body);
    release.set_value();
    return answer;
  }

  // The folder depends on the user now in the session, so this is called after a sign-in. On
  // failure the fallback still lies in the test's temporary directory, so nothing outside it is
  // touched.
  fs::path AccountDir() {
    auto dir = AccountDataDirectory(dir_ / "data", StateCopy().remote_user);
    EXPECT_TRUE(dir) << dir.error().text();
    return dir.value_or(dir_ / "none");
  }

  // A simulated session of the stand-in's officer, replayed into the account directory.
  void ReplaySession(const std::string& screens = "all") {
    // The simulated officer has the UID, name, server and tag that the tests enrol (7001, Officer,
    // 1234, OSV), so the replayed data belongs to the enrolled account. The simulator also writes
    // expect.json, which the power-history test compares with. Tests that need only marches pass
    // "none" for the screens. Needs a signed-in session, because the output goes to AccountDir().
    const fs::path capture = dir_ / "session.pcap";
    const std::string command = std::string(OSTVALD_SIMULATE) + " -out '" + capture.string() + "' -expect '" +
                                (dir_ / "expect.json").string() +
                                "' -seed 5 -players 30 -minutes 8 -uid 7001 -name Officer -alliance al-7 -tag OSV "
                                "-server 1234 -screens " + screens + " >/dev/null";
    // The shell gives the simulator's exit status; anything but zero would leave no capture worth
    // replaying.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const fs::path out = AccountDir() / "sessions" / "latest.jsonl";
    auto replayed = capture::ReplayCapture({capture.string(), out.string(), "7001", "", "", ""});
    ASSERT_TRUE(replayed) << replayed.error().text();
  }

  // Members are destroyed in reverse order: the serving thread is joined, then the companion, the
  // service and last the directory they use. Keep new members that others depend on above them.
  testsupport::TempDir dir_;
  standin::Options options_;
  syncclient::ClientOptions client_options_;
  std::unique_ptr<standin::Service> standin_;
  std::unique_ptr<CompanionApp> app_;
  std::jthread serving_;
  int port_ = 0;
  // Guards opened_. Never hold it across a Post that may open an address, since open_url takes it
  // on another thread before the request is answered.
  std::mutex opened_mu_;
  std::vector<std::string> opened_;
};

// SignedIn needs the time as a second argument; this wraps it into a predicate for WaitForState
// and reads the clock afresh on each call. A Shown binds to the parameter through its AccountState
// base.
bool SignedInNow(const AccountState& s) { return SignedIn(s, base::Now()); }

TEST_F(AccountTest, SignInApprovedAfterPollsThenRenewalRotatesAndSignOutRevokes) {
  options_.approve_after_polls = 2;
  StartApp();
  HttpAnswer started = Post("/api/login/start");
  ASSERT_EQ(started.status, 200) << started.body;
  const base::Json body = base::ParseJson(started.body).value();
  EXPECT_TRUE(body["started"].get<bool>());
  const std::string code = body["userCode"].get<std::string>();
  EXPECT_FALSE(code.empty());
  EXPECT_THAT(body["verificationUrl"].get<std::string>(), StartsWith(standin_->Origin()));
  {
    std::lock_guard lock(opened_mu_);
    // Compared as a whole list, so it also proves that the page was opened once and not again.
    EXPECT_EQ(opened_, std::vector<std::string>{body["verificationUrl"].get<std::string>()});
  }
  // This message is still standing because approval takes a third poll, and polls are spaced by
  // the interval the service gives.
  EXPECT_EQ(StateCopy().message, "Complete R4/R5 authorization in your browser. Code: " + code);

  ASSERT_TRUE(WaitForState(SignedInNow));
  Shown s = StateCopy();
  EXPECT_EQ(s.message, "Signed in as verified R4. Capture and export are unlocked.");
  EXPECT_EQ(standin_->Received("/api/companion/device/token").size(), 3u) << "two pending answers, then approval";
  EXPECT_EQ(syncclient::LoadRefreshToken(standin_->Origin()).value_or(""), s.refresh_token);

  // The access token has 20 s left: the next protected request renews it first.
  app_->account().AdoptSession(s.remote_user, s.remote_token, base::Now().Add(seconds(20)), s.refresh_token, s.session_until);
  // An adopted session has no known lifetime, so the half-life rule for short tokens does not
  // apply and the 30 s rule does: 20 s left is too little, and the protected request must renew.
  const std::string first_refresh = s.refresh_token;
  ASSERT_EQ(Post("/api/sync/auto", R"({"enabled":true})").status, 200);
  s = StateCopy();
  EXPECT_TRUE(s.auto_sync);
  EXPECT_NE(s.refresh_token, first_refresh);
  EXPECT_EQ(syncclient::LoadRefreshToken(standin_->Origin()).value_or(""), s.refresh_token) << "the rotated token replaces the saved one";
  // The renewed token is fresh again, so one protected request costs one renewal.
  EXPECT_EQ(standin_->Received("/api/companion/token/refresh").size(), 1u);

  HttpAnswer out = Post("/api/logout");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(base::ParseJson(out.body).value(), base::Json::parse(R"({"loggedOut":true})"));
  const auto revoked = standin_->Received("/api/companion/token/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  // `s` was copied before the sign-out, after the rotation, so this checks that the current
  // refresh token is the one revoked and not the one from the sign-in.
  EXPECT_EQ(base::JsonString(base::ParseJson(revoked[0].body).value(), "refreshToken"), s.refresh_token);
  EXPECT_EQ(revoked[0].status, 200);
  s = StateCopy();
  EXPECT_TRUE(s.remote_token.empty() && s.refresh_token.empty() && !s.auto_sync);
  EXPECT_EQ(s.message, "Signed out. R4/R5 login is required to use the companion.");
  // The fallback "?" tells a failed read apart from an entry that is gone: a missing entry loads
  // as an empty string, while an error would give "?" and fail the check.
  EXPECT_EQ(syncclient::LoadRefreshToken(standin_->Origin()).value_or("?"), "");
  EXPECT_EQ(Post("/api/sync").status, 401);

  // Signing in again leaves Auto Sync off.
  SignInDirectly();
  EXPECT_FALSE(StateCopy().auto_sync);
}

// "Now" for the whole process that the test moves on; safe to read from any thread.
class SteppingClock : public base::Clock {
 public:
  // Time stands still at `t` until Advance is called, so waits measured with base::Now pass only
  // when the test says so.
  explicit SteppingClock(base::Time t) : now_(t) {}
  base::Time Now() const override {
    // The companion's threads ask for the time while the test thread advances it.
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

TEST_F(AccountTest, RenewalWhileTheServiceIsDownBacksOffHoweverFastThePagePolls) {
  StartApp();
  // The sign-in runs on the real clock; the stepping clock starts afterwards from the same moment,
  // so the token's times stay consistent.
  const syncclient::TokenResult token = SignInDirectly();
  // Declared before the ScopedClock that points to it, so the installed clock is taken out before
  // this object is destroyed.
  SteppingClock clock(base::Now());
  base::ScopedClock scoped(&clock);
  // The access token needs renewing and the service answers every renewal with 503.
  app_->account().AdoptSession(StateCopy().remote_user, token.access_token, clock.Now().Add(seconds(10)),
                     token.refresh_token, {});
  // One injection answers one request. The loop below makes 120 rounds with two renewal checks
  // each, at most 240 requests even without any backoff, so 500 cannot run out and let a renewal
  // succeed by accident.
  for (int i = 0; i < 500; ++i)
    standin_->Inject("/api/companion/token/refresh", 503, R"({"error":"maintenance"})");

  // A fast poller for one minute: two status polls a second, each followed by a protected
  // request's renewal check.
  auto status = [&] {
    // A status request is a renewal check too, since it may start the background renewal. It is a
    // GET and therefore does not go through Post.
    auto answer = testsupport::RoundTrip(
        port_, testsupport::Request("GET", "/api/status?light=1", port_, {"X-QUORVAN-Token: " + kToken}),
        seconds(60));
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? base::ParseJson(answer->body).value_or(base::Json()) : base::Json();
  };
  // 120 rounds of half a second make the minute; the last round runs at 59.5 s.
  for (int i = 0; i < 120; ++i) {
    status();
    (void)app_->account().EnsureOfficer(base::Context::Background());
    clock.Advance(milliseconds(500));
  }
  // Attempts at 0, 5, 15 and 35 s: each failure doubles the wait.
  const size_t refreshes = standin_->Received("/api/companion/token/refresh").size();
  std::cout << "renewals in one minute of polling while the service is down: " << refreshes << std::endl;
  // The waits are 5, 10 and 20 s, which gives the four times above. The next wait is 40 s, so a
  // fifth attempt would fall at 75 s, after the loop has ended. The exact count also shows that
  // the status poll and the protected request share one backoff.
  EXPECT_EQ(refreshes, 4u);

  // The page is told about the outage, not that everything is unlocked.
  const base::Json doc = status();
  const std::string outage = base::JsonString(doc["auth"], "serviceOutage");
  EXPECT_THAT(outage, ::testing::MatchesRegex("QUORVAN unreachable since [0-9:]+, retrying at [0-9:]+"));
  EXPECT_EQ(base::JsonString(doc, "message"), outage);
  // Still inside the wait, so the refusal comes from the remembered outage and not from another
  // request to the service.
  auto refused = app_->account().EnsureOfficer(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("QUORVAN unreachable since"));

  // Back up: the next due renewal succeeds and the outage is over.
  standin_->ClearInjections();
  // Moving on by the cap passes whatever wait is pending, however many failures came before. The
  // injections left over had to be cleared first, or the due renewal would have drawn another 503.
  clock.Advance(RenewalBackoff::kLongestWait);
  // This poll may already start the renewal in the background. Renewals are single-flight, so the
  // EnsureOfficer below succeeds whether it finds the work done, waits for it or does it itself.
  status();
  ASSERT_TRUE(app_->account().EnsureOfficer(base::Context::Background()));
  const base::Json after = status();
  EXPECT_EQ(base::JsonString(after["auth"], "serviceOutage"), "");
  EXPECT_EQ(base::JsonString(after, "message"), "Signed in as verified R4. Capture and export are unlocked.");
}

TEST_F(AccountTest, ShortLivedAccessTokenIsUsedBeforeItIsRenewed) {
  // Under a minute, so the half-life rule applies: the token counts as fresh while more than 10 s
  // are left. By the 30 s rule alone a 20 s token would never be fresh and every request would
  // renew it.
  options_.access_ttl = 20;
  StartApp();
  // The session must arrive through ApplySession, which gets the service's answer with the
  // lifetime in it. AdoptSession would leave the lifetime unknown and the 30 s rule would apply.
  SignInDirectly();
  // Half its life is left for use: a 20-second token is renewed only in its last 10 seconds.
  ASSERT_TRUE(app_->account().EnsureOfficer(base::Context::Background()));
  ASSERT_TRUE(app_->account().EnsureOfficer(base::Context::Background()));
  EXPECT_EQ(standin_->Received("/api/companion/token/refresh").size(), 0u);
}

TEST_F(AccountTest, ExpiredCodeAndPollErrorsEndTheLoginWithAOneLineMessage) {
  // Shorter than the poll interval of 2, so the code runs out before the login can be approved.
  options_.device_code_ttl = 1;
  StartApp();
  ASSERT_EQ(Post("/api/login/start").status, 200);
  // Both endings of a login tested here begin with "Login ", while the message shown during the
  // wait begins with "Complete", so the prefix tells that the poll has ended.
  ASSERT_TRUE(WaitForState([](const Shown& s) { return s.message.starts_with("Login "); }));
  EXPECT_EQ(StateCopy().message, "Login code expired. Press SIGN IN to try again.");
  EXPECT_EQ(StateCopy().last_sync, "") << "the last sync line is about syncs only";
  EXPECT_FALSE(SignedInNow(StateCopy()));
  StopApp();
  standin_->Stop();
  // Without the reset StartApp would keep the old service with its short code lifetime.
  standin_.reset();

  options_.device_code_ttl = 600;
  StartApp();
  // A line break and far more text than a message may hold, so both the folding into one line and
  // the cut are exercised.
  const std::string noisy = "poll refused\nsecond line " + std::string(600, 'x');
  standin_->Inject("/api/companion/device/token", 503, base::Json{{"error", noisy}}.dump());
  ASSERT_EQ(Post("/api/login/start").status, 200);
  ASSERT_TRUE(WaitForState([](const Shown& s) { return s.message.starts_with("Login "); }));
  const std::string message = StateCopy().message;
  EXPECT_THAT(message, StartsWith("Login check failed: QUORVAN: poll refused second line x"));
  EXPECT_EQ(message.find('\n'), std::string::npos);
  // The limit counts characters but size() counts bytes. One three-byte character, such as an
  // ellipsis, takes two bytes more than it counts for, hence the 2.
  EXPECT_LE(message.size(), kMaxMessageChars + 2);

  // The service itself refusing to start a login is the request's answer.
  standin_->Inject("/api/companion/device/start", 500, R"({"error":"maintenance"})");
  HttpAnswer refused = Post("/api/login/start");
  // Here the failure happens inside the request, so it is answered directly as 502; a failure of
  // the later polling can be seen only in the message line.
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(refused.body, HasSubstr("maintenance"));
}

TEST_F(AccountTest, ServiceAddressesThatAreNotHttpsNeverReachTheOpener) {
  StartStandin(/*tls=*/true);  // an https service: plain http from it is refused too
  StartApp();
  // Besides other schemes the list holds texts that a command-line opener would read as options
  // ("-n ...", "--help"), an address with no host and one with a space in it.
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "-n http://evil.example/",
                                "--help", "http://evil.example/device", "https://", "https://ok.example/a b"}) {
    // The address goes through base::Json(...).dump(), which adds the quotes and escapes, so any
    // text in the list still gives valid JSON.
    standin_->Inject("/api/companion/device/start", 200,
                     R"({"deviceCode":"dc-secret","userCode":"ABCD-EFGH","verificationUriComplete":)" +
                         base::Json(url).dump() + R"(,"expiresIn":600,"interval":5})");
    HttpAnswer answer = Post("/api/login/start");
    // A refused address does not end the login. The request succeeds with an empty verificationUrl
    // and the message carries the code, so the user can still finish by hand.
    ASSERT_EQ(answer.status, 200) << url;
    EXPECT_EQ(base::JsonString(base::ParseJson(answer.body).value(), "verificationUrl"), "") << url;
    EXPECT_THAT(StateCopy().message, HasSubstr("not https")) << url;
    EXPECT_THAT(StateCopy().message, HasSubstr("ABCD-EFGH")) << url;
    // The device code is what the polling authenticates with, so it stays in the companion and is
    // not handed to the page.
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("dc-secret")));
  }
  std::lock_guard lock(opened_mu_);
  // The streamed part is evaluated only when the check fails, that is when the list has an
  // element, so front() is not called on an empty vector.
  EXPECT_TRUE(opened_.empty()) << opened_.front();
}

TEST_F(AccountTest, PlainHttpAddressesAreOpenedOnlyOnThisMachine) {
  StartApp();  // a plain-http service on 127.0.0.1
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"http://evil.example/device", false},
      {"HTTP://EVIL.EXAMPLE/device", false},
      {"http://127.0.0.1.evil.example/device", false},
      {"http://localhost.evil.example/device", false},
      {"http://10.0.0.7:8080/device", false},
      {"http://[::2]/device", false},
      {"http://localhost@evil.example/device", false},
      {"http://127.0.0.1:9/device?code=ABCD", true},
      {"http://127.12.0.1/device", true},
      {"http://localhost:9/device", true},
      {"http://[::1]:9/device", true},
      {"https://quorvan.example/device", true},
  };
  for (const Case& c : cases) {
    {
      // The inner block ends before the Post below. open_url locks the same mutex on another
      // thread, so holding it across the request would leave both waiting.
      std::lock_guard lock(opened_mu_);
      opened_.clear();
    }
    // As the sign-in page.
    standin_->Inject("/api/companion/device/start", 200,
                     R"({"deviceCode":"dc-1","userCode":"ABCD-EFGH","verificationUriComplete":)" +
                         base::Json(c.url).dump() + R"(,"expiresIn":600,"interval":5})");
    HttpAnswer started = Post("/api/login/start");
    ASSERT_EQ(started.status, 200) << c.url;
    EXPECT_EQ(base::JsonString(base::ParseJson(started.body).value(), "verificationUrl"), c.opened ? c.url : "")
        << c.url;
    // As the update download.
    standin_->SetLatest({.version = "9.0.0", .download_url = c.url});
    HttpAnswer update = Post("/api/update/open");
    // Unlike the sign-in, which goes on without a page, the update has nothing left to do when its
    // address is refused, so this request fails.
    EXPECT_EQ(update.status, c.opened ? 200 : 500) << c.url << ": " << update.body;
    std::lock_guard lock(opened_mu_);
    // An accepted address is recorded twice, first by the sign-in and then by the update; a
    // refused one leaves no trace.
    const std::vector<std::string> want = c.opened ? std::vector<std::string>{c.url, c.url} : std::vector<std::string>{};
    EXPECT_EQ(opened_, want) << c.url;
  }
}

TEST_F(AccountTest, NonOfficerIsRefusedEverywhereAfterSigningIn) {
  // The sign-in itself still succeeds with this rank. It is the officer rule on each route that
  // refuses, which is why the answers below are 401 in spite of a valid session.
  options_.account.rank = "R3";
  StartApp();
  SignInDirectly();
  EXPECT_THAT(StateCopy().message, HasSubstr("R4/R5 account is required"));
  for (const char* path : {"/api/sync", "/api/season/start", "/api/export/csv"}) {
    HttpAnswer answer = Post(path);
    EXPECT_EQ(answer.status, 401) << path;
    EXPECT_EQ(answer.body, "sign in with a verified R4/R5 QUORVAN account first\n") << path;
  }
  EXPECT_EQ(Post("/api/logs", "{}").status, 401);
}

TEST_F(AccountTest, SavedSessionIsRestoredAtStartAndARevokedOneIsDropped) {
  StartApp();
  const syncclient::TokenResult first = SignInDirectly();
  StopApp();

  // The same service and port mean the same origin, and the refresh token is stored by origin, so
  // the new companion finds what the first one left.
  StartApp();
  app_->account().RestoreSavedSession();
  ASSERT_TRUE(WaitForState(SignedInNow));
  EXPECT_NE(StateCopy().refresh_token, first.refresh_token) << "restoring renews and rotates";
  // Taken after the restore has rotated the token; the one from the sign-in is no longer the
  // current one.
  const std::string current = StateCopy().refresh_token;
  StopApp();

  // Revoked at the service meanwhile: the restore fails and forgets it everywhere.
  const auto client = syncclient::Client::New(standin_->Origin());
  // The test needs an access token to call Revoke, so it renews first, outside the companion. That
  // rotates the refresh token once more, and the rotated one has to be saved below so that the
  // next start finds a token which the service has since revoked.
  auto renewed = client.Refresh(base::Context::Background(), current);
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(client.Revoke(base::Context::Background(), renewed->access_token, renewed->refresh_token));
  ASSERT_TRUE(syncclient::SaveRefreshToken(standin_->Origin(), renewed->refresh_token));
  StartApp();
  app_->account().RestoreSavedSession();
  // Only the failure message begins with "Saved ", so this waits for the background restore to end
  // in a refusal.
  ASSERT_TRUE(WaitForState([](const Shown& s) { return s.message.starts_with("Saved "); }));
  const Shown s = StateCopy();
  EXPECT_THAT(s.message, StartsWith("Saved device session could not be restored: QUORVAN: "));
  EXPECT_THAT(s.message, ::testing::Not(HasSubstr(renewed->refresh_token)));
  EXPECT_EQ(s.last_sync, "");
  EXPECT_TRUE(s.refresh_token.empty());
  EXPECT_EQ(syncclient::LoadRefreshToken(standin_->Origin()).value_or("?"), "");
}

TEST_F(AccountTest, SessionsOfTwoOriginsLiveSideBySideAndNeitherTouchesTheOther) {
  StartApp();
  const syncclient::TokenResult a = SignInDirectly();
  const std::string origin_a = standin_->Origin();
  StopApp();
  // An entry an earlier version kept under the one name: nothing tells which service it is for.
  ASSERT_TRUE(platform::WriteCredential(syncclient::kCredentialTarget, syncclient::kCredentialUserName, "ref-legacy"));

  // A companion pointed at another service finds no session of its own and sends nothing.
  std::unique_ptr<standin::Service> service_a = std::move(standin_);
  StartStandin();
  const std::string origin_b = standin_->Origin();
  // The first service is still running and keeps its port, so the second must get another. The
  // origins differ in the port alone, and that has to be enough to keep the entries apart.
  ASSERT_NE(origin_a, origin_b);
  StartApp();
  app_->account().RestoreSavedSession();
  EXPECT_TRUE(StateCopy().refresh_token.empty());
  // It signs in and out there; the other service's session and the old entry stay.
  const syncclient::TokenResult b = SignInDirectly();
  EXPECT_EQ(syncclient::LoadRefreshToken(origin_b).value_or(""), b.refresh_token);
  EXPECT_EQ(syncclient::LoadRefreshToken(origin_a).value_or(""), a.refresh_token);
  ASSERT_EQ(Post("/api/logout").status, 200);
  EXPECT_EQ(syncclient::LoadRefreshToken(origin_b).value_or("?"), "");
  EXPECT_EQ(syncclient::LoadRefreshToken(origin_a).value_or(""), a.refresh_token);
  EXPECT_EQ(platform::ReadCredential(syncclient::kCredentialTarget).value_or(""), "ref-legacy");
  // Searches everything the second service was ever sent, so a token leaked in any request, not
  // just in a renewal, would be found.
  for (const auto& r : standin_->Received()) {
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr(a.refresh_token))) << r.path;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("ref-legacy"))) << r.path;
  }
  StopApp();
  // TearDown looks after the service in standin_ only, and that is about to be the first one
  // again.
  standin_->Stop();

  // Back at the first service, its own session is restored there.
  standin_ = std::move(service_a);
  StartApp();
  app_->account().RestoreSavedSession();
  ASSERT_TRUE(WaitForState(SignedInNow));
  const auto renewals = standin_->Received("/api/companion/token/refresh");
  // The first service had only seen a sign-in until now, so the single renewal is the restore, and
  // its body shows that it used that service's own token.
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(base::JsonString(base::ParseJson(renewals[0].body).value(), "refreshToken"), a.refresh_token);
  // TearDown removes only the entry of the current origin. This one has to go by hand, because the
  // keyring outlives the test.
  ASSERT_TRUE(platform::DeleteCredential(syncclient::kCredentialTarget));
}

TEST_F(AccountTest, EnrolmentAcceptedSeedsTheStoreAndAMismatchIsRefused) {
  StartApp();
  SignInDirectly();
  const auto ctx = base::Context::Background();
  auto refused = app_->account().EnrollObserver(ctx, {"7001", "Somebody Else", "1234", "", "", "OSV"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("player name does not match"));
  // A refused enrolment must leave the session's user as it was, with no game account attached.
  EXPECT_TRUE(StateCopy().remote_user.observer.uid.empty());

  ASSERT_TRUE(app_->account().EnrollObserver(ctx, {"7001", "Officer", "1234", "", "", "OSV"}));
  const Shown s = StateCopy();
  EXPECT_EQ(s.remote_user.observer.uid, "7001");
  EXPECT_EQ(s.message, "Game UID 7001 was verified and saved to QUORVAN.");
  // The callback returns only a status, so the identity is carried out through this variable.
  observe::Identity stored;
  ASSERT_TRUE(storage::WithStore(AccountDir() / "observer.db", [&](storage::Store& store) -> base::Status {
    auto id = store.GetIdentity(ctx);
    if (!id) return std::unexpected(id.error());
    stored = *id;
    return base::Ok();
  }));
  // Not simply what was passed in: the name is left blank, and the alliance id "al-7" was empty in
  // the call, so it comes from the signed-in account.
  EXPECT_EQ(stored, (observe::Identity{"7001", "", "1234", "al-7", "", "OSV"}));
}

TEST_F(AccountTest, SyncOfAReplayedSessionUploadsEveryBoard) {
  StartApp();
  SignInDirectly();
  ASSERT_TRUE(app_->account().EnrollObserver(base::Context::Background(), {"7001", "Officer", "1234", "", "", "OSV"}));
  ReplaySession();

  // The message line while the sync runs, sampled as the page's polling would see it.
  std::set<std::string> seen;
  std::atomic<bool> syncing = true;
  std::jthread sampler([&] {
    while (syncing) {
      seen.insert(StateCopy().message);
      // Yields instead of sleeping, because a progress line may stand for a very short time.
      std::this_thread::yield();
    }
  });
  HttpAnswer synced = Post("/api/sync");
  // The flag is cleared and the thread joined before the first ASSERT. The loop looks at this flag
  // and not at the stop token, so an early return would leave the jthread's destructor waiting for
  // ever.
  syncing = false;
  sampler.join();
  ASSERT_EQ(synced.status, 200) << synced.body;
  const base::Json result = base::ParseJson(synced.body).value();
  EXPECT_GT(result["uploaded"].get<int64_t>(), 0);
  const std::string total = std::to_string(result["uploaded"].get<int64_t>());
  // With 120 formations, for example, a line such as "Uploading formations 50/120…" matches. The
  // number after the slash must equal the uploaded count of the answer, so the total shown is the
  // real one.
  EXPECT_TRUE(std::ranges::any_of(seen, [&](const std::string& m) {
    return m.starts_with("Uploading formations ") && m.ends_with("/" + total + "\u2026");
  })) << ::testing::PrintToString(seen);
  EXPECT_FALSE(result["batchId"].get<std::string>().empty());
  EXPECT_FALSE(result["syncedAt"].get<std::string>().empty());

  for (const char* board : {"formations", "desert", "canyon", "vs-days", "member-stats", "donation-weeks", "league",
                            "trains", "trucks", "alliance-power", "skyshark", "event-results", "virus-resistance"}) {
    const auto sent = standin_->Received(std::string("/api/companion/v1/") + board);
    ASSERT_FALSE(sent.empty()) << board << " was not uploaded";
    // A board may go out in several batches; the last one is checked.
    EXPECT_EQ(sent.back().status, 200) << board;
  }
  // Every formation went out under the enrolled alliance tag.
  for (const auto& batch : standin_->Received("/api/companion/v1/formations")) {
    const base::Json sent = base::ParseJson(batch.body).value();
    for (const auto& record : sent["records"]) EXPECT_EQ(base::JsonString(record, "allianceAbbr"), "OSV");
  }
  const std::string message = StateCopy().last_sync;
  EXPECT_THAT(message, StartsWith("Synced " + std::to_string(result["uploaded"].get<int64_t>()) + " trusted squad peaks, "));
  EXPECT_THAT(message, HasSubstr(" VS rows"));
  EXPECT_THAT(message, HasSubstr(" bookkeeping to QUORVAN at " + result["syncedAt"].get<std::string>() + "."));
}

TEST_F(AccountTest, SyncWithoutFormationsSendsTheBoardsAndSaysSo) {
  StartApp();
  SignInDirectly();
  ASSERT_TRUE(app_->account().EnrollObserver(base::Context::Background(), {"7001", "Officer", "1234", "", "", "OSV"}));

  // Nothing captured at all: a plain answer, nothing sent.
  HttpAnswer nothing = Post("/api/sync");
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(nothing.body,
            "Nothing to sync yet: no formations or alliance boards were captured. Capture a session, then sync "
            "again.\n");
  EXPECT_TRUE(standin_->Received("/api/companion/v1/formations").empty());

  // Only the member list seen so far: it is sent, and the missing formations are named.
  observe::MemberListSnapshot members;
  members.alliance_id = "al-7";
  members.rows = {{.uid = "7001", .name = "Officer", .daily_donation = 10}, {.uid = "7002", .name = "Second"}};
  members.updated_at = base::Now();
  ASSERT_TRUE(storage::WithStore(AccountDir() / "observer.db", [&](storage::Store& store) {
    return storage::SaveMemberList(store, base::Context::Background(), members);
  }));
  HttpAnswer synced = Post("/api/sync");
  ASSERT_EQ(synced.status, 200) << synced.body;
  // "uploaded" counts formations only, so it is 0 although two member rows were sent. The rows
  // appear in the last-sync line instead.
  EXPECT_EQ(base::ParseJson(synced.body).value()["uploaded"], 0);
  EXPECT_TRUE(standin_->Received("/api/companion/v1/formations").empty());
  // Both rows travel in one request. The second has no donation value and still counts as a row.
  EXPECT_EQ(standin_->Received("/api/companion/v1/member-stats").size(), 1u);
  const std::string message = StateCopy().last_sync;
  EXPECT_THAT(message, StartsWith("Synced 2 member stats to QUORVAN at "));
  EXPECT_THAT(message, HasSubstr("No formations were captured yet"));
}

// A service that takes connections and never answers.
class SilentService {
 public:
  // The socket listens but accept is never called. The system completes the connections by itself
  // up to the backlog, so a client connects, sends its request and then hears nothing, which is
  // different from a refused connection.
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    // The port in the zeroed address is 0, so the system chose one at bind; getsockname tells
    // which.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentService() { ::close(fd_); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(AccountTest, SilentServiceIsToldInWordsWithoutHoldingTheRequestLong) {
  SilentService silent;
  CompanionConfig config;
  config.data_dir = dir_ / "data";
  config.token = kToken;
  config.api_origin = silent.Origin();
  config.open_url = [](const std::string&) { return base::Status(); };
  config.npcap_available = [] { return true; };
  // Replaces the default of 10 s, so that each request here gives up after half a second.
  config.service_wait = milliseconds(500);
  app_ = std::make_unique<CompanionApp>(std::move(config));
  ASSERT_TRUE(app_->Listen());
  port_ = std::stoi(app_->url().substr(std::string("http://127.0.0.1:").size()));
  serving_ = std::jthread([this] { (void)app_->Serve(); });
  // With 5 s left the token is below the 30 s limit, so the sync must first renew and meets the
  // silence there. The empty session end means unknown, which does not prevent a renewal.
  app_->account().AdoptSession({.id = "officer-1", .rank = "R4"}, "access-1", base::Now().Add(seconds(5)), "refresh-1", {});

  HttpAnswer login = Post("/api/login/start");
  EXPECT_EQ(login.status, 502);
  EXPECT_EQ(login.body, "Could not start the sign-in: QUORVAN did not answer in time. Try SIGN IN again.\n");

  HttpAnswer sync = Post("/api/sync");
  EXPECT_EQ(sync.status, 401);
  EXPECT_THAT(sync.body, ::testing::MatchesRegex(
                             "QUORVAN unreachable since [0-9:]+, retrying at [0-9:]+ \\(QUORVAN did not answer in time\\)\n"));
  // Both answers must describe the timeout in plain words and leave out the transport's own
  // wording and the service's address.
  for (const HttpAnswer& a : {login, sync}) {
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr("milliseconds")));
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr("deadline")));
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr("http://")));
  }
  // The session is kept for when the service answers again.
  EXPECT_EQ(StateCopy().refresh_token, "refresh-1");
}

TEST_F(AccountTest, SeasonFlagOfTheDataRootIsAppliedByAFullStatusReload) {
  StartApp();
  SignInDirectly();
  ASSERT_TRUE(app_->account().EnrollObserver(base::Context::Background(), {"7001", "Officer", "1234", "", "", "OSV"}));
  for (const char* step : {"welcome", "disclaimer", "complete"})
    ASSERT_EQ(Post("/api/guide", std::string(R"({"step":")") + step + R"("})").status, 200) << step;
  // The flag lies in the data root, not in the account's folder, yet it takes effect on the
  // signed-in account's store.
  const fs::path flag = dir_ / "data" / "season_reset.flag";
  ASSERT_TRUE(base::WriteFileAtomic(flag, "1\n"));

  const base::Time before = base::Now();
  // Without light=1 this is the full status reload, the one that applies the flag.
  auto status = testsupport::RoundTrip(
      port_, testsupport::Request("GET", "/api/status", port_, {"X-QUORVAN-Token: " + kToken}), seconds(60));
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(status->status, 200);
  // The flag is removed once applied; if it stayed, the next reload would start yet another
  // season.
  EXPECT_FALSE(fs::exists(flag));
  std::string started;
  ASSERT_TRUE(storage::WithStore(AccountDir() / "observer.db", [&](storage::Store& store) -> base::Status {
    auto season = store.SeasonStartedAt(base::Context::Background());
    if (!season) return std::unexpected(season.error());
    started = *season;
    return base::Ok();
  }));
  auto at = base::ParseRfc3339(started);
  ASSERT_TRUE(at) << "season start: " << started;
  // The season start may be stored in whole seconds. If `before` is 12:00:00.7 and the season
  // starts within that second, the stored 12:00:00 would look earlier, so `before` is cut to the
  // second as well.
  EXPECT_GE(*at, before.Truncate(seconds(1)));
}

TEST_F(AccountTest, RequiredUploadFailureStopsTheSyncAndOptionalOnesDoNot) {
  StartApp();
  SignInDirectly();
  ASSERT_TRUE(app_->account().EnrollObserver(base::Context::Background(), {"7001", "Officer", "1234", "", "", "OSV"}));
  ReplaySession();

  // Each injection spoils one request, so the second sync below sees these two boards working
  // again and fails on Desert alone.
  standin_->Inject("/api/companion/v1/league", 500, R"({"error":"league store down"})");
  standin_->Inject("/api/companion/v1/skyshark", 400, R"({"error":"bad board"})");
  HttpAnswer ok = Post("/api/sync");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(StateCopy().last_sync, StartsWith("Synced "));
  EXPECT_FALSE(standin_->Received("/api/companion/v1/virus-resistance").empty()) << "later steps still ran";

  // The first sync already uploaded this board, so the check below compares counts instead of
  // expecting none.
  const size_t canyon_before = standin_->Received("/api/companion/v1/canyon").size();
  standin_->Inject("/api/companion/v1/desert", 500, R"({"error":"desert offline"})");
  HttpAnswer failed = Post("/api/sync");
  EXPECT_EQ(failed.status, 502);
  // Nothing was captured in between, so the second sync uploads as many formations as the first,
  // and that count appears in its error text.
  const int64_t formations = base::ParseJson(ok.body).value()["uploaded"].get<int64_t>();
  EXPECT_EQ(failed.body, "formations synced (" + std::to_string(formations) +
                             ") but Desert failed: QUORVAN: desert offline\n");
  EXPECT_EQ(standin_->Received("/api/companion/v1/canyon").size(), canyon_before) << "Canyon is not attempted";
  // The message line repeats the answer without its final line end, which the substr removes.
  EXPECT_EQ(StateCopy().message, "Sync failed: " + failed.body.substr(0, failed.body.size() - 1));
}

// A message that may be shown: one line of at most kMaxMessageChars characters holding none
// of the secrets.
void ExpectShowable(std::string text, const std::vector<std::string>& secrets, const std::string& where) {
  if (text.ends_with('\n')) text.pop_back();  // the plain-text answer's own line end
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << where << ": " << text;
  size_t chars = 0;
  // Counts characters and not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
  // passed over. An ellipsis, E2 80 A6, counts once, for its first byte.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  EXPECT_LE(chars, kMaxMessageChars) << where;
  for (const std::string& secret : secrets) EXPECT_THAT(text, ::testing::Not(HasSubstr(secret))) << where;
}

TEST_F(AccountTest, RefusalsThatEchoTheSessionTokensNeverReachAMessage) {
  StartApp();
  const syncclient::TokenResult token = SignInDirectly();
  ASSERT_TRUE(app_->account().EnrollObserver(base::Context::Background(), {"7001", "Officer", "1234", "", "", "OSV"}));
  ReplaySession();
  const std::vector<std::string> secrets = {token.access_token, token.refresh_token};
  // What a careless service might answer: the request's own credentials, over several lines.
  const std::string echo = base::Json{{"error", "refused Authorization: Bearer " + token.access_token +
                                                    "\nrefreshToken=" + token.refresh_token + "\n" +
                                                    std::string(400, 'x')}}.dump();

  // An upload refusal: the sync's answer and the message line.
  for (const char* board : {"formations", "desert"}) {
    // Formations are uploaded before Desert, so the two rounds cover a failure at the first step
    // and one after a step that succeeded. The two errors are worded by different texts, and both
    // must hide the tokens.
    standin_->Inject(std::string("/api/companion/v1/") + board, 500, echo);
    HttpAnswer failed = Post("/api/sync");
    EXPECT_EQ(failed.status, 502) << board;
    EXPECT_THAT(failed.body, HasSubstr("refused Authorization: Bearer [hidden]")) << board;
    ExpectShowable(failed.body, secrets, board);
    ExpectShowable(StateCopy().message, secrets, std::string(board) + " message");
  }

  // A renewal refusal, on each route that renews first (the access token has 10 s left). The
  // last is a 401, after which the session is gone from the state too.
  const std::pair<const char*, int> renewals[] = {
      {"/api/season/start", 500}, {"/api/sync/auto", 500}, {"/api/sync", 500}, {"/api/export/csv", 500},
      {"/api/season/start", 401}};
  for (const auto& [route, status] : renewals) {
    // Every round puts back the same tokens with 10 s left, under the 30 s limit, so the route
    // must renew and the echoed tokens are still the ones listed in `secrets`.
    app_->account().AdoptSession(StateCopy().remote_user, token.access_token, base::Now().Add(seconds(10)),
                       token.refresh_token, {});
    standin_->Inject("/api/companion/token/refresh", status, echo);
    // The same body goes to every route; "enabled" matters to the auto-sync route.
    HttpAnswer refused = Post(route, R"({"enabled":true})");
    // The route answers 401 whether the service refused with 500 or 401, because in both cases the
    // officer rule is not met.
    EXPECT_EQ(refused.status, 401) << route;
    EXPECT_THAT(refused.body, HasSubstr("[hidden]")) << route;
    ExpectShowable(refused.body, secrets, route);
  }
  EXPECT_EQ(StateCopy().refresh_token, "") << "the 401 ended the session";
  ExpectShowable(StateCopy().message, secrets, "message");

  // A sign-in whose user code is long, multi-line and holds the device code.
  standin_->Inject("/api/companion/device/start", 200,
                   R"({"deviceCode":"dc-secret-1","userCode":"AB\nCD dc-secret-1 )" + std::string(400, 'Q') +
                       R"(","verificationUriComplete":"javascript:x","expiresIn":600,"interval":5})");
  // In the raw string above, \n is a JSON escape, so the user code holds a real line break once
  // parsed. It also repeats the device code, which must not reach the page by this way either.
  HttpAnswer started = Post("/api/login/start");
  ASSERT_EQ(started.status, 200);
  ExpectShowable(base::JsonString(base::ParseJson(started.body).value(), "userCode"), {"dc-secret-1"}, "user code");
  ExpectShowable(StateCopy().message, {"dc-secret-1"}, "login message");
  EXPECT_THAT(StateCopy().message, StartsWith("The sign-in page was not opened"));
}

TEST_F(AccountTest, LogsPageAndAnswerBusyWhileTheStoreIsHeld) {
  StartApp();
  SignInDirectly();
  ReplaySession("none");
  HttpAnswer page = Post("/api/logs", R"({"eventType":"march","limit":5})");
  ASSERT_EQ(page.status, 200) << page.body;
  base::Json logs = base::ParseJson(page.body).value();
  EXPECT_EQ(logs["rows"].size(), 5u);
  // totalMatch counts all matching rows, not the page of five.
  EXPECT_GT(logs["totalMatch"].get<int64_t>(), 5);
  EXPECT_EQ(logs["limit"].get<int64_t>(), 5);

  // A body that is not JSON searches with defaults.
  EXPECT_EQ(Post("/api/logs", "{not json").status, 200);

  // While a capture holds the store the search does not wait.
  HttpAnswer busy = PostWhileTheStoreIsHeld("/api/logs", R"({"limit":7})");
  ASSERT_EQ(busy.status, 200);
  EXPECT_EQ(base::ParseJson(busy.body).value(),
            base::Json::parse(R"({"rows":[],"totalMatch":0,"scanned":0,"limit":7,"busy":true,
                                  "error":"capture is writing; try Reload in a moment"})"));
}

TEST_F(AccountTest, PowerHistoryOfAReplayedSessionNeedsTheTokenAndAValidUid) {
  StartApp();
  SignInDirectly();
  ReplaySession("none");

  // The session token is required like on every other account route.
  auto anonymous = testsupport::RoundTrip(
      port_, testsupport::Request("POST", "/api/power-history", port_, {}, R"({"uid":"7001"})"), seconds(20));
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 403);

  // Beside malformed bodies the list holds a uid of the wrong JSON type, a missing and an empty
  // one, characters that do not belong in a uid, and one of 65 digits, which is too long. Each
  // must be refused as bad input and not searched for.
  for (const std::string& body : std::vector<std::string>{"", "{not json", "[]", R"({"uid":7001})", R"({"who":"7001"})", R"({"uid":""})",
                                 R"({"uid":"70 01"})", R"({"uid":"' OR 1=1 --"})", R"({"uid":"../7001"})",
                                 R"({"uid":")" + std::string(65, '7') + R"("})"}) {
    HttpAnswer bad = Post("/api/power-history", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_THAT(bad.body, StartsWith("power history: ")) << body;
  }

  // Every march of the officer's squads, as the simulator sent them, oldest first.
  const base::Json expect = base::ParseJson(base::ReadFile(dir_ / "expect.json").value()).value();
  // Squad slot to the number of marches the simulator says it sent for it.
  std::map<int64_t, int64_t> want;
  for (const auto& p : expect["peakPower"])
    if (p["ownerUid"] == "7001") want[p["squadSlot"].get<int64_t>()] = p["sightings"].get<int64_t>();
  // Two empty maps would compare equal below and prove nothing.
  ASSERT_FALSE(want.empty());
  HttpAnswer answer = Post("/api/power-history", R"({"uid":"7001"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const base::Json history = base::ParseJson(answer.body).value();
  EXPECT_EQ(history["uid"], "7001");
  std::map<int64_t, int64_t> got;
  for (const auto& squad : history["squads"]) {
    const auto& points = squad["points"];
    got[squad["slot"].get<int64_t>()] = int64_t(points.size());
    // Compares neighbours, starting with the second point, so a squad with one point passes. Equal
    // times are allowed, since marches may fall in the same moment.
    for (size_t i = 1; i < points.size(); ++i)
      EXPECT_LE(base::ParseRfc3339(points[i - 1]["at"].get<std::string>()).value(),
                base::ParseRfc3339(points[i]["at"].get<std::string>()).value());
  }
  EXPECT_EQ(got, want);
  // A well-formed uid that was never seen is not an error; it gives an empty list.
  EXPECT_EQ(base::ParseJson(Post("/api/power-history", R"({"uid":"424242"})").body).value(),
            base::Json::parse(R"({"uid":"424242","squads":[]})"));

  // While a capture holds the store the answer comes at once and says so.
  HttpAnswer busy = PostWhileTheStoreIsHeld("/api/power-history", R"({"uid":"7001"})");
  ASSERT_EQ(busy.status, 200);
  EXPECT_EQ(base::ParseJson(busy.body).value(),
            base::Json::parse(R"({"uid":"7001","squads":[],"busy":true,
                                  "error":"capture is writing; try Reload in a moment"})"));
}

// One member's weeks: the token as on every account route, the uid read as the power history
// reads it, and an answer at once while a capture holds the store.
TEST_F(AccountTest, MemberTrendNeedsTheTokenAndDoesNotWaitForTheStore) {
  StartApp();
  SignInDirectly();
  ReplaySession("none");

  auto anonymous = testsupport::RoundTrip(
      port_, testsupport::Request("POST", "/api/trends/member", port_, {}, R"({"uid":"7001"})"), seconds(20));
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 403);
  // The uid follows the same rule as in the power history, while the error text carries this
  // route's own name.
  HttpAnswer bad = Post("/api/trends/member", R"({"uid":"' OR 1=1 --"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, StartsWith("member trend: "));
  EXPECT_EQ(base::ParseJson(Post("/api/trends/member", R"({"uid":"424242"})").body).value(),
            base::Json::parse(R"({"uid":"424242","vs":[],"donations":[]})"));

  HttpAnswer busy = PostWhileTheStoreIsHeld("/api/trends/member", R"({"uid":"7001"})");
  ASSERT_EQ(busy.status, 200);
  EXPECT_EQ(base::ParseJson(busy.body).value(),
            base::Json::parse(R"({"uid":"7001","vs":[],"donations":[],"busy":true,
                                  "error":"capture is writing; try Reload in a moment"})"));
}

// Splits CSV text into records of fields (quoted fields may hold commas, quotes, line feeds).
std::vector<std::vector<std::string>> ParseCsv(std::string_view text) {
  // Starts with one record holding one empty field, so that back().back() is valid from the first
  // character on.
  std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the second is skipped by ++i: "a""b"
      // gives a"b. The look-ahead checks the length first, so a quote at the very end simply
      // closes the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') records.back().back() += '"', ++i;
      else if (c == '"') quoted = false;
      else records.back().back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().emplace_back();
    } else if (c == '\n') {
      // The new record again begins with one empty field, for the same reason as the first.
      records.emplace_back(1);
    } else {
      // A carriage return has no special meaning here and would stay in the last field, so an
      // export with CRLF line ends would fail the header comparison.
      records.back().back() += c;
    }
  }
  // A final line feed has opened a record that holds nothing; it is dropped, so "a,b\n" reads as
  // one record.
  if (records.back() == std::vector<std::string>(1)) records.pop_back();
  return records;
}

TEST_F(AccountTest, CsvExportOfAReplayedSessionReadsBack) {
  StartApp();
  SignInDirectly();
  HttpAnswer empty = Post("/api/export/csv");
  ASSERT_EQ(empty.status, 200);
  // The first three bytes are the UTF-8 byte order mark, skipped so that they do not become part
  // of the first header field.
  EXPECT_EQ(ParseCsv(empty.body.substr(3)).size(), 1u) << "the header alone";
  EXPECT_THAT(StateCopy().message, StartsWith("Nothing to export"));

  ReplaySession("none");
  // A hostile name, stored the way a capture would store it.
  observe::Observation hostile = testsupport::MakeSighting({.owner = "9900", .alliance_id = "al-7"});
  // The space before the = checks that a formula cannot hide behind leading blanks; commas, quotes
  // and the line feed check the quoting.
  hostile.owner_name = " =HYPERLINK(\"x\",\"y\"), \"quoted\"\nline";
  hostile.alliance_abbr = "@OSV";
  hostile.alliance_confirmed = true;
  ASSERT_TRUE(storage::WithStore(AccountDir() / "observer.db", [&](storage::Store& store) -> base::Status {
    auto saved = store.Save(base::Context::Background(), hostile, "", "");
    if (!saved) return std::unexpected(saved.error());
    return base::Ok();
  }));

  HttpAnswer csv = Post("/api/export/csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"quorvan-formations.csv\"");
  ASSERT_THAT(csv.body, StartsWith("\xEF\xBB\xBF"));
  const auto records = ParseCsv(csv.body.substr(3));
  // The header, the hostile row and at least one replayed row.
  ASSERT_GT(records.size(), 2u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"Observed At", "Player", "UID", "Server", "Alliance", "Squad",
                                                  "Power", "HQ", "Drone Type", "Drone Level", "Hero 1", "Hero 2",
                                                  "Hero 3", "Hero 4", "Hero 5"}));
  bool found = false;
  for (const auto& r : records) {
    // Must be an ASSERT, since the fixed indexes below rely on it.
    ASSERT_EQ(r.size(), 15u);
    // Spreadsheets take a cell beginning with one of these characters for a formula, so no cell of
    // any row may start with one.
    for (const std::string& cell : r) EXPECT_FALSE(!cell.empty() && std::string_view("=+-@").find(cell[0]) != std::string_view::npos) << cell;
    if (r[2] == "9900") {
      found = true;
      // The name comes back without its leading space and with an apostrophe in front, which makes
      // a spreadsheet read it as text; the quotes and the line feed have survived.
      EXPECT_EQ(r[1], "'=HYPERLINK(\"x\",\"y\"), \"quoted\"\nline");
      EXPECT_EQ(r[4], "'@OSV");
      // The three escaped bytes are the star character in UTF-8, so a cell ends like "(Lv 80,
      // 5★)".
      EXPECT_THAT(r[10], ::testing::MatchesRegex(".* \\(Lv [0-9]+, [0-9]+\xE2\x98\x85\\)"));
    }
  }
  // Without this a missing row would pass unnoticed, because its checks run only when it is met.
  EXPECT_TRUE(found);
  EXPECT_THAT(StateCopy().message, StartsWith("Exported "));
}

}  // namespace
}  // namespace ostvald::companion
