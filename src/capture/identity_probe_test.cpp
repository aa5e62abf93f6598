/*
 * Checks the identity functions, the frame loop and the data paths on traffic built in memory.
 * Small builders make login and march frames; these are fed to the decoders as plain byte streams,
 * or sent through made-up TCP connections whose capture is parsed back or written to a temporary
 * folder. Most decoders are seeded with uid 7001, the owner of every march built here, so the
 * marches count as the observer's own. Expected values are exact counts, byte offsets and error
 * texts, so a change of wording in the code has to be made here as well.
 */
#include "capture/identity_probe.h"
#include "capture/frame_loop.h"

#include <sstream>

#include <gtest/gtest.h>

#include "capture/capture_input.h"
#include "capture/data_paths.h"
#include "support/pcap_writer.h"
#include "support/sfs_encoder.h"
#include "support/storage_fixtures.h"

namespace ostvald::capture {
namespace {

namespace ts = testsupport;

// A frame DecodeLoginIdentity accepts as a login. It carries nothing but the uid and the zone, so
// any name or alliance a test sees later must have come from the server side. The zone "S1012" is
// read back as server "1012".
base::Bytes LoginFrame(const std::string& uid, const std::string& zone) {
  return ts::WriteFrame(ts::ObjectBuilder()
                            .PutByte("c", 0)
                            .PutShort("a", 1)
                            .PutObject("p", ts::ObjectBuilder().Put("un", uid).Put("zn", zone))
                            .Build());
}

// The parameters sit two levels down: the outer "p" holds the command's name next to a "p" of its
// own.
base::Bytes CommandFrame(const std::string& command, const ts::ObjectBuilder& params) {
  auto p = ts::ObjectBuilder().Put("c", command).PutObject("p", params);
  return ts::WriteFrame(ts::ObjectBuilder().PutByte("c", 1).PutShort("a", 13).PutObject("p", p).Build());
}

// One such march brings the owner's name and the alliance's id, tag and name together, all that a
// probe for uid 7001 looks for. `uuid` tells the marches apart, so tests can check their order.
base::Bytes OwnMarch(const std::string& uuid) {
  auto m = ts::ObjectBuilder().Put("uuid", uuid).Put("ownerUid", "7001").Put("ownerName", "Officer");
  m.Put("allianceId", "a1b2").Put("allianceAbbr", "ABC").Put("allianceName", "Alliance").PutLong("power", 5000);
  return CommandFrame("push.world.march.new", ts::ObjectBuilder().PutObject("march", m));
}

TEST(DataPaths, RootIsTheOutputFolderOrItsParentForSessionsAndObservations) {
  const struct {
    const char* out;
    const char* root;
  } cases[] = {
      {"data/sessions/latest.jsonl", "data"},
      {"data/observations/x.jsonl", "data"},
      {"reports/x.jsonl", "reports"},
      {"x.jsonl", ""},
      {"/tmp/a/sessions/s.jsonl", "/tmp/a"},
  };
  // Only a last folder called "sessions" or "observations" is stepped out of; "reports" is itself
  // the root. A bare file name gives an empty root, and so a database path that is just
  // "observer.db".
  for (const auto& c : cases) {
    const DataPaths p = DataPathsForOutput(c.out);
    EXPECT_EQ(p.root, c.root) << c.out;
    EXPECT_EQ(p.database, std::filesystem::path(c.root) / "observer.db") << c.out;
  }
  const DataPaths p = DataPathsUnder("data");
  EXPECT_EQ(p.discovery, "data/discovery");
  EXPECT_EQ(p.raw_decoded, "data/raw-decoded");
  EXPECT_EQ(p.export_path, "data/observations/observations.jsonl");
}

TEST(MergeIdentity, NonEmptyFieldsOfTheUpdateWin) {
  // The fields are given by position: uid, name, server, alliance id, alliance name, alliance tag.
  observe::Identity base{"1", "Old", "12", "a1", "Alliance", "ABC"};
  EXPECT_EQ(MergeIdentity(base, {"", "New", "", "", "", "XYZ"}),
            (observe::Identity{"1", "New", "12", "a1", "Alliance", "XYZ"}));
  EXPECT_EQ(MergeIdentity(base, {}), base);
}

TEST(MissingLoginIdentity, ExplainsWhatWasCaptured) {
  EXPECT_EQ(MissingLoginIdentityError(0, {}).text(),
            "waiting for observed login identity; no packets were captured (check adapter selection, Wi-Fi/VPN route, "
            "and that Npcap was Ready before Ostvald opened)");
  // Only the `tls` flag matters to the count, so conversations without endpoints or packets will
  // do: one of three set leaves 2 plain ones.
  std::vector<pcap::Conversation> conversations(3);
  conversations[0].tls = true;
  EXPECT_EQ(MissingLoginIdentityError(40, conversations).text(),
            "waiting for observed login identity; captured 40 packets / 2 plain conversation(s) but no decodable login "
            "envelope was found (login may have happened before capture was Ready, or the adapter missed the route). "
            "No game data was stored; existing SQLite observations were left unchanged");
  for (auto& c : conversations) c.tls = true;
  EXPECT_EQ(MissingLoginIdentityError(40, conversations).text(),
            "waiting for observed login identity; captured 40 packets across 3 conversation(s) but all were "
            "TLS/unreadable for login (filter/ports may have missed the game login socket)");
}

TEST(DecodeStreams, LoginAndIncomingCommands) {
  // The object that is no login must be passed over, and the second login must not be reached.
  base::Bytes up;
  base::AppendBytes(up, ts::WriteFrame(ts::ObjectBuilder().Put("x", "not a login").Build()));
  base::AppendBytes(up, LoginFrame("7001", "S1012"));
  base::AppendBytes(up, LoginFrame("9999", "S1013"));
  auto id = DecodeLoginIdentity(up);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uid, "7001");  // the first login of a stream
  EXPECT_EQ(id->server, "1012");
  EXPECT_FALSE(DecodeLoginIdentity(base::Bytes{0x00, 0x00}));

  base::Bytes down;
  base::AppendBytes(down, OwnMarch("m1"));
  base::AppendBytes(down, ts::WriteFrame(base::Bytes{0x12, 0x00}));  // a body that is no object: skipped
  base::AppendBytes(down, ts::WriteFrame(ts::ObjectBuilder().Put("x", "no command").Build()));
  base::AppendBytes(down, OwnMarch("m2"));
  base::AppendBytes(down, base::Bytes{0x80, 0x00});  // cut inside a frame: the end
  std::ostringstream lines;
  observe::Decoder decoder(&lines, "7001", "a1b2");
  const FrameLoopResult read = DecodeFrames(down, 0, decoder);
  // Three objects are m1, the one without a command, and m2; only the two marches become records,
  // hence the decoder's count of 2. The body that is no object is the one undecodable frame, while
  // the cut frame at the end counts as neither.
  EXPECT_EQ(read.objects, 3);
  EXPECT_EQ(read.undecodable, 1);
  EXPECT_EQ(read.end, int64_t(down.size()) - 2);  // the cut frame is left for later
  EXPECT_EQ(decoder.Count(), 2);

  // A long stream is read on a second thread; the decoder still gets every object, in order.
  base::Bytes lots;
  int marches = 0;
  // 1 MiB is well above the 256 KiB from which DecodeFrames uses its reader thread. A body that is
  // no object follows every 500th march, to show that skipping one upsets neither order nor count.
  while (lots.size() < 1024 * 1024) {
    base::AppendBytes(lots, OwnMarch("m" + std::to_string(marches++)));
    if (marches % 500 == 0) base::AppendBytes(lots, ts::WriteFrame(base::Bytes{0x12, 0x00}));
  }
  base::AppendBytes(lots, base::Bytes{0x80, 0x00});
  std::ostringstream long_lines;
  observe::Decoder long_decoder(&long_lines, "7001", "a1b2");
  const FrameLoopResult long_read = DecodeFrames(lots, 0, long_decoder);
  EXPECT_EQ(long_read.objects, marches);
  EXPECT_EQ(long_read.end, int64_t(lots.size()) - 2);
  EXPECT_EQ(long_decoder.Count(), marches);
  std::istringstream written(long_lines.str());
  int at = 0;
  // The closing quote is part of the search, so that "m1" is not found in a line holding "m10".
  for (std::string line; std::getline(written, line); ++at)
    ASSERT_NE(line.find("\"uuid\":\"m" + std::to_string(at) + "\""), std::string::npos) << line;
  EXPECT_EQ(at, marches);
}

// The march uuids of the decoder's lines, in order.
std::vector<std::string> MarchIds(const std::string& lines) {
  std::vector<std::string> ids;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("\"uuid\":\"");
    // 8 is the length of the searched text, so `at + 8` is where the id starts and the next quote
    // is where it ends. Lines without a uuid are left out.
    if (at != std::string::npos) ids.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
  }
  return ids;
}

TEST(DecodeFrames, DoneEndsTheLoopAtTheObjectThatCompletedIt) {
  // A short stream read on this thread and a long one read on a second: the loop ends just
  // past the object after which `done` said yes, and the decoder saw nothing beyond it.
  for (const size_t size : {size_t(4096), size_t(1024 * 1024)}) {
    base::Bytes down;
    int64_t third_end = 0;
    for (int i = 0; down.size() < size; ++i) {
      base::AppendBytes(down, OwnMarch("m" + std::to_string(i)));
      // The stream's size right after the third march is the offset at which the loop has to stop.
      if (i == 2) third_end = int64_t(down.size());
    }
    std::ostringstream lines;
    observe::Decoder decoder(&lines, "7001", "a1b2");
    // Each march makes one record, so the count reaches 3 on the third object. On the long stream
    // the reader may have queued more by then; the end must come from the object handled last, not
    // from how far the reader got.
    const FrameLoopResult r = DecodeFrames(down, 0, decoder, {}, {}, [&] { return decoder.Count() == 3; });
    EXPECT_EQ(r.objects, 3) << size;
    EXPECT_EQ(r.end, third_end) << size;
    EXPECT_FALSE(r.ran_out) << size;
    EXPECT_EQ(MarchIds(lines.str()), (std::vector<std::string>{"m0", "m1", "m2"})) << size;
  }
}


TEST(DecodeStreams, AStreamReadInWindowsDecodesAsTheWholeStream) {
  // Marches, bodies that are no object, frames split over segments of odd sizes, and a frame
  // cut at the end; read whole and in windows from smaller than a frame to the whole stream.
  base::Bytes down;
  // The extra bodies follow marches 0, 7, 14 and so on up to 56, which makes the 9 undecodable
  // frames expected below.
  for (int i = 0; i < 60; ++i) {
    base::AppendBytes(down, OwnMarch("m" + std::to_string(i)));
    if (i % 7 == 0) base::AppendBytes(down, ts::WriteFrame(base::Bytes{0x12, 0x00}));
  }
  base::AppendBytes(down, base::Bytes{0x80, 0x00});
  ts::CaptureBuilder b(ts::kLinkRawIp);
  ts::TcpConnection conn(b, "10.0.0.2", 50000, "1.2.3.4", 12051);
  conn.Handshake();
  // Segment sizes run 1, 8, 57, 400, 807 and on, never above 997, so frame borders and segment
  // borders rarely agree. `at` moves by the old step before the next one is worked out, and the
  // last segment is cut to what is left.
  for (size_t at = 0, step = 1; at < down.size(); at += step, step = step * 7 % 997 + 1)
    conn.ServerSends(base::ByteView(down).subspan(at, std::min(step, down.size() - at)));
  const base::Bytes file = b.Classic();
  auto packets = pcap::Parse(file);
  ASSERT_TRUE(packets);
  const pcap::Conversation conv = pcap::Conversations(*packets)[0];
  const pcap::DirectionStream stream = conv.ServerToClient(*conv.ClientEndpoint());
  // The rebuilt stream must equal the input first; otherwise a difference below could come from
  // the reassembly instead of the windows.
  ASSERT_EQ(stream.ReadAll(), down);

  std::ostringstream whole_lines;
  observe::Decoder whole_decoder(&whole_lines, "7001", "a1b2");
  const FrameLoopResult whole = DecodeFrames(down, 0, whole_decoder);
  // With a window of 1 or 5 no whole frame fits at first: nothing is consumed and the window
  // doubles (5, 10, 20 and so on) until one does. A frame cut by a window's end is read again
  // without being counted, so the totals must not depend on the window.
  for (int64_t window : {int64_t(1), int64_t(5), int64_t(64), int64_t(300), int64_t(4096), kStreamWindow}) {
    std::ostringstream lines;
    observe::Decoder decoder(&lines, "7001", "a1b2");
    int64_t last_progress = 0;
    const FrameLoopResult r = DecodeStream(stream, decoder, [&](int64_t consumed) { last_progress = consumed; }, window);
    EXPECT_EQ(r.objects, whole.objects) << window;
    EXPECT_EQ(r.undecodable, whole.undecodable) << window;
    EXPECT_EQ(r.end, whole.end) << window;
    // Progress is counted from the start of the stream, not of the window, so its last call names
    // the same end as the whole read.
    EXPECT_EQ(last_progress, whole.end) << window;
    EXPECT_EQ(MarchIds(lines.str()), MarchIds(whole_lines.str())) << window;
  }
  EXPECT_EQ(whole.objects, 60);
  EXPECT_EQ(whole.undecodable, 9);
  EXPECT_EQ(MarchIds(whole_lines.str()).size(), 60u);
  EXPECT_EQ(whole.end, int64_t(down.size()) - 2);
}

TEST(ProbeObserverIdentity, LastLoginWinsAndGuardsRefuse) {
  ts::TempDir dir;
  ts::CaptureBuilder capture;
  ts::TcpConnection first(capture, "192.168.1.20", 50001, "203.0.113.10", 12051);
  // The march belongs to 7001, not to this login's 5555, so it cannot supply the observer's name
  // here.
  first.Handshake().ClientSends(LoginFrame("5555", "S1012")).ServerSends(OwnMarch("x"));
  ts::TcpConnection second(capture, "192.168.1.20", 50002, "203.0.113.10", 12051);
  // More payload puts this conversation first in order; the other one's login wins.
  second.Handshake().ClientSends(LoginFrame("7001", "S1012")).ServerSends(OwnMarch("m1")).ServerSends(OwnMarch("m2"));
  const auto file = dir / "two-logins.pcap";
  ASSERT_TRUE(capture.WriteClassic(file));

  auto input = LoadCapture(file);
  ASSERT_TRUE(input);
  ASSERT_EQ(input->conversations.size(), 2u);
  EXPECT_EQ(input->conversations[0].a.port, 50002);
  // 5555 logged in on the connection opened first, yet wins because its conversation is second in
  // order: order decides, not time.
  EXPECT_EQ(FindLoginIdentity(input->conversations)->uid, "5555");

  auto id = ProbeObserverIdentity(file, "1012", "abc");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->uid, "5555");
  EXPECT_EQ(ProbeObserverIdentity(file, "1013", "").error().text(),
            "refusing enrollment for server 1012; verified profile server is 1013");

  // The probe learns the alliance from the observer's own march.
  ts::CaptureBuilder own;
  ts::TcpConnection conn(own, "192.168.1.20", 50003, "203.0.113.10", 12051);
  conn.Handshake().ClientSends(LoginFrame("7001", "S1012")).ServerSends(OwnMarch("m1"));
  const auto own_file = dir / "own.pcap";
  ASSERT_TRUE(own.WriteClassic(own_file));
  // Empty expectations switch both guards off, so this shows the bare result: uid and server from
  // the login, the rest from the march.
  id = ProbeObserverIdentity(own_file, "", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (observe::Identity{"7001", "Officer", "1012", "a1b2", "Alliance", "ABC"}));
  // The same capture fails once a tag is expected, which shows that the guard sees the tag the
  // probe learnt, as the login frame has none.
  EXPECT_EQ(ProbeObserverIdentity(own_file, "", "XYZ").error().text(),
            "refusing enrollment for alliance ABC; verified profile alliance is XYZ");

  // Server traffic that would name the observer is not enough: without a login there is no uid to
  // start from, and the probe is not run.
  ts::CaptureBuilder silent;
  ts::TcpConnection quiet(silent, "192.168.1.20", 50004, "203.0.113.10", 12051);
  quiet.Handshake().ServerSends(OwnMarch("m1"));
  ASSERT_TRUE(silent.WriteClassic(dir / "silent.pcap"));
  EXPECT_EQ(ProbeObserverIdentity(dir / "silent.pcap", "", "").error().text(),
            "waiting for observed login identity; no game UID was enrolled");
  // A file that cannot be loaded is reported as the loader's own error, before any login is looked
  // for.
  EXPECT_TRUE(ProbeObserverIdentity(dir / "missing.pcap", "", "").error().text().starts_with("read capture: "));
}

}  // namespace
}  // namespace ostvald::capture
