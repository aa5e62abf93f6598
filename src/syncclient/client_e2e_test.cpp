// The client against the stand-in service over real HTTPS.
#include "syncclient/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/standin_fixture.h"

namespace ostvald::syncclient {
namespace {

using base::Context;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers injected at this path are the ones StartDeviceLogin receives.
constexpr std::string_view kStart = "/api/companion/device/start";

// Feeds one prepared answer per case to StartDeviceLogin and checks which of two kinds of error
// comes out: a refusal that AsApiError can unpack, or a plain error for a 2xx answer that cannot
// be used.
TEST_F(StandinTest, RefusalsAndBadAnswersMapToErrors) {
  StartService();
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* content_type;
    bool refusal;             // an ApiError is expected
    std::string message;      // its message, or a piece of the error text otherwise
  };
  // One byte over the limit, 1048577 in all, is the smallest body that gets cut; one of exactly
  // 1048576 bytes would pass whole.
  const std::string big(kMaxResponseBody + 1, 'x');
  // Status decides the kind of error, not the body: the same oversized body is a refusal with its
  // first MiB as message under 500, but a size error under 200. The array case passes Request,
  // because [1] is valid JSON, and fails only when the login record is read from it.
  const Case cases[] = {
      {"json error", 404, R"({"error":"no such device"})", "application/json", true, "no such device"},
      {"plain text", 500, "  internal trouble\n\n", "text/plain", true, "internal trouble"},
      {"empty body", 502, "", "text/plain", true, ""},
      {"json without error text", 403, R"({"reason":"rank"})", "application/json", true, R"({"reason":"rank"})"},
      {"too long error page", 500, big, "text/html", true, std::string(kMaxResponseBody, 'x')},
      {"invalid json on 200", 200, "{not json", "application/json", false, "invalid json"},
      {"too long answer on 200", 200, big, "application/json", false, "larger than 1048576 bytes"},
      {"array where an object belongs", 200, "[1]", "application/json", false, "expected a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->Inject(std::string(kStart), c.status, c.body, 1, c.content_type);
    auto login = client_->StartDeviceLogin(Context::Background());
    ASSERT_FALSE(login);
    auto refusal = AsApiError(login.error());
    if (c.refusal) {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->status, c.status);
      EXPECT_EQ(refusal->message, c.message);
      // The full text carries the prefix that AsApiError removed from message. The exact match
      // also shows that a refusal, unlike a transport error, does not name the call.
      EXPECT_EQ(login.error().text(), "QUORVAN: " + c.message);
    } else {
      EXPECT_FALSE(refusal);
      // Only a piece is compared because the size error, for one, starts with the method and URL.
      EXPECT_THAT(login.error().text(), HasSubstr(c.message));
    }
  }
}

// Makes three calls in a fixed order and then compares what the service recorded, by index: the
// bare Request first, StartDeviceLogin second, Revoke third. Adding a call in between shifts the
// indexes.
TEST_F(StandinTest, SendsTheExactHeadersAndBodies) {
  StartService();
  const auto ctx = Context::Background();
  // An empty 200 answer with an expected output succeeds and leaves the output empty.
  service_->Inject(std::string(kStart), 200, "");
  // Starts as null, and Request skips parsing for an empty body, so it has to be null still.
  base::Json out;
  ASSERT_TRUE(client_->Request(ctx, "POST", kStart, "", std::nullopt, &out));
  EXPECT_TRUE(out.is_null());
  ASSERT_TRUE(client_->StartDeviceLogin(ctx));
  (void)client_->Revoke(ctx, "acc-123", "ref-456");  // an unknown token: refused

  const auto sent = service_->Received();
  // Has to stop the test on a mismatch, since the lines below index into sent.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, "null");  // a missing input goes out as null
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].path, kStart);  // trailing "/" of the origin removed
  EXPECT_EQ(sent[1].content_type, "application/json");
  EXPECT_EQ(sent[1].user_agent, "QUORVAN-Companion/0.1");
  EXPECT_EQ(sent[1].authorization, "");  // no token, no header
  // StartDeviceLogin passes an explicit empty object, unlike the missing input of the first call,
  // which became null.
  EXPECT_EQ(sent[1].body, "{}");
  EXPECT_EQ(sent[2].path, "/api/companion/token/revoke");
  // The two tokens travel apart: the access token in the header, the refresh token in the body.
  EXPECT_EQ(sent[2].authorization, "Bearer acc-123");
  EXPECT_EQ(sent[2].body, R"({"refreshToken":"ref-456"})");
}

// Walks one session through its life: start, two pending polls, approval, renewal and revocation.
// A second session is then used for expiry.
TEST_F(StandinTest, DeviceLoginRefreshRevokeAndExpiry) {
  // With 2, the polls in the loop are both answered "pending" and the third one is "authorized".
  options_.approve_after_polls = 2;
  StartService();
  const auto ctx = Context::Background();
  auto login = client_->StartDeviceLogin(ctx);
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_FALSE(login->device_code.empty());
  EXPECT_FALSE(login->user_code.empty());
  // The link holds the user code, not the device code, which the client keeps for polling.
  EXPECT_EQ(login->verification_uri_complete, service_->Origin() + "/device?code=" + login->user_code);
  EXPECT_EQ(login->expires_in, 600);
  EXPECT_EQ(login->interval, 5);

  for (int i = 0; i < 2; ++i) {
    auto pending = client_->PollDeviceToken(ctx, login->device_code);
    // Pending is a successful result, so a caller has to look at status and not just at the
    // absence of an error.
    ASSERT_TRUE(pending) << pending.error().text();
    EXPECT_EQ(pending->status, "pending");
    EXPECT_TRUE(pending->access_token.empty());
  }
  auto signed_in = client_->PollDeviceToken(ctx, login->device_code);
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_EQ(signed_in->status, "authorized");
  EXPECT_FALSE(signed_in->access_token.empty());
  EXPECT_EQ(signed_in->expires_in, 900);
  EXPECT_EQ(signed_in->user.id, "officer-1");
  EXPECT_EQ(signed_in->user.rank, "R4");
  EXPECT_EQ(signed_in->user.alliance_id, "al-7");
  EXPECT_FALSE(signed_in->user.admin);
  // The code is spent.
  auto again = client_->PollDeviceToken(ctx, login->device_code);
  ASSERT_FALSE(again);
  EXPECT_EQ(AsApiError(again.error())->status, 400);

  // Renewal rotates the refresh token; the old one is refused with 401.
  auto renewed = client_->Refresh(ctx, signed_in->refresh_token);
  ASSERT_TRUE(renewed) << renewed.error().text();
  // A caller has to store the new token after each renewal, because the one it used is spent.
  EXPECT_NE(renewed->refresh_token, signed_in->refresh_token);
  auto stale = client_->Refresh(ctx, signed_in->refresh_token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(AsApiError(stale.error())->status, 401);

  // Revocation ends the session.
  ASSERT_TRUE(client_->Revoke(ctx, renewed->access_token, renewed->refresh_token));
  auto revoked = client_->Refresh(ctx, renewed->refresh_token);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(AsApiError(revoked.error())->status, 401);

  // A session past its refresh lifetime is refused too.
  TokenResult second = SignIn();
  // One second past the lifetime. The session must be a fresh one: the first was revoked above and
  // would give 401 whatever the time.
  service_->Advance(std::chrono::seconds(options_.refresh_ttl + 1));
  auto expired = client_->Refresh(ctx, second.refresh_token);
  ASSERT_FALSE(expired);
  EXPECT_EQ(AsApiError(expired.error())->status, 401);
}

// Tries enrolment with a wrong alliance tag, then with the right identity, and checks that the
// result shows up in a later renewal.
TEST_F(StandinTest, EnrolmentIsCheckedAgainstTheVerifiedAccount) {
  StartService();
  const auto ctx = Context::Background();
  TokenResult session = SignIn();
  EXPECT_TRUE(session.user.observer.uid.empty());

  observe::Identity identity{"90017", "Officer", "1234", "al-7", "Seventh", "osv"};
  observe::Identity wrong_tag = identity;
  // Only the tag differs from the good identity, so the 403 can be put down to the tag alone.
  wrong_tag.alliance_abbr = "XYZ";
  auto refused = client_->EnrollObserver(ctx, session.access_token, session.refresh_token, wrong_tag);
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsApiError(refused.error())->status, 403);
  EXPECT_THAT(refused.error().text(), HasSubstr("alliance tag XYZ"));

  auto enrolled = client_->EnrollObserver(ctx, session.access_token, session.refresh_token, identity);
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  // The tag went out as "osv" and comes back as "OSV": the returned observer holds the service's
  // spelling, not the caller's.
  EXPECT_EQ(*enrolled, (Observer{"90017", "1234", "al-7", "OSV"}));
  const auto sent = service_->Received("/api/companion/v1/observer/enroll");
  ASSERT_EQ(sent.size(), 2u);
  // Index 1 is the accepted attempt, after the refused one. The alliance id "al-7" and the name
  // "Seventh" are part of the identity but are not sent.
  EXPECT_EQ(sent[1].body, R"({"allianceTag":"osv","gameName":"Officer","refreshToken":")" + session.refresh_token +
                              R"(","server":"1234","uid":"90017"})");

  // The observer comes with every later token result.
  auto renewed = client_->Refresh(ctx, session.refresh_token);
  ASSERT_TRUE(renewed);
  // Compares all four fields through the defaulted operator==.
  EXPECT_EQ(renewed->user.observer, *enrolled);
}

TEST_F(StandinTest, OnlyTheTrustedCertificateIsAccepted) {
  StartService();
  // The system store does not know the stand-in's certificate: verification is on.
  Client system = Client::New(service_->Origin());
  auto login = system.StartDeviceLogin(Context::Background());
  ASSERT_FALSE(login);
  // The handshake fails before there is an HTTP answer, so there is no status to report.
  EXPECT_FALSE(AsApiError(login.error()));
  EXPECT_THAT(login.error().text(), HasSubstr("POST " + service_->Origin() + "/api/companion/device/start: "));
}

// A listening socket that never answers: connections complete, requests wait forever.
class SilentListener {
 public:
  // Port 0 from the zeroed address lets the kernel choose a free port, which getsockname reads
  // back. The kernel completes connections into the backlog without an accept call, so a client
  // connects, sends and then waits.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Covers failures that bring no HTTP answer: the client's own time-out, a context deadline, a
// cancelled context and a closed port. Where error texts are checked for tokens, none may appear.
TEST(ClientTransport, TimeOutsCancellationAndRefusedConnections) {
  SilentListener silent;
  const std::string secret = "ref-very-secret-token";

  ClientOptions quick;
  // Replaces the default of 20000 ms so that this limit, not a context deadline, ends the call.
  quick.timeout = std::chrono::milliseconds(300);
  auto timed_out = Client::New(silent.Origin(), quick).Refresh(Context::Background(), secret);
  ASSERT_FALSE(timed_out);
  EXPECT_FALSE(AsApiError(timed_out.error()));
  EXPECT_THAT(timed_out.error().text(), HasSubstr("POST " + silent.Origin() + "/api/companion/token/refresh: "));
  EXPECT_THAT(timed_out.error().text(), Not(HasSubstr(secret)));

  // Here the client keeps its 20000 ms, so the 300 ms left in the context become the time-out and
  // the error counts as the deadline passing.
  const auto deadline = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto past_deadline = Client::New(silent.Origin()).Refresh(deadline, secret);
  ASSERT_FALSE(past_deadline);
  EXPECT_TRUE(past_deadline.error().Is(base::ErrorKind::kDeadlineExceeded)) << past_deadline.error().text();

  const auto cancelled = Context::WithCancel(Context::Background());
  // Cancelled before the call, so the exchange returns at its first context check and opens no
  // connection.
  cancelled.Cancel();
  auto not_sent = Client::New(silent.Origin()).Refresh(cancelled, secret);
  ASSERT_FALSE(not_sent);
  EXPECT_TRUE(not_sent.error().Is(base::ErrorKind::kCancelled));

  // A closed port: the listener is gone once its socket is closed.
  std::string closed_origin;
  {
    SilentListener gone;
    closed_origin = gone.Origin();
  }
  auto refused = Client::New(closed_origin).Revoke(Context::Background(), "acc-secret", secret);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(AsApiError(refused.error()));
  EXPECT_THAT(refused.error().text(), Not(HasSubstr(secret)));
  // Revoke puts this token in the Authorization header and the other in the body, so both places
  // are covered.
  EXPECT_THAT(refused.error().text(), Not(HasSubstr("acc-secret")));
}

// New only reads the origin and contacts nothing, so a host that does not exist will do.
TEST(ClientOrigin, TrailingSlashesAreRemoved) {
  EXPECT_EQ(Client::New("https://service.example///").BaseUrl(), "https://service.example");
  EXPECT_EQ(Client::New("https://service.example").BaseUrl(), "https://service.example");
}

}  // namespace
}  // namespace ostvald::syncclient
