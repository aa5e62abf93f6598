// Writes a realistic synthetic game session as a capture file: the client's login in the
// client-to-server stream, then minutes of play on the game connection (world-march pushes
// with army blobs and world-march protobufs, rallies, the officer's screens, mails,
// activity and virus pushes), for the observer's alliance and for others, beside TLS side
// connections. The capture is written as it is made, so it can be gigabytes long.
//
// With -expect it also writes what a replay must find (own-alliance lines, stored
// observations, formations, current formations, boards), for end-to-end tests.
//
//   ostvald-simulate -out FILE [-expect FILE.json] [-seed N] [-players N] [-minutes N]
//                    [-size-mb N] [-screens all|none|boards,league,trucks,desert,canyon,mails,virus]
//                    [-tls N] [-mss N] [-retransmit PERMILLE] [-reorder PERMILLE] [-frames plain|mixed]
//                    [-format classic|pcapng] [-byte-order little|big] [-ns] [-vlan] [-ipv6]
//                    [-uid UID] [-name NAME] [-alliance ID] [-tag TAG] [-server N] [-reconnect MINUTES]
//                    [-own-share PERCENT] [-hostile-names]
//
// -hostile-names gives every other player, alliance and alliance tag a name made of markup
// (an image whose error handler calls alert, a script element, an SVG with an onload
// handler), as a player could choose it, so that tests can check that every view shows
// such names as text and runs nothing.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assets/heroes.h"
#include "base/json_writer.h"
#include "support/boards_session.h"
#include "support/boards_virus.h"
#include "support/pcap_writer.h"
#include "support/proto_writer.h"
#include "support/sfs_encoder.h"

namespace ts = ostvald::testsupport;
using ostvald::base::ByteOrder;
using ostvald::base::Bytes;
using ostvald::base::ByteView;

namespace {

struct Options {
  std::string out;
  std::string expect;
  uint64_t seed = 1;
  int players = 20;
  int minutes = 30;
  int64_t size_mb = 0;  // when set, play goes on until the capture is this large
  std::set<std::string> screens = {"boards", "league", "trucks", "desert", "canyon", "mails", "virus"};
  int tls = 3;
  int mss = 1448;
  int retransmit = 10;  // per mille of segments
  int reorder = 10;
  bool mixed_frames = true;
  bool pcapng = false;
  ByteOrder order = ByteOrder::kLittle;
  bool nanoseconds = false;
  bool vlan = false;
  bool ipv6 = false;
  std::string uid = "7001";
  std::string name = "Officer";
  std::string alliance = "a1b2";
  std::string tag = "ABC";
  int64_t server = 12;
  int own_share = 50;  // percent of the other players who are in the observer's alliance
  int reconnect = 60;  // the client opens a new game connection (and logs in again) this often
  bool hostile_names = false;
};

// The names -hostile-names gives: each would run script if a page put it in as markup.
constexpr const char* kHostileMember = "<img src=x onerror=alert(1)>";
constexpr const char* kHostileRival = "<svg onload=alert(2)>";
constexpr const char* kHostileAlliance = "<script>alert(3)</script>";
constexpr const char* kHostileOther = "\"><img src=x onerror=alert(4)>";
constexpr const char* kHostileTag = "<b>";

const std::set<std::string> kAllScreens = {"boards", "league", "trucks", "desert", "canyon", "mails", "virus"};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "ostvald-simulate: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: ostvald-simulate -out FILE [-expect FILE] [-seed N] [-players N] [-minutes N] [-size-mb N]\n"
               "       [-screens all|none|LIST] [-tls N] [-mss N] [-retransmit PERMILLE] [-reorder PERMILLE]\n"
               "       [-frames plain|mixed] [-format classic|pcapng] [-byte-order little|big] [-ns] [-vlan] [-ipv6]\n"
               "       [-uid UID] [-name NAME] [-alliance ID] [-tag TAG] [-server N] [-reconnect MINUTES]\n"
               "       [-own-share PERCENT] [-hostile-names]\n");
  std::exit(2);
}

int64_t Number(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < 0) Usage("bad number for " + flag + ": " + v);
  return n;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    const bool boolean = flag == "-ns" || flag == "-vlan" || flag == "-ipv6" || flag == "-hostile-names";
    if (auto eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    } else if (!boolean) {
      if (i + 1 >= argc) Usage("missing value for " + flag);
      value = argv[++i];
    }
    if (flag == "-out") o.out = value;
    else if (flag == "-expect") o.expect = value;
    else if (flag == "-seed") o.seed = uint64_t(Number(flag, value));
    else if (flag == "-players") o.players = int(Number(flag, value));
    else if (flag == "-minutes") o.minutes = int(Number(flag, value));
    else if (flag == "-size-mb") o.size_mb = Number(flag, value);
    else if (flag == "-tls") o.tls = int(Number(flag, value));
    else if (flag == "-mss") o.mss = int(Number(flag, value));
    else if (flag == "-retransmit") o.retransmit = int(Number(flag, value));
    else if (flag == "-reorder") o.reorder = int(Number(flag, value));
    else if (flag == "-ns") o.nanoseconds = true;
    else if (flag == "-vlan") o.vlan = true;
    else if (flag == "-ipv6") o.ipv6 = true;
    else if (flag == "-hostile-names") o.hostile_names = true;
    else if (flag == "-uid") o.uid = value;
    else if (flag == "-name") o.name = value;
    else if (flag == "-alliance") o.alliance = value;
    else if (flag == "-tag") o.tag = value;
    else if (flag == "-server") o.server = Number(flag, value);
    else if (flag == "-reconnect") o.reconnect = int(Number(flag, value));
    else if (flag == "-own-share") o.own_share = int(Number(flag, value));
    else if (flag == "-frames") {
      if (value != "plain" && value != "mixed") Usage("-frames is plain or mixed");
      o.mixed_frames = value == "mixed";
    } else if (flag == "-format") {
      if (value != "classic" && value != "pcapng") Usage("-format is classic or pcapng");
      o.pcapng = value == "pcapng";
    } else if (flag == "-byte-order") {
      if (value != "little" && value != "big") Usage("-byte-order is little or big");
      o.order = value == "big" ? ByteOrder::kBig : ByteOrder::kLittle;
    } else if (flag == "-screens") {
      o.screens.clear();
      if (value == "all") o.screens = kAllScreens;
      else if (value != "none") {
        size_t start = 0;
        while (start <= value.size()) {
          const size_t comma = std::min(value.find(',', start), value.size());
          const std::string screen = value.substr(start, comma - start);
          if (!kAllScreens.contains(screen)) Usage("unknown screen " + screen);
          o.screens.insert(screen);
          start = comma + 1;
        }
      }
    } else Usage("unknown flag " + flag);
  }
  if (o.out.empty()) Usage("-out is required");
  if (o.mss < 64 || o.mss > 9000) Usage("-mss must be between 64 and 9000");
  if (o.own_share > 100) Usage("-own-share is a percentage");
  if (o.uid.empty() || o.uid.find_first_not_of("0123456789") != std::string::npos) Usage("-uid must be decimal");
  return o;
}

// The ids of the game's hero catalogue, in order.
const std::vector<int64_t>& CatalogHeroIds() {
  static const std::vector<int64_t> ids = [] {
    std::vector<int64_t> out;
    for (const auto& [id, hero] : ostvald::assets::HeroCatalog()) out.push_back(id);
    return out;
  }();
  return ids;
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {}
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  int64_t Between(int64_t lo, int64_t hi) { return lo + int64_t(Next() % uint64_t(hi - lo + 1)); }
  bool PerMille(int n) { return int(Next() % 1000) < n; }

 private:
  uint64_t s_;
};

// The capture file, written as packets are made.
class CaptureSink {
 public:
  CaptureSink(const Options& o) : o_(o) {
    f_ = std::fopen(o.out.c_str(), "wb");
    if (!f_) {
      std::perror(("ostvald-simulate: " + o.out).c_str());
      std::exit(1);
    }
    if (o_.pcapng) {
      ts::PcapngWriter w;
      w.Section(o_.order).Interface(ts::kLinkEthernet);
      buf_ = w.bytes();
    } else {
      buf_ = ts::ClassicGlobalHeader(ts::kLinkEthernet, {o_.order, o_.nanoseconds});
    }
  }
  ~CaptureSink() { Close(); }

  void Packet(const ts::TcpSegment& segment) {
    const Bytes frame = ts::BuildFrame(ts::kLinkEthernet, ts::BuildIpPacket(segment), o_.vlan);
    if (o_.pcapng) {
      // A writer per packet in the file's byte order; only its packet block is kept.
      ts::PcapngWriter w;
      w.Section(o_.order);
      const size_t header = w.bytes().size();
      w.Enhanced(0, frame, now_ns_ / 1000);
      buf_.insert(buf_.end(), w.bytes().begin() + std::ptrdiff_t(header), w.bytes().end());
    } else {
      ts::AppendClassicRecord(buf_, frame, now_ns_, {o_.order, o_.nanoseconds});
    }
    now_ns_ += 20000 + now_ns_ % 977;
    if (buf_.size() >= (4u << 20)) Flush();
  }
  void Advance(uint64_t nanos) { now_ns_ += nanos; }
  uint64_t written() const { return written_ + buf_.size(); }
  void Flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) {
      std::perror("ostvald-simulate: write");
      std::exit(1);
    }
    written_ += buf_.size();
    buf_.clear();
  }
  void Close() {
    if (!f_) return;
    Flush();
    if (std::fclose(f_) != 0) {
      std::perror("ostvald-simulate: close");
      std::exit(1);
    }
    f_ = nullptr;
  }

 private:
  const Options& o_;
  FILE* f_ = nullptr;
  Bytes buf_;
  uint64_t written_ = 0;
  uint64_t now_ns_ = 1781596800ULL * 1000000000ULL;
};

// One TCP connection; sends are cut into segments of at most the MSS, which may be
// reordered or sent twice (the reassembly must cope with both).
class Connection {
 public:
  Connection(CaptureSink& sink, Rng& rng, const Options& o, std::string client, uint16_t client_port,
             std::string server, uint16_t server_port)
      : sink_(sink), rng_(rng), o_(o), client_(std::move(client)), server_(std::move(server)),
        client_port_(client_port), server_port_(server_port), client_seq_(uint32_t(rng.Next())),
        server_seq_(uint32_t(rng.Next())) {}

  void Handshake() {
    sink_.Packet(Seg(true, client_seq_++, ts::kSyn, {}));
    sink_.Packet(Seg(false, server_seq_++, ts::kSyn | ts::kAck, {}));
    sink_.Packet(Seg(true, client_seq_, ts::kAck, {}));
  }
  void ClientSends(ByteView data) { Send(true, data); }
  void ServerSends(ByteView data) { Send(false, data); }
  void Close() {
    sink_.Packet(Seg(true, client_seq_++, ts::kFin | ts::kAck, {}));
    sink_.Packet(Seg(false, server_seq_++, ts::kFin | ts::kAck, {}));
  }

 private:
  ts::TcpSegment Seg(bool from_client, uint32_t seq, uint8_t flags, ByteView payload) const {
    ts::TcpSegment s;
    s.src = from_client ? client_ : server_;
    s.src_port = from_client ? client_port_ : server_port_;
    s.dst = from_client ? server_ : client_;
    s.dst_port = from_client ? server_port_ : client_port_;
    s.seq = seq;
    s.ack = from_client ? server_seq_ : client_seq_;
    s.flags = flags;
    s.payload.assign(payload.begin(), payload.end());
    return s;
  }

  void Send(bool from_client, ByteView data) {
    uint32_t& seq = from_client ? client_seq_ : server_seq_;
    std::vector<ts::TcpSegment> segments;
    for (size_t at = 0; at < data.size();) {
      const size_t len = std::min(data.size() - at, size_t(rng_.Between(o_.mss / 2, o_.mss)));
      segments.push_back(Seg(from_client, seq, ts::kAck | ts::kPsh, data.subspan(at, len)));
      seq += uint32_t(len);
      at += len;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i + 1 < segments.size() && rng_.PerMille(o_.reorder)) {
        sink_.Packet(segments[i + 1]);
        sink_.Packet(segments[i]);
        ++i;
        continue;
      }
      sink_.Packet(segments[i]);
      if (rng_.PerMille(o_.retransmit)) sink_.Packet(segments[i]);
    }
  }

  CaptureSink& sink_;
  Rng& rng_;
  const Options& o_;
  std::string client_, server_;
  uint16_t client_port_, server_port_;
  uint32_t client_seq_, server_seq_;
};

struct Player {
  std::string uid;
  std::string name;
  bool own = false;
  std::string alliance_id, alliance_name, tag;
  int64_t base_power = 0;
};

struct March {
  std::string command;
  Bytes params;  // the encoded parameters object, kept for an identical resend
};

// What a replay of the session must find.
struct Expected {
  int64_t lines = 0;             // own-alliance observation lines
  int64_t formations = 0;        // lines with an owner
  int64_t decoded_frames = 0;    // objects in the server streams
  int64_t conversations = 0;
  int64_t plain_conversations = 0;
  std::set<std::pair<std::string, int64_t>> current;  // (owner, squad slot 1-4) of own marches
  std::map<std::pair<std::string, int64_t>, int64_t> peak_power;
  std::map<std::pair<std::string, int64_t>, int64_t> sightings;  // marches of each (owner, slot)
  std::map<std::pair<std::string, int64_t>, int64_t> latest_power;  // the power of its newest march
};

class Session {
 public:
  Session(const Options& o) : o_(o), rng_(o.seed), sink_(o) {
    plan_.uid = o.uid;
    plan_.name = o.name;
    plan_.alliance_id = o.alliance;
    plan_.alliance_tag = o.tag;
    plan_.server = o.server;
    if (o.hostile_names) {
      plan_.member_prefix = std::string(kHostileMember) + " ";
      plan_.alliance_name = kHostileAlliance;
      plan_.rival_name = kHostileRival;
      plan_.rival_alliance_name = kHostileOther;
      plan_.rival_tag = kHostileTag;
    }
    const std::string rival_prefix = o.hostile_names ? std::string(kHostileRival) + " " : "Rival ";
    const std::string other_prefix = o.hostile_names ? std::string(kHostileOther) + " " : "Other ";
    const std::string other_tag = o.hostile_names ? kHostileTag : "OT";
    players_.push_back({o.uid, o.name, true, o.alliance, plan_.alliance_name, o.tag, 3000000});
    for (int i = 0; i < o.players; ++i) {
      // Spread evenly, so the first players always include members of both kinds.
      const bool own = (i * o.own_share) / 100 != ((i + 1) * o.own_share) / 100;
      Player p;
      p.uid = std::to_string(8100 + i);
      p.name = (own ? plan_.member_prefix : rival_prefix) + p.uid;
      p.own = own;
      p.alliance_id = own ? o.alliance : "zz" + std::to_string(i % 3);
      p.alliance_name = own ? plan_.alliance_name : other_prefix + std::to_string(i % 3);
      p.tag = own ? o.tag : other_tag + std::to_string(i % 3);
      p.base_power = rng_.Between(200000, 5000000);
      players_.push_back(p);
    }
  }

  void Run() {
    const std::string client = o_.ipv6 ? "fd00::20" : "192.168.1.20";
    const std::string game = o_.ipv6 ? "2001:db8::10" : "203.0.113.10";
    std::vector<Connection> side;
    for (int i = 0; i < o_.tls; ++i) {
      side.emplace_back(sink_, rng_, o_, client, uint16_t(52000 + i), o_.ipv6 ? "2001:db8::443" : "198.51.100.7", 443);
      side.back().Handshake();
      Bytes hello = {0x16, 0x03, 0x01};
      for (int k = 0; k < 300; ++k) hello.push_back(uint8_t(rng_.Next()));
      side.back().ClientSends(hello);
      expected_.conversations++;
    }
    // The game connection; after a reconnect the client logs in again on a new one.
    uint16_t port = 50123;
    auto connect = [&] {
      auto conn = std::make_unique<Connection>(sink_, rng_, o_, client, port++, game, 12051);
      expected_.conversations++;
      expected_.plain_conversations++;
      conn->Handshake();
      Login(*conn);
      return conn;
    };
    std::unique_ptr<Connection> conn = connect();
    OpenScreensAndPushes(*conn, 0);
    for (int minute = 0;; ++minute) {
      if (o_.size_mb > 0 ? sink_.written() >= uint64_t(o_.size_mb) << 20 : minute >= o_.minutes) break;
      if (o_.reconnect > 0 && minute > 0 && minute % o_.reconnect == 0) {
        conn->Close();
        conn = connect();
      }
      PlayMinute(*conn, minute);
      OpenScreensAndPushes(*conn, minute + 1);
      for (Connection& c : side)
        if (rng_.PerMille(200)) c.ServerSends(RandomBytes(rng_.Between(100, 3000)));
      sink_.Advance(60ULL * 1000000000ULL);
    }
    conn->Close();
    sink_.Close();
  }

  const Expected& expected() const { return expected_; }

 private:
  Bytes RandomBytes(int64_t n) {
    Bytes b(static_cast<size_t>(n));
    for (auto& x : b) x = uint8_t(rng_.Next());
    return b;
  }

  Bytes Frame(const Bytes& body) {
    ts::FrameOptions f;
    if (o_.mixed_frames) {
      const int64_t pick = rng_.Between(0, 9);
      if (body.size() > 200 && pick < 3) f.compression = ts::Compression::kZlib;
      else if (body.size() > 200 && pick < 5) f.compression = ts::Compression::kZstd;
      f.masked = rng_.PerMille(300);
      f.big_length = rng_.PerMille(200);
      if (rng_.PerMille(150)) f.forward_session_id = uint16_t(rng_.Between(1, 60000));
    }
    return ts::WriteFrame(body, f);
  }

  void ServerMessage(Connection& conn, const std::string& command, const Bytes& params_object) {
    // The parameters are an encoded object payload; wrap them as an extension response.
    ts::ObjectBuilder p;
    p.Put("c", command);
    p.PutValue("p", {ts::sfs_tag::kSfsObject, params_object});
    const Bytes body = ts::ObjectBuilder().PutByte("c", 1).PutShort("a", 13).PutObject("p", p).Build();
    conn.ServerSends(Frame(body));
    expected_.decoded_frames++;
  }
  void ServerMessage(Connection& conn, const std::string& command, const ts::ObjectBuilder& params) {
    ServerMessage(conn, command, params.payload());
  }

  void Login(Connection& conn) {
    const std::string zone = "S" + std::to_string(1000 + o_.server);
    const Bytes request = ts::ObjectBuilder()
                              .PutByte("c", 0)
                              .PutShort("a", 1)
                              .PutObject("p", ts::ObjectBuilder().Put("zn", zone).Put("un", o_.uid).Put("pw", ""))
                              .Build();
    conn.ClientSends(ts::WriteFrame(request));
    // The server's login reply and a handshake-like system message: objects, not commands.
    conn.ServerSends(Frame(ts::ObjectBuilder().PutByte("c", 0).PutShort("a", 1).PutObject(
        "p", ts::ObjectBuilder().PutInt("id", 1).Put("zn", zone)).Build()));
    expected_.decoded_frames++;
  }

  ts::ObjectBuilder MarchObject(const Player& p, const std::string& uuid, int64_t slot, int64_t power, bool proto,
                                int64_t target) {
    ts::Squad army;
    army.squad_slot = slot;
    army.max_hp = power / 100;
    army.cur_hp = army.max_hp - rng_.Between(0, army.max_hp / 10);
    army.march_uuid = uuid;
    army.owner_uid = p.uid;
    army.preset = slot;
    army.drone_type = 1;
    army.drone_level = rng_.Between(1, 30);
    // Heroes of the game's catalogue, a lineup of its own for each player.
    const std::vector<int64_t>& ids = CatalogHeroIds();
    for (int64_t pos = 1; pos <= 5; ++pos) {
      const int64_t hero = ids[size_t(std::stoll(p.uid) * 7 + pos) % ids.size()];
      army.heroes.push_back({hero, 60 + pos, 4, pos, 11, 0, {{pos * 10, 3}}});
    }
    const Bytes blob = ts::EncodeArmy(army);
    ts::ObjectBuilder m;
    m.Put("uuid", uuid).Put("ownerUid", p.uid);
    if (proto) {
      ts::WorldMarch w;
      w.owner_name = p.name;
      w.source = "100,200";
      w.alliance_id = p.alliance_id;
      w.status = 1;
      w.target = target;
      w.player_server = o_.server;
      w.destination = "300,400";
      w.alliance_abbr = p.tag;
      w.alliance_name = p.alliance_name;
      w.power = power;
      w.army = blob;
      m.PutByteArray("_proto", ts::EncodeWorldMarch(w));
    } else {
      m.Put("ownerName", p.name).Put("allianceId", p.alliance_id).Put("allianceAbbr", p.tag);
      m.Put("allianceName", p.alliance_name).PutInt("target", int32_t(target)).PutLong("power", power);
      m.PutInt("playerServerId", int32_t(o_.server)).PutByteArray("armyInfo", blob);
    }
    return m;
  }

  // A new march of a player; counts it when it is of the own alliance.
  ts::ObjectBuilder NewMarch(const Player& p) {
    const std::string uuid = "m-" + std::to_string(++marches_);
    const int64_t slot = rng_.Between(1, 4);
    const int64_t power = p.base_power + slot * 10000 + rng_.Between(0, 50000);
    static const int64_t kTargets[] = {1, 2, 10, 11, 14};
    const int64_t target = kTargets[rng_.Between(0, 4)];
    if (p.own) {
      expected_.lines++;
      expected_.formations++;
      expected_.current.insert({p.uid, slot});
      int64_t& peak = expected_.peak_power[{p.uid, slot}];
      peak = std::max(peak, power);
      expected_.sightings[{p.uid, slot}]++;
      expected_.latest_power[{p.uid, slot}] = power;
    }
    return MarchObject(p, uuid, slot, power, rng_.PerMille(500), target);
  }

  void PlayMinute(Connection& conn, int minute) {
    // The observer's own march first in the first minute, as the game shows it on login.
    // A bigger alliance and a busier map give more pushes a minute.
    const int64_t lo = std::max<int64_t>(4, o_.players / 5), hi = std::max<int64_t>(12, o_.players / 2);
    const int pushes = int(rng_.Between(lo, hi));
    for (int i = 0; i < pushes; ++i) {
      const Player& p = minute == 0 && i == 0 ? players_[0] : players_[size_t(rng_.Between(0, int64_t(players_.size()) - 1))];
      if (rng_.PerMille(600)) {
        March m{"push.world.march.new", ts::ObjectBuilder().PutObject("march", NewMarch(p)).payload()};
        ServerMessage(conn, m.command, m.params);
        sent_.push_back(std::move(m));
      } else {
        ts::ArrayBuilder list;
        list.AddObject(NewMarch(p));
        const int more = int(rng_.Between(1, 5));
        for (int k = 0; k < more; ++k)
          list.AddObject(NewMarch(players_[size_t(rng_.Between(0, int64_t(players_.size()) - 1))]));
        March m{"push.world.march.world.get.new", ts::ObjectBuilder().PutArray("marches", list).payload()};
        ServerMessage(conn, m.command, m.params);
        sent_.push_back(std::move(m));
      }
      // The same push again, as the server repeats a march on a view change: no new line.
      if (!sent_.empty() && rng_.PerMille(150)) {
        const March& again = sent_[size_t(rng_.Between(0, int64_t(sent_.size()) - 1))];
        ServerMessage(conn, again.command, again.params);
      }
      if (sent_.size() > 64) sent_.erase(sent_.begin(), sent_.begin() + 32);
      // Ends of marches, a chat line, and a client request: no lines either.
      if (rng_.PerMille(300))
        ServerMessage(conn, "push.world.march.return", ts::ObjectBuilder().Put("uuid", "m-" + std::to_string(marches_)));
      if (rng_.PerMille(200))
        ServerMessage(conn, "push.chat.msg", ts::ObjectBuilder().Put("text", "hello").PutLong("time", minute));
      if (rng_.PerMille(300))
        conn.ClientSends(ts::WriteFrame(ts::ObjectBuilder().PutByte("c", 1).PutShort("a", 13).PutObject(
            "p", ts::ObjectBuilder().Put("c", "world.march.get").PutObject("p", ts::ObjectBuilder().PutInt("x", 1))).Build()));
    }
    if (minute % 5 == 2) Rally(conn);
  }

  // A rally of own members: created with its leader and members, refreshed once with more
  // power, then dissolved. Each part and the removal is one line.
  void Rally(Connection& conn) {
    std::vector<const Player*> own;
    for (const Player& p : players_)
      if (p.own) own.push_back(&p);
    const std::string team = "team-" + std::to_string(++rallies_);
    const Player& leader = *own[size_t(rng_.Between(0, int64_t(own.size()) - 1))];
    // The leader marches with target 7, which tells the decoder who leads; members join with 6.
    auto part = [&](const Player& p, int64_t power, int32_t target) {
      return ts::ObjectBuilder()
          .Put("uuid", "r-" + team + "-" + p.uid)
          .Put("ownerUid", p.uid)
          .Put("ownerName", p.name)
          .Put("allianceId", o_.alliance)
          .Put("allianceAbbr", o_.tag)
          .PutInt("target", target)
          .PutLong("power", power);
    };
    ts::ArrayBuilder members;
    std::set<std::string> joined;
    for (int i = 0; i < 2; ++i) {
      const Player& m = *own[size_t(rng_.Between(0, int64_t(own.size()) - 1))];
      if (m.uid == leader.uid || !joined.insert(m.uid).second) continue;
      members.AddObject(part(m, m.base_power, 6));
    }
    ServerMessage(conn, "push.alliance.march.create", ts::ObjectBuilder().Put("teamUuid", team).PutObject(
                                                          "leader", part(leader, leader.base_power, 7)).PutArray("members", members));
    expected_.lines += 1 + int64_t(joined.size());
    expected_.formations += 1 + int64_t(joined.size());
    if (o_.screens.contains("virus")) {
      ServerMessage(conn, "get.battle.team.info", ts::BattleTeamInfoReply(team, 4000 + rallies_));
      initiators_.insert(leader.uid);
    }
    ServerMessage(conn, "push.alliance.march.refresh", ts::ObjectBuilder().Put("teamUuid", team).PutObject(
                                                           "leader", part(leader, leader.base_power + 5000, 7)));
    expected_.lines++;
    expected_.formations++;
    ServerMessage(conn, "push.alliance.march.remove", ts::ObjectBuilder().Put("teamUuid", team));
    expected_.lines++;
  }

  // The officer's screens, one group per minute from the second minute on, and the
  // session-wide virus pushes.
  void OpenScreensAndPushes(Connection& conn, int minute) {
    static const std::map<std::string, std::string> kGroup = {
        {"init", "virus"},
        {"push.batch.effect.change", "virus"},
        {"push.light.house.simple.info", "virus"},
        {"al.rank", "boards"},
        {"al.battle.rank.info", "boards"},
        {"rank.get", "boards"},
        {"al.search", "boards"},
        {"alliance.challenge.new.damage.rank", "boards"},
        {"al.battle.all.week.vs.info", "league"},
        {"get.alliance.duel.group.info", "league"},
        {"get.al.info", "league"},
        {"alliance.train.info", "trucks"},
        {"train.list", "trucks"},
        {"train.data", "trucks"},
        {"train.send", "trucks"},
        {"push.train.data", "trucks"},
        {"push.mail", "mails"},
        {"push.chat.get.system.mails", "mails"}};
    if (screen_messages_.empty() && !screens_done_) {
      screen_messages_ = ts::OfficerSession(plan_);
      screens_done_ = true;
    }
    static const std::vector<std::string> kOrder = {"virus", "boards", "league", "trucks", "desert", "canyon", "mails"};
    if (minute >= int(kOrder.size())) return;
    const std::string& group = kOrder[size_t(minute)];
    if (!o_.screens.contains(group)) return;
    for (const ts::SessionMessage& m : screen_messages_) {
      std::string g;
      if (auto it = kGroup.find(m.command); it != kGroup.end()) g = it->second;
      else if (m.command.starts_with("dragon.") || m.command == "get.dragon.battle.times") g = "desert";
      else if (m.command.starts_with("quarantine.")) g = "canyon";
      if (g == group) ServerMessage(conn, m.command, m.params);
    }
  }

  const Options& o_;
  Rng rng_;
  CaptureSink sink_;
  ts::Officer plan_;  // the officer's screens, and the names of the others
  std::vector<Player> players_;
  std::vector<March> sent_;
  std::vector<ts::SessionMessage> screen_messages_;
  bool screens_done_ = false;
  int64_t marches_ = 0;
  int64_t rallies_ = 0;
  std::set<std::string> initiators_;
  Expected expected_;

 public:
  // What a replay must find, as indented JSON.
  std::string ExpectedJson() const {
    ostvald::base::JsonWriter w(2);
    w.BeginObject();
    w.Field("uid", o_.uid).Field("name", o_.name).Field("allianceId", o_.alliance).Field("allianceAbbr", o_.tag);
    w.Field("server", std::to_string(1000 + o_.server));
    w.Field("conversations", expected_.conversations);
    w.Field("plainConversations", expected_.plain_conversations);
    w.Field("decodedFrames", expected_.decoded_frames);
    w.Field("ownAllianceRecords", expected_.lines);
    w.Field("storedObservations", expected_.lines);
    w.Field("formations", expected_.formations);
    w.Field("currentFormations", int64_t(expected_.current.size()));
    w.Key("peakPower").BeginArray();
    for (const auto& [key, power] : expected_.peak_power)
      w.BeginObject()
          .Field("ownerUid", key.first)
          .Field("squadSlot", key.second)
          .Field("power", power)
          .Field("sightings", expected_.sightings.at(key))
          .Field("latestPower", expected_.latest_power.at(key))
          .EndObject();
    w.EndArray();
    w.Key("screens").BeginArray();
    for (const std::string& s : o_.screens) w.String(s);
    w.EndArray();
    w.Field("initiatorVirus", int64_t(initiators_.size()));
    w.EndObject();
    return w.Take();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Session session(options);
  session.Run();
  if (!options.expect.empty()) {
    FILE* f = std::fopen(options.expect.c_str(), "wb");
    const std::string text = session.ExpectedJson() + "\n";
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
      std::perror(("ostvald-simulate: " + options.expect).c_str());
      return 1;
    }
  }
  return 0;
}
