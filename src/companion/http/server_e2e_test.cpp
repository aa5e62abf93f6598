// The companion's server over real HTTP on 127.0.0.1: hostile requests, slow clients, the
// page, and the routes this build answers, with the stand-in web service behind the update
// check.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_read.h"
#include "companion/companion_app.h"
#include "companion/http/page.h"
#include "standin/standin_service.h"
#include "support/raw_http.h"

namespace ostvald::companion {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::HttpAnswer;
using testsupport::RawConnection;
using testsupport::Request;
using testsupport::RoundTrip;

// Given to the app in its config and sent back by Token(). It is 48 characters long, so substr(0,
// 47) is one short, and it begins with "0", so "%30" plus the rest would decode to exactly this
// token.
const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

class CompanionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side in separate directories.
    data_dir_ = std::filesystem::temp_directory_path() /
                ("ostvald-companion-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run could hold stored guide steps, which would change the
    // setup state the tests expect.
    std::filesystem::remove_all(data_dir_);
    // Must run before StartApp, which asks it for the origin to put in the config.
    standin_ = std::make_unique<standin::Service>(standin::Options{});
    ASSERT_TRUE(standin_->Start());
  }

  void TearDown() override {
    // The app goes first, as it may still be asking the service or using its files.
    StopApp();
    standin_->Stop();
    std::filesystem::remove_all(data_dir_);
  }

  void StartApp(ServerLimits limits = {}, UpdateChecker::FetchFn fetch = Fetch, std::string origin = {}) {
    CompanionConfig config;
    config.data_dir = data_dir_;
    config.token = kToken;
    config.api_origin = origin.empty() ? standin_->Origin() : origin;
    // Records the URL where a browser would be opened and reports success. The lock is needed
    // because the app calls this while serving, on a thread other than the test's.
    config.open_url = [this](const std::string& url) {
      std::lock_guard lock(opened_mu_);
      opened_.push_back(url);
      return base::Status();
    };
    // Reads the flag at each call, so the app sees its current value and not a copy made at start.
    config.npcap_available = [this] { return npcap_.load(); };
    config.fetch = std::move(fetch);
    config.limits = limits;
    app_ = std::make_unique<CompanionApp>(std::move(config));
    ASSERT_TRUE(app_->Listen());
    // Takes the port the app really listens on. std::stoi stops at the first character that is not
    // a digit, so "43210/" would give 43210.
    port_ = std::stoi(app_->url().substr(std::string("http://127.0.0.1:").size()));
    // Serve blocks until the app is shut down or closed by a request, so it needs its own thread.
    serving_ = std::jthread([this] { served_ = app_->Serve(); });
  }

  // Shutdown lets Serve return, the join waits for that, and only then may the app be destroyed,
  // since the thread still uses it. It does nothing when no app runs, so TearDown can call it
  // after a test that already did. Afterwards StartApp can be called again on the same data
  // directory.
  void StopApp() {
    if (!app_) return;
    app_->Shutdown();
    // The close test has joined the thread itself, and a second join would throw.
    if (serving_.joinable()) serving_.join();
    app_.reset();
  }

  // A failed exchange is recorded and gives an empty answer, so the caller's own checks fail
  // instead of reading a missing value. ASSERT is no choice here, because it needs a function that
  // returns void.
  HttpAnswer Send(const std::string& request) {
    auto answer = RoundTrip(port_, request);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : HttpAnswer{};
  }

  // Carries no line end; a caller that writes its request by hand adds CR LF itself.
  std::string Token() const { return "X-QUORVAN-Token: " + kToken; }

  // Asks on a new connection for an open route, which needs no token, so a failure points to the
  // server itself and not to the connection or the rights of the request before it. `after` names
  // that request in the message.
  void ExpectHealthy(const std::string& after) {
    auto answer = RoundTrip(port_, Request("GET", "/api/status", port_), seconds(5));
    ASSERT_TRUE(answer) << "after " << after << ": " << answer.error().text();
    EXPECT_EQ(answer->status, 200) << "after " << after;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<standin::Service> standin_;
  std::unique_ptr<CompanionApp> app_;
  // Destroyed before app_, as it is declared after it. Its destructor joins but does not make
  // Serve return, so StopApp has to run first.
  std::jthread serving_;
  // Written by the serving thread, so it may be read only after the join.
  base::Status served_;
  int port_ = 0;
  std::atomic<bool> npcap_ = true;
  std::mutex opened_mu_;
  std::vector<std::string> opened_;
};

// Sends the whole body as one chunk and then the closing chunk. The size is in hexadecimal: 70000
// bytes are announced as "11170". The body must not be empty, since a first chunk of size 0 would
// already end the message.
std::string Chunked(std::string_view body) {
  std::ostringstream hex;
  hex << std::hex << body.size();
  return hex.str() + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

// Each row checks the full answer to one refused request and then that the server still serves
// others. Refusals on declared size come without the body having been sent. The ten pads make a
// head of about 70000 bytes. The 2000 blanks pass the server's limit and fail at the guide's own.
// The encoded start route answers 401 with the token, which shows that it is decoded before the
// lookup and reaches its handler.
TEST_F(CompanionServerTest, HostileRequestsAreRefusedAndTheServerStillAnswers) {
  StartApp();
  const int p = port_;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(p);
  const std::string token = Token();
  // Adds nothing of its own, neither Host nor Content-Length, so a row can leave them out, repeat
  // them or declare a length that does not fit. The row with the token in its body declares 65: 17
  // characters of name, colon and blank, plus 48 of token.
  auto raw = [&](std::string_view line, const std::vector<std::string>& fields, std::string_view body = {}) {
    std::string r = std::string(line) + "\r\n";
    for (const std::string& f : fields) r += f + "\r\n";
    return r + "\r\n" + std::string(body);
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    // The expected body without its final newline; empty for HEAD, whose answer has no body.
    std::string text;
  } cases[] = {
      {"foreign host", raw("GET /api/status HTTP/1.1", {"Host: evil.example"}), 403, "loopback host required"},
      {"rebinding host with port", raw("GET / HTTP/1.1", {"Host: rebind.evil.example:" + std::to_string(p)}), 403,
       "loopback host required"},
      {"other loopback address", raw("GET / HTTP/1.1", {"Host: 127.0.0.2:" + std::to_string(p)}), 403,
       "loopback host required"},
      {"IPv6 loopback", raw("GET / HTTP/1.1", {"Host: [::1]:" + std::to_string(p)}), 403, "loopback host required"},
      {"no host", raw("GET / HTTP/1.1", {}), 403, "loopback host required"},
      {"foreign origin", raw("POST /api/close HTTP/1.1", {host, "Origin: http://evil.example", token}), 403,
       "same-origin request required"},
      {"malformed origin", raw("GET /api/status HTTP/1.1", {host, "Origin: ::::"}), 403,
       "same-origin request required"},
      {"origin localhost, host 127.0.0.1",
       raw("GET /api/status HTTP/1.1", {host, "Origin: http://localhost:" + std::to_string(p)}), 403,
       "same-origin request required"},
      {"no token", raw("POST /api/close HTTP/1.1", {host}), 403, "forbidden"},
      {"wrong token", raw("POST /api/close HTTP/1.1", {host, "X-QUORVAN-Token: " + std::string(48, 'a')}), 403,
       "forbidden"},
      {"token in upper case", raw("POST /api/close HTTP/1.1", {host, "X-QUORVAN-Token: 00112233445566778899AABBCCDDEEFF0011223344556677"}),
       403, "forbidden"},
      {"token one short", raw("POST /api/close HTTP/1.1", {host, "X-QUORVAN-Token: " + kToken.substr(0, 47)}), 403,
       "forbidden"},
      {"token and more", raw("POST /api/close HTTP/1.1", {host, token + "7"}), 403, "forbidden"},
      {"token percent-encoded",
       raw("POST /api/close HTTP/1.1", {host, "X-QUORVAN-Token: %30" + kToken.substr(1)}), 403, "forbidden"},
      {"token as bearer", raw("POST /api/close HTTP/1.1", {host, "Authorization: Bearer " + kToken}), 403, "forbidden"},
      {"token as cookie", raw("POST /api/close HTTP/1.1", {host, "Cookie: X-QUORVAN-Token=" + kToken}), 403,
       "forbidden"},
      {"token in the query", raw("POST /api/close?X-QUORVAN-Token=" + kToken + " HTTP/1.1", {host}), 403, "forbidden"},
      {"token in the body", raw("POST /api/close HTTP/1.1", {host, "Content-Length: 65"}, "X-QUORVAN-Token: " + kToken),
       403, "forbidden"},
      {"GET with the token", raw("GET /api/close HTTP/1.1", {host, token}), 403, "forbidden"},
      {"HEAD with the token", raw("HEAD /api/close HTTP/1.1", {host, token}), 403, ""},
      {"OPTIONS with the token", raw("OPTIONS /api/close HTTP/1.1", {host, token}), 403, "forbidden"},
      {"PUT with the token", raw("PUT /api/close HTTP/1.1", {host, token}), 403, "forbidden"},
      {"trailing slash", raw("POST /api/close/ HTTP/1.1", {host, token}), 404, "404 page not found"},
      {"percent-encoded route", raw("POST /api/%73tart HTTP/1.1", {host}), 403, "forbidden"},
      {"percent-encoded route with token", raw("POST /api/%73tart HTTP/1.1", {host, token}), 401,
       "sign in with a verified R4/R5 QUORVAN account first"},
      {"dot segments", raw("POST /api/../api/close HTTP/1.1", {host, token}), 404, "404 page not found"},
      {"encoded dot segments", raw("POST /x/..%2Fapi/close HTTP/1.1", {host, token}), 404, "404 page not found"},
      {"dot segments below an image route", raw("GET /hero/../api/close HTTP/1.1", {host}), 404,
       "404 page not found"},
      {"malformed escape", raw("GET /api/%zz HTTP/1.1", {host}), 400, "bad request"},
      {"declared body too large",
       raw("POST /api/guide HTTP/1.1", {host, token, "Content-Length: 65537"}), 413, "request body too large"},
      {"declared body too large, any route", raw("POST / HTTP/1.1", {host, "Content-Length: 10000000000"}), 413,
       "request body too large"},
      {"chunked body too large",
       raw("POST /api/guide HTTP/1.1", {host, token, "Transfer-Encoding: chunked"}, Chunked(std::string(70000, 'x'))),
       413, "request body too large"},
      {"guide body over its own limit",
       raw("POST /api/guide HTTP/1.1", {host, token, "Content-Length: 2000"}, std::string(2000, ' ')), 400,
       "invalid guide step"},
      {"length and chunked", raw("POST /api/guide HTTP/1.1", {host, token, "Content-Length: 5", "Transfer-Encoding: chunked"}, "0\r\n\r\n"),
       400, "bad request"},
      {"length not a number", raw("POST /api/guide HTTP/1.1", {host, token, "Content-Length: 5x"}, "12345"), 400,
       "bad request"},
      {"broken chunk size", raw("POST /api/guide HTTP/1.1", {host, token, "Transfer-Encoding: chunked"}, "zz\r\nab\r\n0\r\n\r\n"),
       400, "bad request"},
      {"compressed body", raw("POST /api/guide HTTP/1.1", {host, token, "Content-Length: 2", "Content-Encoding: gzip"}, "{}"),
       415, "unsupported content encoding"},
      {"bare LF in the head", "GET /api/status HTTP/1.1\n" + host + "\n\n", 400, "bad request"},
      {"NUL in a header", raw("GET /api/status HTTP/1.1", {host, std::string("X-A: a\0b", 8)}), 400, "bad request"},
      {"folded header", raw("GET /api/status HTTP/1.1", {host, " folded"}), 400, "bad request"},
      {"unknown method", raw("BREW /api/status HTTP/1.1", {host}), 400, "bad request"},
      {"HTTP/2 request line", raw("GET /api/status HTTP/2.0", {host}), 400, "bad request"},
      {"absolute target", raw("GET http://127.0.0.1/api/status HTTP/1.1", {host}), 400, "bad request"},
      {"two hosts", raw("GET /api/status HTTP/1.1", {host, "Host: evil.example"}), 400, "bad request"},
      {"huge head", raw("GET /api/status HTTP/1.1", {host, "X-Pad: " + std::string(7000, 'a'), "X-Pad: " + std::string(7000, 'a'),
                                                 "X-Pad: " + std::string(7000, 'a'), "X-Pad: " + std::string(7000, 'a'),
                                                 "X-Pad: " + std::string(7000, 'a'), "X-Pad: " + std::string(7000, 'a'),
                                                 "X-Pad: " + std::string(7000, 'a'), "X-Pad: " + std::string(7000, 'a'),
                                                 "X-Pad: " + std::string(7000, 'a'), "X-Pad: " + std::string(7000, 'a')}),
       431, "request header fields too large"},
      {"ask before sending, without token",
       raw("POST /api/guide HTTP/1.1", {host, "Expect: 100-continue", "Content-Length: 20"}), 403, "forbidden"},
  };
  // Each row needs a new connection, because the server closes the one it refused on.
  for (const Case& c : cases) {
    auto conn = RawConnection::Open(p);
    ASSERT_TRUE(conn);
    (void)conn->Send(c.request);  // the server may refuse before it has read everything
    // The flag marks HEAD requests: their answer may declare a length, but no body follows, and
    // waiting for one would run into the timeout.
    auto answer = conn->ReadAnswer(seconds(5), c.request.starts_with("HEAD "));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.text.empty() ? "" : c.text + "\n") << c.name;
    // These headers are expected on each refusal, including those where the head could not be
    // parsed at all.
    EXPECT_EQ(answer->Header("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(answer->Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(answer->Header("Connection"), "close") << c.name;
    // After a refusal, unread bytes may remain on the connection. Closing it keeps them from being
    // taken for the next request.
    EXPECT_TRUE(conn->ClosedByServer(seconds(5))) << c.name;
    ExpectHealthy(c.name);
  }
  // No guide request in the table may have stored a step. The data directory itself need not
  // exist, as nothing here creates it.
  EXPECT_TRUE(std::filesystem::exists(data_dir_) == false || !std::filesystem::exists(GuidePath(data_dir_)));
}

// Compares the served page byte for byte with the page file after putting the token in, so the
// page can change without a change here.
TEST_F(CompanionServerTest, PageCarriesTheTokenAndTheSecurityHeaders) {
  StartApp();
  const HttpAnswer page = Send(Request("GET", "/", port_));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  auto file = base::ReadFile(OSTVALD_PAGE_HTML);
  ASSERT_TRUE(file);
  // Without this, a page that lost its placeholder would still match below, though it carried no
  // token.
  ASSERT_NE(file->find("__TOKEN__"), std::string::npos) << "the page should ask for the token";
  std::string want = *file;
  // Replaces each occurrence, 9 being the placeholder's length. The loop ends because the token
  // does not contain the placeholder.
  for (size_t at; (at = want.find("__TOKEN__")) != std::string::npos;) want.replace(at, 9, kToken);
  EXPECT_EQ(page.body, want);
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "connect-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.Header("Referrer-Policy"), "no-referrer");
  // The page contains the session token, so no cache should keep a copy.
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");

  // Ranges are ignored: the answer is always the whole page.
  std::string ranges = "Range: bytes=0-1";
  // Adds 1500 ranges of 4 bytes each, about 6000 bytes in one header, which still fits the limit
  // on the head.
  for (int i = 0; i < 1500; ++i) ranges += ",0-1";
  const HttpAnswer ranged = Send(Request("GET", "/", port_, {ranges}));
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, want);
  // Nor compressed, whatever the browser accepts: over the loopback interface that only costs time.
  const HttpAnswer accepting = Send(Request("GET", "/", port_, {"Accept-Encoding: gzip, deflate, br"}));
  EXPECT_EQ(accepting.Header("Content-Encoding"), "");
  EXPECT_EQ(accepting.body, want);

  // Any method reaches the page; only "/" is the page.
  EXPECT_EQ(Send(Request("POST", "/", port_)).status, 200);
  const HttpAnswer head = Send(Request("HEAD", "/", port_));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The tab's icon is the companion's own; any other path is no page.
  const HttpAnswer icon = Send(Request("GET", "/favicon.ico", port_));
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");
  // Written by hand to send the host in upper case. The 404 shows that it passed the host check,
  // which would have answered 403.
  const HttpAnswer unknown = Send("GET /robots.txt HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port_) + "\r\n\r\n");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // An error answer carries the same policy header as the page.
  EXPECT_EQ(unknown.Header("Content-Security-Policy").empty(), false);
  EXPECT_EQ(unknown.Header("Cache-Control"), "no-store");
}

// Uses one raw connection throughout, since RoundTrip is given only a port and could not show that
// a connection is reused.
TEST_F(CompanionServerTest, KeptAliveConnectionsServeManyRequests) {
  StartApp();
  auto conn = RawConnection::Open(port_);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(conn->Send(Request("GET", "/api/status", port_)));
    auto answer = conn->ReadAnswer();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
    // No Connection header means that the connection stays open, the default in HTTP/1.1.
    EXPECT_EQ(answer->Header("Connection"), "");
  }
  // A body the route does not read ends the connection after the answer.
  ASSERT_TRUE(conn->Send(Request("POST", "/api/status", port_, {}, "ignored")));
  auto answer = conn->ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(conn->ClosedByServer());
}

// A client that keeps sending a little is never idle, so only a limit on the total time of the
// header or the request can end it. Eight such clients, four of each kind, hold connections while
// ordinary requests must still be answered.
TEST_F(CompanionServerTest, SlowClientsAreCutOffAndCannotStarveThePage) {
  ServerLimits limits;
  // Short enough for a test, yet long enough for the ordinary requests, which begin after 300 ms,
  // to meet clients that are still connected.
  limits.header_timeout = milliseconds(3000);
  limits.request_timeout = milliseconds(4000);
  StartApp(limits);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";

  // Trickling clients: each sends a byte every 200 ms, never finishing.
  struct Trickle {
    std::string prefix;  // sent at once
    int expect_status;   // what the server answers when it cuts the client off
  };
  // The first client never finishes its header, as each "X" only lengthens an unfinished line. The
  // second has a complete head and 1 of 100 body bytes; at five bytes a second, about 20 more
  // arrive in its 4 s, so the body stays incomplete.
  const std::vector<Trickle> trickles = {
      {"GET /api/status HTTP/1.1\r\n", 408},                                                   // header
      {"POST /api/guide HTTP/1.1\r\n" + host + Token() + "\r\nContent-Length: 100\r\n\r\n{", 408},  // body
  };
  std::vector<std::jthread> clients;
  // Sized before the threads start and never resized, so each client can write its own element
  // without a lock. 0 remains when a client could not connect or send its prefix; -1 means that no
  // answer came.
  std::vector<int> statuses(trickles.size() * 4, 0);
  for (size_t i = 0; i < statuses.size(); ++i) {
    // The index is copied because the loop changes it while the threads run. The rest is captured
    // by reference and stays alive until the threads are joined below.
    clients.emplace_back([&, i] {
      const Trickle& t = trickles[i % trickles.size()];
      auto conn = RawConnection::Open(port_);
      if (!conn || !conn->Send(t.prefix)) return;
      // If the server never cuts a client off, the test fails on its status instead of hanging.
      const auto give_up = std::chrono::steady_clock::now() + seconds(20);
      while (std::chrono::steady_clock::now() < give_up) {
        if (!conn->Send("X")) break;  // the server cut us off
        std::this_thread::sleep_for(milliseconds(200));
      }
      // The answer is read only once sending has ended, from what the server sent before it
      // closed.
      auto answer = conn->ReadAnswer(seconds(2));
      statuses[i] = answer ? answer->status : -1;
    });
  }
  // Gives the clients time to connect and send their prefixes before the ordinary requests begin.
  std::this_thread::sleep_for(milliseconds(300));
  // The page's requests go through while the slow clients hold their connections (and
  // well before the slow clients are cut off).
  for (int i = 0; i < 3; ++i) {
    auto answer = RoundTrip(port_, Request("GET", "/api/status", port_), milliseconds(2000));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
  }
  // Destroying a jthread joins it, so the statuses are complete before they are read.
  clients.clear();  // each ends once the server has cut it off (well before its 20 s)
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i], trickles[i % trickles.size()].expect_status) << "client " << i;
}

TEST_F(CompanionServerTest, IdleConnectionsMakeRoomWhenAllWorkersAreTaken) {
  ServerLimits limits;
  limits.max_workers = 2;
  StartApp(limits);
  // Holds both connections past the loop, so they still occupy the two workers when the third
  // request comes.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 2; ++i) {
    auto conn = RawConnection::Open(port_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(Request("GET", "/api/status", port_)));
    // The whole answer has to be read, so that the connection is idle and not in the middle of a
    // request.
    ASSERT_TRUE(conn->ReadAnswer());
    idle.push_back(std::move(*conn));  // kept alive, idle, holding a worker each
  }
  // With both workers taken, an answer within 3 s means that an idle connection gave up its
  // worker.
  auto answer = RoundTrip(port_, Request("GET", "/", port_), seconds(3));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
}

// A chunked body declares no total, so the limit can be applied only by counting what arrives. The
// sender has about 100 MB ready, while 65 chunks of 1024 bytes already exceed 64 KiB.
TEST_F(CompanionServerTest, EndlessBodyIsCutOffAtTheLimit) {
  StartApp();
  auto conn = RawConnection::Open(port_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /api/guide HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Token() +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::atomic<bool> refused = false;
  // Sends on its own thread, because a send can block once the server stops reading, and the test
  // must be able to read the refusal meanwhile.
  std::jthread sender([&] {
    // "400" is hexadecimal for the 1024 bytes that follow.
    const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
    for (int i = 0; i < 100000 && !refused; ++i)
      if (!conn->Send(chunk)) return;
  });
  auto answer = conn->ReadAnswer(seconds(10));
  // Set before the assertion: if that ends the test early, the sender's destructor waits for the
  // thread, which this flag stops.
  refused = true;
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->body, "request body too large\n");
  sender.join();
  ExpectHealthy("endless body");
}

// The key list must match exactly, so a new status field fails here until it is added. This
// request has no token, so the list is also what anyone without it can see.
TEST_F(CompanionServerTest, StatusAnswersItsOwnFieldsOnly) {
  // Set before the start, so the app never sees the driver as present.
  npcap_ = false;
  StartApp();
  const HttpAnswer answer = Send(Request("GET", "/api/status", port_));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  auto status = base::ParseJson(answer.body);
  ASSERT_TRUE(status) << answer.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : status->items()) keys.push_back(k);
  // Without the token: nothing of the account.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("appName", "mode", "version", "channel", "update", "npcap", "game",
                                                    "gameCheckError", "companionInstances", "capture", "captureReady",
                                                    "capturePhase", "live", "active", "stopping", "startedAt",
                                                    "packetTransmit", "auth", "setup", "platform",
                                                    "captureLibrary"));
  EXPECT_EQ((*status)["npcap"], "Missing");
  EXPECT_EQ((*status)["capture"], "Stopped");
  EXPECT_EQ((*status)["appName"], "QUORVAN Companion");
  EXPECT_EQ((*status)["mode"], "Local Testing");
  // The running version is also spelled out in the update check below and in the user agent of the
  // update test; they have to change together.
  EXPECT_EQ((*status)["version"], "0.2.0-beta.29");
  EXPECT_EQ((*status)["channel"], "beta");
  EXPECT_EQ((*status)["update"]["current"], "0.2.0-beta.29");
  EXPECT_EQ((*status)["setup"]["step"], "welcome");
  EXPECT_EQ((*status)["setup"]["steps"], base::Json({"welcome", "login", "disclaimer", "npcap", "enroll"}));
  // The npcap step is not done here because npcap_ is false; the guide test keeps the default of
  // true and finds it done.
  EXPECT_EQ((*status)["setup"]["done"], base::Json::array());
}

// Follows the guide's steps from request to stored file to status, and then through a restart.
TEST_F(CompanionServerTest, GuideStepsAreStoredAndCompletionWaitsForSetup) {
  StartApp();
  auto post = [&](std::string body) { return Send(Request("POST", "/api/guide", port_, {Token()}, body)); };
  HttpAnswer ok = post(R"({"step":"welcome"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  // Completion is refused while other steps are open. It is sent twice, once for the text and once
  // for the status, and must not change anything.
  EXPECT_EQ(post(R"({"step":"complete"})").body, "setup is not finished\n");
  EXPECT_EQ(post(R"({"step":"complete"})").status, 409);
  // npcap is one of the listed steps, but a client cannot declare it done; its state comes from
  // npcap_available.
  EXPECT_EQ(post(R"({"step":"npcap"})").body, "unknown guide step\n");
  EXPECT_EQ(post("not json").body, "invalid guide step\n");
  // Sent in chunks, the body reads the same.
  const HttpAnswer chunked = Send("POST /api/guide HTTP/1.1\r\nHost: localhost\r\n" + Token() +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(R"({"step":"disclaimer"})"));
  EXPECT_EQ(chunked.status, 200) << chunked.body;

  // Reads the stored guide directly, so a step held only in the server's memory would fail here.
  EXPECT_TRUE(LoadGuide(data_dir_).welcome);
  EXPECT_TRUE(LoadGuide(data_dir_).disclaimer);
  auto status = base::ParseJson(Send(Request("GET", "/api/status", port_)).body);
  ASSERT_TRUE(status);
  // npcap counts as done without having been sent, since npcap_ is true.
  EXPECT_EQ((*status)["setup"]["done"], base::Json({"welcome", "disclaimer", "npcap"}));
  // The current step is the first open one: login comes before disclaimer, so it stays current
  // although disclaimer is done.
  EXPECT_EQ((*status)["setup"]["step"], "login");

  // A restarted companion reads the same progress.
  StopApp();
  // StopApp leaves the data directory in place, so the new app finds the stored steps. port_ is
  // set again for its new socket.
  StartApp();
  status = base::ParseJson(Send(Request("GET", "/api/status", port_)).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["setup"]["step"], "login");
}

TEST_F(CompanionServerTest, UpdateRoutesAskTheServiceAndOpenTheDownload) {
  standin_->SetLatest({"v0.2.0", "", "Fixes.", "https://example.test/notes", "", ""});
  StartApp();
  auto post = [&](std::string path) { return Send(Request("POST", path, port_, {Token()})); };

  auto info = base::ParseJson(post("/api/update").body);
  ASSERT_TRUE(info);
  // The service sent "v0.2.0"; the leading "v" is dropped.
  EXPECT_EQ((*info)["latest"], "0.2.0");
  // A release ranks above its own beta, so 0.2.0 is newer than the running 0.2.0-beta.29.
  EXPECT_EQ((*info)["available"], true);
  EXPECT_EQ((*info)["downloadUrl"], "https://example.test/notes");  // the release page when there is no file
  EXPECT_EQ((*info)["notes"], "Fixes.");
  const auto seen = standin_->Received("/api/companion/latest");
  // back() needs at least one entry. The last one is checked because the check at start may have
  // been recorded too.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().user_agent, "QUORVAN-Companion/0.2.0-beta.29");

  // The answer to the open route below carries 0.2.1, so that route asks the service again and
  // does not use the result of the earlier check.
  standin_->SetLatest({"0.2.1", "", "", "", "https://example.test/dl/companion.zip", ""});
  const HttpAnswer opened = post("/api/update/open");
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body,
            "{\"opened\":true,\"downloadUrl\":\"https://example.test/dl/companion.zip\",\"latest\":\"0.2.1\"}\n");
  {
    // The block releases the lock before the next request, since open_url takes the same mutex.
    std::lock_guard lock(opened_mu_);
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.test/dl/companion.zip"});
  }

  // With neither a file nor a release page there is nothing to open.
  standin_->SetLatest({"0.2.1", "", "", "", "", ""});
  const HttpAnswer nothing = post("/api/update/open");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, "No download URL available yet.\n");

  standin_->Inject("/api/companion/latest", 502, "{}");
  // A failed check is still a readable answer: the error travels in checkError and does not fail
  // the route.
  info = base::ParseJson(post("/api/update").body);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["checkError"], "latest HTTP 502");
  // The status shows that cached answer without asking the service again.
  const size_t asked = standin_->Received("/api/companion/latest").size();
  auto status = base::ParseJson(Send(Request("GET", "/api/status", port_)).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["update"]["checkError"], "latest HTTP 502");
  EXPECT_EQ(standin_->Received("/api/companion/latest").size(), asked);
}

// The fetch function answers by itself, so nothing is asked of the origin and each check is
// counted.
TEST_F(CompanionServerTest, OnlyHttpsDownloadsAreOpenedAndStatusNeverStartsACheck) {
  std::atomic<int> fetches = 0;
  std::string download = "http://evil.example/companion.zip";
  // Guards download, which the test changes while the app's threads may read it.
  std::mutex mu;
  StartApp({}, [&](const base::Context&, const FetchRequest&) {
    ++fetches;
    std::lock_guard lock(mu);
    // Builds a JSON object around the current download URL; 9.9.9 is far above the running
    // version.
    return base::Result<FetchReply>(FetchReply{200, R"({"version":"9.9.9","downloadUrl":")" + download + "\"}"});
  }, "https://api.example");
  // The check at start lands in the background.
  for (int i = 0; i < 200 && fetches == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Send(Request("GET", "/api/status", port_)).status, 200);
  // One check at start and none from the five status requests; one for each of them would make it
  // 6.
  EXPECT_EQ(fetches, 1);

  const HttpAnswer refused = Send(Request("POST", "/api/update/open", port_, {Token()}));
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, ::testing::StartsWith("Could not open download: "));
  {
    // The lock ends with the block, because the fetch set off by the next request takes the same
    // mutex and would wait forever.
    std::lock_guard lock(mu);
    download = "https://dl.example/companion.zip";
  }
  EXPECT_EQ(Send(Request("POST", "/api/update/open", port_, {Token()})).status, 200);
  std::lock_guard lock(opened_mu_);
  // A single entry shows that the refused http URL never reached open_url.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://dl.example/companion.zip"});
}

TEST_F(CompanionServerTest, SignedOutRoutesRefuseAndCloseEndsServing) {
  StartApp();
  // The account and capture routes refuse a companion that nobody signed in to.
  EXPECT_EQ(Send(Request("POST", "/api/start", port_, {Token()})).status, 401);
  // The account routes refuse a companion that nobody signed in to.
  for (const char* path : {"/api/export/csv", "/api/sync", "/api/sync/auto", "/api/season/start", "/api/logs"}) {
    // Without the token the answer is 403, with it 401: the token is checked before the account,
    // so a caller without it does not learn whether anyone is signed in.
    EXPECT_EQ(Send(Request("POST", path, port_)).status, 403) << path;
    EXPECT_EQ(Send(Request("POST", path, port_, {Token()})).status, 401) << path;
  }
  for (const char* path : {"/hero/1.png", "/drone/a.png"})
    EXPECT_EQ(Send(Request("GET", path, port_)).status, 404) << path;

  // The answer must still arrive, although the same request ends the server.
  const HttpAnswer closing = Send(Request("POST", "/api/close", port_, {Token()}));
  EXPECT_EQ(closing.body, "{\"closing\":true}\n");
  // Nothing here calls Shutdown, so this returns only if the close request ended Serve. The join
  // also makes served_ readable, and StopApp later skips its own.
  serving_.join();
  EXPECT_TRUE(served_);
  // The port no longer answers, so the server has stopped listening and has not merely closed one
  // connection.
  EXPECT_FALSE(RoundTrip(port_, Request("GET", "/", port_), seconds(1)));
}

}  // namespace
}  // namespace ostvald::companion
