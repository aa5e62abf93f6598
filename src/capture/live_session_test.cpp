#include "capture/live_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/files.h"
#include "capture/live_catchup.h"
#include "support/fake_clock.h"
#include "support/live_test_util.h"
#include "support/storage_fixtures.h"

namespace ostvald::capture {

// Reads the session's private state where the public counters do not show it.
class LiveSessionTestPeer {
 public:
  static const std::map<std::string, LiveConv>& Convs(const LiveSession& s) { return s.intake_.convs(); }
  static base::Result<int64_t> CatchUp(LiveSession& s) {
    std::lock_guard lock(s.mu_);
    return s.CatchUpFromPcap();
  }
  static base::Time LastCatchUp(const LiveSession& s) { return s.catch_up_.last(); }
};

namespace {

using testsupport::RawDb;
using testsupport::TcpConnection;
using testsupport::TempDir;
using namespace testutil;

constexpr const char* kAlliance = "a1b2c3d4e5f60718";

struct Fixture {
  TempDir dir;
  std::filesystem::path raw = dir / "raw.pcap";
  std::filesystem::path out = dir / "sessions" / "live.jsonl";  // data root: dir
  std::filesystem::path db = dir / "observer.db";
  GrowingCapture capture{raw};
  TcpConnection conn{capture.Builder(), "10.0.0.2", 50000, "203.0.113.5", 12051};

  int64_t StoredObservations() { return RawDb(db).Int("SELECT COUNT(*) FROM observations"); }
};

TEST(LiveSession, FollowsAGrowingCaptureFromLoginToStore) {
  Fixture f;
  auto session = NewLiveSession(f.raw.string(), f.out.string(), "7001", "", "", kAlliance);

  // Only the file header so far: waiting for the login, which is not an error.
  TickResult r = session->Tick();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_TRUE(session->Diag().waiting_identity);

  // The login arrives in two segments; the first alone is not enough.
  const base::Bytes login = LoginFrame("7001", "S1234");
  f.conn.Handshake().ClientSends(Part(login, 0, 7));
  f.capture.Flush();
  r = session->Tick();
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(session->Diag().waiting_identity);
  EXPECT_FALSE(std::filesystem::exists(f.out));

  // The rest of the login, one whole server frame and the start of a second.
  const base::Bytes first = RallyFrame("m1", kAlliance);
  const base::Bytes second = RallyFrame("m2", kAlliance, 2000);
  f.conn.ClientSends(Part(login, 7, login.size())).ServerSends(first).ServerSends(Part(second, 0, 9));
  f.capture.Flush();
  r = session->Tick();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.imported, 1);
  TickDiag d = session->Diag();
  EXPECT_FALSE(d.waiting_identity);
  EXPECT_GE(d.decoded_frames, 1);  // the first catch-up adds what it decodes from the file
  EXPECT_EQ(d.imported_total, 1);
  EXPECT_FALSE(d.last_tick_at.empty());
  EXPECT_EQ(session->identity().uid, "7001");
  EXPECT_EQ(session->identity().server, "1234");
  EXPECT_EQ(session->identity().alliance_id, kAlliance);
  EXPECT_EQ(f.StoredObservations(), 1);

  // The end of the cut frame, then a retransmission of the first: one new record only.
  f.conn.ServerSends(Part(second, 9, second.size())).ServerSendsAt(500001, base::ToString(first));
  f.capture.Flush();
  r = session->Tick();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.imported, 1);
  d = session->Diag();
  EXPECT_EQ(d.imported_total, 2);
  // Every frame but the handshake's bare ACK, which carries neither payload nor SYN.
  EXPECT_EQ(d.packets_seen, int64_t(f.capture.Builder().frames().size()) - 1);
  EXPECT_EQ(f.StoredObservations(), 2);
  auto lines = base::ReadFile(f.out);
  ASSERT_TRUE(lines);
  EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 2);
  // Committed server bytes are trimmed: nothing of the two frames is still held.
  for (const auto& [key, conv] : LiveSessionTestPeer::Convs(*session)) {
    EXPECT_TRUE(conv.s2c.bytes().empty()) << key;
    EXPECT_TRUE(conv.c2s.bytes().empty()) << key;
  }
  session->Close();
}

TEST(LiveSession, FailedImportIsRetriedFirstAndItsFramesAreNotDecodedAgain) {
  Fixture f;
  // A directory where the database should be: every open of the store fails.
  ASSERT_TRUE(base::MakeDirs(f.db));
  // No uid: no catch-up runs, so the frame counter shows the live pass alone.
  auto session = NewLiveSession(f.raw.string(), f.out.string(), "", "", "", kAlliance);
  f.conn.Handshake().ClientSends(LoginFrame("7001", "S1234")).ServerSends(RallyFrame("m1", kAlliance));
  f.capture.Flush();
  TickResult r = session->Tick();
  ASSERT_FALSE(r.status);
  TickDiag d = session->Diag();
  EXPECT_TRUE(d.pending_persist);
  EXPECT_EQ(d.pending_lines, 1);
  EXPECT_EQ(d.decoded_frames, 1);
  EXPECT_FALSE(d.last_error.empty());

  // While the import keeps failing, the conversation is not decoded again.
  r = session->Tick();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(session->Diag().decoded_frames, 1);

  std::filesystem::remove_all(f.db);
  f.conn.ServerSends(RallyFrame("m2", kAlliance));
  f.capture.Flush();
  r = session->Tick();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.imported, 2);
  d = session->Diag();
  EXPECT_FALSE(d.pending_persist);
  EXPECT_EQ(d.pending_lines, 0);
  EXPECT_EQ(d.decoded_frames, 2);
  EXPECT_EQ(d.last_error, "");
  EXPECT_EQ(f.StoredObservations(), 2);
}

TEST(LiveSession, ClientOfAConversationWithoutSynIsInferredFromTheSecondPacket) {
  Fixture f;
  auto session = NewLiveSession(f.raw.string(), f.out.string(), "7001", "", "", kAlliance);
  f.conn.ClientSends(LoginFrame("7001", "S1234"));  // no handshake was captured
  f.capture.Flush();
  ASSERT_TRUE(session->Tick().status);
  ASSERT_EQ(LiveSessionTestPeer::Convs(*session).size(), 1u);
  EXPECT_FALSE(LiveSessionTestPeer::Convs(*session).begin()->second.client_ok);
  EXPECT_TRUE(session->Diag().waiting_identity);

  f.conn.ServerSends(RallyFrame("m1", kAlliance));
  f.capture.Flush();
  TickResult r = session->Tick();
  ASSERT_TRUE(r.status) << r.status.error().text();
  const LiveConv& conv = LiveSessionTestPeer::Convs(*session).begin()->second;
  EXPECT_TRUE(conv.client_ok);
  EXPECT_EQ(conv.client.String(), "10.0.0.2:50000");
  EXPECT_EQ(r.imported, 1);
}

TEST(LiveSession, IdentityGuardsRefuseEveryTick) {
  struct Case {
    const char* uid;
    const char* server;
    const char* tag;
    const char* want;
  } cases[] = {
      {"7001", "", "", "refusing capture for UID 8002; allowed disposable UID is 7001"},
      {"8002", "99", "", "refusing capture for server 1234; enrolled observer server is 99"},
      {"8002", "", "OSV", "refusing capture for alliance XYZ; enrolled observer alliance is OSV"},
  };
  // The rally names the observer's alliance by its tag.
  const base::Bytes rally = CommandFrame(
      "push.alliance.march.create",
      ObjectBuilder().Put("teamUuid", "t1").PutObject(
          "leader", ObjectBuilder().Put("uuid", "m1").Put("ownerUid", "8001").Put("allianceId", kAlliance).Put(
                        "allianceAbbr", "XYZ").PutLong("power", 1000)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Fixture f;
    auto session = NewLiveSession(f.raw.string(), f.out.string(), c.uid, c.server, c.tag, kAlliance);
    // Waiting for a login first must not hide the refusal that follows.
    TickResult waiting = session->Tick();
    ASSERT_TRUE(waiting.status);
    EXPECT_FALSE(waiting.refused);
    f.conn.Handshake().ClientSends(LoginFrame("8002", "S1234")).ServerSends(rally);
    f.capture.Flush();
    for (int i = 0; i < 2; i++) {
      TickResult r = session->Tick();
      ASSERT_FALSE(r.status) << c.want;
      EXPECT_TRUE(r.refused);
      EXPECT_EQ(r.status.error().text(), c.want);
      EXPECT_EQ(session->Diag().last_error, c.want);
    }
    EXPECT_FALSE(std::filesystem::exists(f.db) && f.StoredObservations() > 0) << "nothing of a refused capture is stored";
  }
}

// Bad input in the capture file while the session follows it: each case starts from a
// session that has stored one rally, then damages the file or the stream. What was stored
// stays exactly as it was, the error (if any) says what is wrong, and where the file can
// still be read a later rally is stored as usual.
TEST(LiveSession, BadInputOnAGrowingCaptureLosesNothing) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> damage;
    std::string error;    // the end of the tick's error, "" when the tick succeeds
    bool recovers;        // a rally sent afterwards is stored
  };
  const Case cases[] = {
      {"a record length beyond any frame",
       [](Fixture& f) {
         base::Bytes header(16, 0);
         for (int i : {8, 12}) header[size_t(i)] = 0xff, header[size_t(i + 1)] = 0xff, header[size_t(i + 2)] = 0xff,
                                header[size_t(i + 3)] = 0x7f;
         f.capture.AppendBytes(header);
       },
       "claims 2147483647 bytes (more than 16777216); the capture file is corrupt",
       false},
      {"half a record header", [](Fixture& f) { f.capture.AppendBytes(base::Bytes(9, 0x01)); }, "", false},
      {"bytes that are no frame in the game stream",
       [](Fixture& f) {
         f.conn.ServerSends(std::string(64, '\xff'));
         f.capture.Flush();
       },
       "", false},
      {"the file replaced by an empty capture",
       [](Fixture& f) {
         std::filesystem::remove(f.raw);
         ASSERT_TRUE(base::WriteFile(f.raw, base::ToString(testsupport::ClassicGlobalHeader(f.capture.Builder().link_type())), 0600));
       },
       "", false},
      {"another account's login on a reconnect",
       [](Fixture& f) {
         TcpConnection other(f.capture.Builder(), "10.0.0.2", 50001, "203.0.113.5", 12051);
         other.Handshake().ClientSends(LoginFrame("8002", "S1234")).ServerSends(RallyFrame("x1", kAlliance));
         f.capture.Flush();
       },
       "refusing capture for UID 8002; allowed disposable UID is 7001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto session = NewLiveSession(f.raw.string(), f.out.string(), "7001", "", "", kAlliance);
    f.conn.Handshake().ClientSends(LoginFrame("7001", "S1234")).ServerSends(RallyFrame("m1", kAlliance));
    f.capture.Flush();
    ASSERT_TRUE(session->Tick().status);
    ASSERT_EQ(f.StoredObservations(), 1);
    const auto stored = [&] { return RawDb(f.db).Rows("SELECT id, observed_at, raw_json FROM observations ORDER BY id"); };
    const auto rows = stored();

    c.damage(f);
    for (int i = 0; i < 2; ++i) {
      TickResult r = session->Tick();
      if (c.error.empty()) {
        EXPECT_TRUE(r.status) << r.status.error().text();
      } else {
        ASSERT_FALSE(r.status);
        EXPECT_TRUE(r.status.error().text().ends_with(c.error)) << r.status.error().text();
      }
    }
    EXPECT_EQ(stored(), rows);

    if (c.recovers) {
      f.conn.ServerSends(RallyFrame("m2", kAlliance, 2000));
      f.capture.Flush();
      ASSERT_TRUE(session->Tick().status);
      EXPECT_EQ(f.StoredObservations(), 2);
    }
    session->Close();
  }
}

TEST(LiveSession, AReconnectWithTheObserversLoginIsDecodedAndItsClientStreamDropped) {
  Fixture f;
  auto session = NewLiveSession(f.raw.string(), f.out.string(), "7001", "", "", kAlliance);
  f.conn.Handshake().ClientSends(LoginFrame("7001", "S1234")).ServerSends(RallyFrame("m1", kAlliance));
  f.capture.Flush();
  ASSERT_TRUE(session->Tick().status);
  TcpConnection again(f.capture.Builder(), "10.0.0.2", 50001, "203.0.113.5", 12051);
  again.Handshake().ClientSends(LoginFrame("7001", "S1234")).ServerSends(RallyFrame("m2", kAlliance, 2000));
  // A second reconnect that never logs in: its client stream is searched only so far.
  TcpConnection chat(f.capture.Builder(), "10.0.0.2", 50002, "203.0.113.5", 12051);
  chat.Handshake().ClientSends(std::string(kReconnectLoginBytes + 10, 'c'));
  f.capture.Flush();
  TickResult r = session->Tick();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(f.StoredObservations(), 2);
  for (const auto& [key, conv] : LiveSessionTestPeer::Convs(*session)) {
    EXPECT_TRUE(conv.skip_c2s) << key;
    EXPECT_TRUE(conv.c2s.bytes().empty()) << key;
  }
  session->Close();
}

TEST(LiveSession, CatchUpNeedsAWholeHeaderAndImportsOnlyWhenItDecodesMore) {
  Fixture f;
  auto session = NewLiveSession(f.raw.string(), f.out.string(), "7001", "", "", kAlliance);
  std::filesystem::resize_file(f.raw, 23);
  ASSERT_EQ(LiveSessionTestPeer::CatchUp(*session).value_or(-1), 0);
  EXPECT_FALSE(LiveSessionTestPeer::LastCatchUp(*session).IsZero());

  std::filesystem::remove(f.raw);
  GrowingCapture capture(f.raw);
  TcpConnection conn(capture.Builder(), "10.0.0.2", 50000, "203.0.113.5", 12051);
  conn.Handshake().ClientSends(LoginFrame("7001", "S1234")).ServerSends(RallyFrame("m1", kAlliance));
  capture.Flush();
  // The live pass imports the record and the first catch-up finds nothing new to count.
  TickResult r = session->Tick();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(session->Diag().imported_total, 1);
  const int64_t frames = session->Diag().decoded_frames;
  EXPECT_EQ(LiveSessionTestPeer::CatchUp(*session).value_or(-1), 0);
  EXPECT_EQ(session->Diag().decoded_frames, frames);
  EXPECT_EQ(f.StoredObservations(), 1);
}

TEST(LiveSession, CatchUpRecoversAFrameTheLivePassNeverSaw) {
  Fixture f;
  auto session = NewLiveSession(f.raw.string(), f.out.string(), "7001", "", "", kAlliance);
  f.conn.Handshake().ClientSends(LoginFrame("7001", "S1234")).ServerSends(RallyFrame("m1", kAlliance));
  f.capture.Flush();
  ASSERT_TRUE(session->Tick().status);
  // Whatever the live pass has not decoded (here: packets it has not read yet) the catch-up
  // finds in the whole file; the record already stored is not counted again.
  TcpConnection other(f.capture.Builder(), "10.0.0.2", 50001, "203.0.113.5", 12051);
  const base::Bytes frame = RallyFrame("m9", kAlliance, 9000);
  other.Handshake().ServerSends(frame);
  f.capture.Flush();
  EXPECT_EQ(LiveSessionTestPeer::CatchUp(*session).value_or(-1), 1);
  EXPECT_EQ(f.StoredObservations(), 2);
}

TEST(LiveSession, PeriodicCatchUpRunsOnlyAfterTheLivePassLostSomething) {
  testsupport::FakeClock clock(base::Time::FromUnix(1797400000));
  base::ScopedClock use_clock(&clock);
  Fixture f;
  auto session = NewLiveSession(f.raw.string(), f.out.string(), "7001", "", "", kAlliance);
  f.conn.Handshake().ClientSends(LoginFrame("7001", "S1234")).ServerSends(RallyFrame("m1", kAlliance));
  f.capture.Flush();
  ASSERT_TRUE(session->Tick().status);
  const base::Time first = LiveSessionTestPeer::LastCatchUp(*session);
  EXPECT_EQ(first, clock.Now());  // the first catch-up always runs

  // A healthy live pass: 25 s later, new frames decode and no catch-up runs.
  clock.Advance(std::chrono::seconds(25));
  f.conn.ServerSends(RallyFrame("m2", kAlliance));
  f.capture.Flush();
  ASSERT_TRUE(session->Tick().status);
  EXPECT_EQ(LiveSessionTestPeer::LastCatchUp(*session), first);
  EXPECT_EQ(f.StoredObservations(), 2);

  // A frame whose body is no object is lost to the live pass: the next due catch-up runs.
  f.conn.ServerSends(testsupport::WriteFrame(base::AsBytes("not an object"))).ServerSends(RallyFrame("m3", kAlliance));
  f.capture.Flush();
  ASSERT_TRUE(session->Tick().status);
  EXPECT_EQ(LiveSessionTestPeer::LastCatchUp(*session), clock.Now());

  // Without the option the catch-up keeps its fixed cadence.
  session->SetCatchUpOnlyAfterLoss(false);
  clock.Advance(std::chrono::seconds(21));
  ASSERT_TRUE(session->Tick().status);
  EXPECT_EQ(LiveSessionTestPeer::LastCatchUp(*session), clock.Now());
  EXPECT_EQ(f.StoredObservations(), 3);
}

TEST(FinalizeCapture, DecodesIntoTheGivenDatabaseOrFallsBackToTheReplay) {
  {
    Fixture f;
    f.conn.Handshake().ClientSends(LoginFrame("7001", "S1234")).ServerSends(RallyFrame("m1", kAlliance));
    f.capture.Flush();
    const std::filesystem::path other = f.dir / "elsewhere" / "other.db";
    auto st = FinalizeCapture(f.raw.string(), f.out.string(), "7001", "", "", "", other.string());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(RawDb(other).Int("SELECT COUNT(*) FROM observations"), 1);
    EXPECT_EQ(RawDb(other).Text("SELECT uid FROM observer_identity"), "7001");
    EXPECT_FALSE(std::filesystem::exists(f.db));
    EXPECT_EQ(std::filesystem::status(f.out).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  {
    // No login and no uid: the in-memory pass refuses, the replay decodes without identity.
    Fixture f;
    f.conn.Handshake().ServerSends(RallyFrame("m1", kAlliance));
    f.capture.Flush();
    auto st = FinalizeCapture(f.raw.string(), f.out.string(), "", "", "", "");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(f.StoredObservations(), 1);
  }
  {
    // Another account's capture: the replay's refusal, and no output left behind.
    Fixture f;
    f.conn.Handshake().ClientSends(LoginFrame("8002", "S1234")).ServerSends(RallyFrame("m1", kAlliance));
    f.capture.Flush();
    auto st = FinalizeCapture(f.raw.string(), f.out.string(), "7001", "", "", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "refusing capture for UID 8002; allowed disposable UID is 7001");
    EXPECT_FALSE(std::filesystem::exists(f.out));
  }
}

TEST(LiveSessionHelpers, SanitizeLiveErr) {
  EXPECT_EQ(SanitizeLiveErr(base::Status()), "");
  EXPECT_EQ(SanitizeLiveErr(base::Error("bad Authorization header")), "live decode error (details withheld)");
  EXPECT_EQ(SanitizeLiveErr(base::Error("refresh TOKEN expired")), "live decode error (details withheld)");
  EXPECT_EQ(SanitizeLiveErr(base::Error("open x: no such file")), "open x: no such file");
  const std::string long_text(300, 'x');
  EXPECT_EQ(SanitizeLiveErr(base::Error(long_text)), std::string(240, 'x') + "…");
  // A cut inside a multi-byte character backs off to its start.
  const std::string accents = std::string(239, 'x') + "é" + std::string(10, 'y');
  EXPECT_EQ(SanitizeLiveErr(base::Error(accents)), std::string(239, 'x') + "…");
}

TEST(LiveSessionHelpers, LooksLikeGameAllianceId) {
  struct {
    const char* id;
    bool want;
  } cases[] = {{"a1b2c3d4e5f60718", true}, {" A1B2C3D4E5F60718 ", true}, {"a1b2c3d4e5f6071", false},
               {"a1b2c3d4e5f6071g", false}, {"", false}, {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
               {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", false}};
  for (const auto& c : cases) EXPECT_EQ(LooksLikeGameAllianceId(c.id), c.want) << c.id;
}

TEST(LiveSessionHelpers, PendingRecordsAreCappedToTheNewest) {
  std::vector<observe::Observation> records;
  size_t bytes = 0;
  for (int i = 0; bytes <= kMaxPendingLineBytes + 50; ++i) {
    observe::Observation o;
    o.uuid = "m" + std::to_string(i);
    o.owner_name = std::string(200, 'x');
    bytes += observe::ObservationJson(o).size() + 1;
    records.push_back(std::move(o));
  }
  const size_t all = records.size();
  const std::string newest = records.back().uuid;
  ASSERT_TRUE(CapPendingRecords(records, bytes));
  EXPECT_LE(bytes, kMaxPendingLineBytes);
  EXPECT_LT(records.size(), all);
  EXPECT_EQ(records.back().uuid, newest);
  size_t left = 0;
  for (const auto& o : records) left += observe::ObservationJson(o).size() + 1;
  EXPECT_EQ(left, bytes);
  EXPECT_FALSE(CapPendingRecords(records, bytes));
}

TEST(LiveSessionHelpers, DiagJsonLeavesOutEmptyTexts) {
  TickDiag d;
  d.pending_lines = 3;
  EXPECT_EQ(TickDiagJson(d),
            R"({"waitingIdentity":false,"pendingPersist":false,"pendingLines":3,"importedTotal":0,"decodedFrames":0,"packetsSeen":0})");
  d.last_error = "x";
  d.last_tick_at = "2026-12-16T08:00:00Z";
  EXPECT_NE(TickDiagJson(d).find(R"("lastError":"x","lastTickAt":"2026-12-16T08:00:00Z"})"), std::string::npos);
}

TEST(LiveSessionHelpers, VsBoardSignature) {
  observe::VsDayMap a;
  a[2].rows = {{.uid = "b", .score = 7}};
  a[1].rows = {{.uid = "z", .name = "Zed", .score = 1}, {.uid = "a", .score = 5}};
  EXPECT_EQ(VsBoardSig(a), "1:a=5;z=1;|2:b=7;|");
  observe::VsDayMap b = a;
  std::swap(b[1].rows[0], b[1].rows[1]);
  b[1].rows[0].name = "renamed";
  EXPECT_EQ(VsBoardSig(b), VsBoardSig(a));
  b[2].rows[0].score = 8;
  EXPECT_NE(VsBoardSig(b), VsBoardSig(a));
  EXPECT_EQ(VsBoardSig({}), "");
}

}  // namespace
}  // namespace ostvald::capture
