// The program against faults and bad input as a user's machine meets them: inputs that are
// not capture files, a store that belongs to another account, two commands in one data
// folder, a process killed at any point, a full file system under the data root. Each case
// checks the message the user gets and that the store holds what it should, nothing else.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/files.h"
#include "observe/observation.h"
#include "storage/data_root_lock.h"
#include "storage/store.h"
#include "support/storage_fixtures.h"

namespace ostvald {
namespace {

namespace fs = std::filesystem;
using testsupport::RawDb;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string Quote(const std::string& s) { return "'" + s + "'"; }

Outcome Shell(const std::string& command, const fs::path& scratch) {
  const fs::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
  const int status = std::system(("timeout 120 " + command + " >" + Quote(out) + " 2>" + Quote(err)).c_str());
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = base::ReadFile(out).value_or("");
  r.err = base::ReadFile(err).value_or("");
  return r;
}

std::string Replay(const fs::path& in, const fs::path& data, const std::string& extra = "") {
  return std::string(OSTVALD_BINARY) + " replay -in " + Quote(in) + " -out " + Quote(data / "sessions" / "latest.jsonl") +
         (extra.empty() ? "" : " " + extra);
}
std::string Import(const fs::path& in, const fs::path& data, const std::string& uid = "7001") {
  return std::string(OSTVALD_BINARY) + " import-jsonl -in " + Quote(in) + " -data-dir " + Quote(data) + " -uid " + uid;
}

// Everything a user would call the store's content: rows, identity and the export file.
struct StoreState {
  std::vector<std::string> rows;
  std::string identity;
  std::string exported;
  bool operator==(const StoreState&) const = default;
};

// What differs, for the failure message (the whole state is too long to print).
std::string Differences(const StoreState& got, const StoreState& want) {
  std::string out;
  if (got.identity != want.identity) out += "identity \"" + got.identity + "\", was \"" + want.identity + "\"; ";
  if (got.rows != want.rows)
    out += std::to_string(got.rows.size()) + " rows, were " + std::to_string(want.rows.size()) + "; ";
  if (got.exported != want.exported)
    out += "export file of " + std::to_string(got.exported.size()) + " bytes, was " +
           std::to_string(want.exported.size()) + "; ";
  return out;
}

std::vector<std::string> StoredRows(const fs::path& db) {
  RawDb raw(db);
  std::vector<std::string> rows = raw.Rows("SELECT id, command, owner_uid, alliance_id, power FROM observations ORDER BY id");
  for (const std::string& r : raw.Rows("SELECT observation_id, classification, squad_slot, power FROM formations ORDER BY 1"))
    rows.push_back("formation " + r);
  for (const std::string& r : raw.Rows("SELECT observation_id, position, hero_id FROM formation_heroes ORDER BY 1, 2"))
    rows.push_back("hero " + r);
  for (const std::string& r :
       raw.Rows("SELECT owner_uid, squad_slot, observation_id, power, source_rank FROM current_formations ORDER BY 1, 2"))
    rows.push_back("current " + r);
  for (const std::string& r : raw.Rows("SELECT id, name, abbr FROM alliances ORDER BY 1")) rows.push_back("alliance " + r);
  for (const std::string& r : raw.Rows("SELECT uid, name, alliance_id FROM players ORDER BY 1")) rows.push_back("player " + r);
  return rows;
}

StoreState StateOf(const fs::path& data) {
  StoreState s;
  s.rows = StoredRows(data / "observer.db");
  RawDb raw(data / "observer.db");
  s.identity = raw.Text("SELECT uid||'|'||name||'|'||server||'|'||alliance_id||'|'||alliance_abbr FROM observer_identity");
  s.exported = base::ReadFile(data / "observations" / "observations.jsonl").value_or("");
  return s;
}

// The export file is whole (no torn line) and holds exactly the stored observations.
void ExpectExportMatchesStore(const fs::path& data, const std::string& context) {
  const std::string text = base::ReadFile(data / "observations" / "observations.jsonl").value_or("");
  EXPECT_TRUE(text.empty() || text.back() == '\n') << context;
  std::set<std::string> in_file;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto obs = observe::ParseObservationLine(text.substr(start, nl - start));
    ASSERT_TRUE(obs) << context << ": " << text.substr(start, std::min<size_t>(nl - start, 80));
    EXPECT_TRUE(in_file.insert(storage::ObservationId(*obs)).second)
        << context << ": a second line of " << storage::ObservationId(*obs);
  }
  RawDb raw(data / "observer.db");
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok") << context;
  std::set<std::string> stored;
  for (const std::string& id : raw.Rows("SELECT id FROM observations")) stored.insert(id);
  EXPECT_EQ(in_file, stored) << context;
}

class HardeningE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new TempDir();
    // One session of the observer 7001, one of another account, one more of 7001.
    Simulate("own.pcap", "-seed 11 -players 12 -minutes 14 -uid 7001");
    Simulate("own2.pcap", "-seed 12 -players 8 -minutes 8 -uid 7001");
    Simulate("foreign.pcap", "-seed 13 -players 4 -minutes 3 -uid 7002 -name Stranger");
    Simulate("other-alliance.pcap", "-seed 14 -players 4 -minutes 3 -uid 7002 -name Stranger -alliance c3d4 -tag XYZ");
    // Random bytes after a classic magic: a "capture" without any login.
    std::string junk("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8);
    junk += std::string(16, '\0');
    for (int i = 0; i < 4096; ++i) junk += char((i * 7919) % 251);
    ASSERT_TRUE(base::WriteFile(Path("nologin.pcap"), junk, 0600));
  }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
  }
  static fs::path Path(const std::string& name) { return suite_dir_->path() / name; }
  static void Simulate(const std::string& name, const std::string& options) {
    Outcome r = Shell(std::string(OSTVALD_SIMULATE) + " -out " + Quote(Path(name)) + " " + options, suite_dir_->path());
    ASSERT_EQ(r.code, 0) << r.err;
  }
  Outcome Run(const std::string& command) { return Shell(command, dir_.path()); }

  static TempDir* suite_dir_;
  TempDir dir_;
};
TempDir* HardeningE2E::suite_dir_ = nullptr;

TEST_F(HardeningE2E, ReplayBadInputsTable) {
  const fs::path data = dir_ / "data";
  ASSERT_EQ(Run(Replay(Path("own.pcap"), data, "-uid 7001")).code, 0);
  const StoreState before = StateOf(data);
  ASSERT_FALSE(before.rows.empty());

  const fs::path fifo = dir_ / "capture.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path text = dir_ / "notes.txt";
  ASSERT_TRUE(base::WriteFile(text, "just some notes\n", 0600));
  // The observer's own capture, damaged: what can be read is, and was stored before, so the
  // store stays as it was; the run says what was lost and fails.
  const std::string own = base::ReadFile(Path("own.pcap")).value();
  auto damaged = [&](const std::string& name, std::string content) {
    const fs::path p = dir_ / name;
    EXPECT_TRUE(base::WriteFile(p, content, 0600));
    return p;
  };
  auto set32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
    return s;
  };
  // The first record that starts past the middle of the file.
  size_t middle = 24;
  while (middle < own.size() / 2) middle += 16 + base::LoadLe32(reinterpret_cast<const uint8_t*>(own.data()) + middle + 8);
  struct Case {
    std::string name;
    std::string command;
    int code;
    std::string err;
    bool whole_message = true;  // else err is the message's start
  };
  const std::string db = (data / "observer.db").string();
  const Case cases[] = {
      {"FIFO", Replay(fifo, data), 1, "read capture: " + fifo.string() + " is not a regular file (a FIFO)"},
      {"character device", Replay("/dev/zero", data), 1, "read capture: /dev/zero is not a regular file (a character device)"},
      {"directory", Replay(dir_.path(), data), 1, "read capture: " + dir_.path().string() + " is not a regular file (a directory)"},
      {"missing file", Replay(dir_ / "none.pcap", data), 1,
       "read capture: open " + (dir_ / "none.pcap").string() + ": no such file or directory"},
      {"not a capture", Replay(text, data), 1,
       "parse capture: pcap: unrecognized file magic 0x6a757374 (not classic pcap or pcapng)"},
      {"another account's capture", Replay(Path("foreign.pcap"), data), 1,
       "refusing capture for UID 7002; the local database " + db + " belongs to UID 7001"},
      {"another account's capture with -uid", Replay(Path("foreign.pcap"), data, "-uid 7001"), 1,
       "refusing capture for UID 7002; allowed disposable UID is 7001"},
      {"random bytes after a valid header", Replay(Path("nologin.pcap"), data), 1,
       "capture " + Path("nologin.pcap").string() + " is damaged at byte 24: record length", false},
      {"record length of 2 GB in the middle", Replay(damaged("2gb.pcap", set32(own, middle + 8, 0x80000000)), data), 1,
       "capture " + (dir_ / "2gb.pcap").string() + " is damaged at byte " + std::to_string(middle) +
           ": record length 2147483648 is above the capture limit of 262144 bytes; read on at byte ",
       false},
      {"record length of 200000 in the middle", Replay(damaged("200k.pcap", set32(own, middle + 8, 200000)), data), 1,
       "capture " + (dir_ / "200k.pcap").string() + " is damaged at byte " + std::to_string(middle) +
           ": record length 200000 is above the frame's own length",
       false},
      {"record length 0xFFFFFFFF at record 3", Replay(damaged("ffff.pcap", [&] {
         size_t third = 24;
         for (int i = 0; i < 2; ++i) third += 16 + base::LoadLe32(reinterpret_cast<const uint8_t*>(own.data()) + third + 8);
         return set32(own, third + 8, 0xFFFFFFFF);
       }()), data), 1, "capture " + (dir_ / "ffff.pcap").string() + " is damaged at byte ", false},
      {"cut inside a record", Replay(damaged("cut.pcap", own.substr(0, own.size() - 7)), data), 1,
       "capture " + (dir_ / "cut.pcap").string() + " is damaged at byte ", false},
      {"unknown link type", Replay(damaged("link.pcap", set32(own, 20, 147)), data), 1,
       "capture " + (dir_ / "link.pcap").string() +
           " is damaged at byte 20: link type 147 is not one this reader decodes; " +
           std::to_string(own.size() - 24) + " bytes in 1 damaged part could not be read; what could be read was stored"},
  };
  for (const Case& c : cases) {
    const auto started = Clock::now();
    Outcome r = Run(c.command);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60)) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    if (c.whole_message) EXPECT_EQ(r.err, c.err.empty() ? "" : "ostvald-observer: " + c.err + "\n") << c.name;
    else EXPECT_TRUE(r.err.starts_with("ostvald-observer: " + c.err)) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err.empty() ? 0 : 1) << c.name;
    const StoreState after = StateOf(data);
    EXPECT_TRUE(after == before) << c.name << ": " << Differences(after, before);
  }
}

// A record length broken in the middle of a capture costs that one record, not the second
// half of the session: the reader finds the next record again and says what it skipped.
TEST_F(HardeningE2E, DamagedCaptureIsReadOnAfterTheDamage) {
  const fs::path whole = dir_ / "whole", damaged = dir_ / "damaged";
  ASSERT_EQ(Run(Replay(Path("own.pcap"), whole, "-uid 7001")).code, 0);
  std::string bytes = base::ReadFile(Path("own.pcap")).value();
  size_t middle = 24;
  while (middle < bytes.size() / 2)
    middle += 16 + base::LoadLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + middle + 8);
  const uint32_t record_len = base::LoadLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + middle + 8);
  for (int i = 0; i < 4; ++i) bytes[middle + 8 + i] = char(0x80000000u >> (8 * i));
  const fs::path capture = dir_ / "damaged.pcap";
  ASSERT_TRUE(base::WriteFile(capture, bytes, 0600));

  Outcome r = Run(Replay(capture, damaged, "-uid 7001"));
  EXPECT_EQ(r.code, 1);
  const auto record = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << r.out;
  EXPECT_EQ(record["damage"]["offset"], middle);
  EXPECT_EQ(record["damage"]["resumedAt"], middle + 16 + record_len);
  EXPECT_EQ(record["damage"]["skippedBytes"], 16 + record_len);
  EXPECT_EQ(record["damage"]["damagedParts"], 1);
  EXPECT_NE(r.err.find("read on at byte " + std::to_string(middle + 16 + record_len)), std::string::npos) << r.err;
  // Everything but what that one packet carried is stored, and nothing that the whole
  // capture does not hold.
  const std::vector<std::string> all = StoredRows(whole / "observer.db"), got = StoredRows(damaged / "observer.db");
  const std::set<std::string> all_set(all.begin(), all.end());
  for (const std::string& row : got) EXPECT_TRUE(all_set.contains(row)) << row;
  EXPECT_GE(got.size() * 100, all.size() * 95) << got.size() << " of " << all.size() << " rows";
  ExpectExportMatchesStore(damaged, "damaged capture");
}

TEST_F(HardeningE2E, ImportBadInputsTable) {
  const fs::path data = dir_ / "data";
  ASSERT_EQ(Run(Replay(Path("own.pcap"), data, "-uid 7001")).code, 0);
  const StoreState before = StateOf(data);
  const std::string session = base::ReadFile(data / "sessions" / "latest.jsonl").value_or("");
  const std::string first_line = session.substr(0, session.find('\n') + 1);
  // A file with an already stored line of the observer, then a bad one.
  auto file_with = [&](const std::string& name, const std::string& bad) {
    const fs::path p = dir_ / name;
    EXPECT_TRUE(base::WriteFile(p, first_line + bad, 0600));
    return p;
  };
  const fs::path foreign = dir_ / "foreign";
  ASSERT_EQ(Run(Replay(Path("foreign.pcap"), foreign, "-uid 7002")).code, 0);
  const fs::path other_alliance = dir_ / "other-alliance";
  ASSERT_EQ(Run(Replay(Path("other-alliance.pcap"), other_alliance, "-uid 7002")).code, 0);
  const std::string other_lines = base::ReadFile(other_alliance / "sessions" / "latest.jsonl").value_or("");
  ASSERT_FALSE(other_lines.empty());
  const fs::path fifo = dir_ / "lines.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A new observation of the observer (not stored yet), then a line with one wrong value:
  // the file is refused whole, so not even the new first line is stored.
  const nlohmann::json first = nlohmann::json::parse(first_line);
  nlohmann::json fresh = first;
  fresh["power"] = first.value("power", 0) + 12345;
  auto wrong = [&](const std::string& name, const std::string& field, const nlohmann::json& value) {
    nlohmann::json bad = first;
    bad[field] = value;
    const fs::path p = dir_ / name;
    EXPECT_TRUE(base::WriteFile(p, fresh.dump() + "\n" + bad.dump() + "\n", 0600));
    return p;
  };
  auto file = [&](const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    EXPECT_TRUE(base::WriteFile(p, content, 0600));
    return p;
  };
  std::string random_bytes;
  for (int i = 0; i < 100000; ++i) random_bytes += char((i * 7919 + i / 13) % 256);
  const fs::path no_newline = file("no-newline.jsonl", std::string(50 << 20, 'x'));
  struct Case {
    std::string name;
    fs::path in;
    std::string err;
    std::string uid = "7001";
  };
  const Case cases[] = {
      {"FIFO", fifo, fifo.string() + " is not a regular file (a FIFO)"},
      {"character device", "/dev/zero", "/dev/zero is not a regular file (a character device)"},
      {"directory", dir_.path(), dir_.path().string() + " is not a regular file (a directory)"},
      {"broken JSON", file_with("broken.jsonl", "{\"command\": tru}\n"), "decode observation JSONL: line 2: "},
      {"terminal escapes", file_with("escapes.jsonl", "\x1b]0;owned\x07\n"), "decode observation JSONL: line 2: "},
      {"power out of range", file_with("range.jsonl", "{\"command\":\"x\",\"power\":-1e20}\n"),
       "decode observation JSONL: line 2: field power: number -1e+20 is out of range"},
      {"another account's lines", foreign / "sessions" / "latest.jsonl",
       "refusing import for UID 7002; the local database " + (data / "observer.db").string() + " belongs to UID 7001",
       "7002"},
      {"another alliance's session", other_alliance / "sessions" / "latest.jsonl",
       "refusing import: disposable UID 7001 was not found"},
      {"another alliance's lines after one of the observer", file("mixed.jsonl", fresh.dump() + "\n" + other_lines),
       "refusing import of lines of UID "},
      {"power -1", wrong("power-negative.jsonl", "power", -1), "decode observation JSONL: line 2: field power: -1 is negative"},
      {"power 1.5", wrong("power-fraction.jsonl", "power", 1.5),
       "decode observation JSONL: line 2: field power: 1.5 is not a whole number"},
      {"squad slot 2^63-1", wrong("slot-huge.jsonl", "squadSlot", INT64_MAX),
       "decode observation JSONL: line 2: field squadSlot: 9223372036854775807 is not a squad slot"},
      {"squad slot -5", wrong("slot-negative.jsonl", "squadSlot", -5),
       "decode observation JSONL: line 2: field squadSlot: -5 is not a squad slot"},
      {"timestamp 12345", wrong("timestamp-number.jsonl", "timestamp", 12345),
       "decode observation JSONL: line 2: field timestamp: expected a text, got a number"},
      {"command null", wrong("command-null.jsonl", "command", nullptr),
       "decode observation JSONL: line 2: field command: expected a text, got null"},
      {"numeric ownerUid", wrong("uid-number.jsonl", "ownerUid", 7001),
       "decode observation JSONL: line 2: field ownerUid: expected a text, got a number"},
      {"empty file", file("empty.jsonl", ""), "refusing import: " + (dir_ / "empty.jsonl").string() + " holds no observation lines"},
      {"random bytes", file("random.jsonl", random_bytes),
       "refusing import: " + (dir_ / "random.jsonl").string() + " is not observation JSONL: "},
      {"a capture file", Path("own.pcap"), "refusing import: " + Path("own.pcap").string() + " is not observation JSONL: "},
      {"50 MB without a line feed", no_newline,
       "refusing import: " + no_newline.string() +
           " is not observation JSONL: line 1: read observation JSONL: line too long (more than 8388608 bytes)"},
  };
  for (const Case& c : cases) {
    Outcome r = Run(Import(c.in, data, c.uid));
    EXPECT_EQ(r.code, 1) << c.name;
    // The message starts as given, is one line, and sends no control byte to the terminal.
    EXPECT_TRUE(r.err.starts_with("ostvald-observer: " + c.err)) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.name;
    const StoreState after = StateOf(data);
    EXPECT_TRUE(after == before) << c.name << ": " << Differences(after, before);
  }
}

// The store falls behind its export file: restored from a copy taken earlier, or rows taken
// out by hand. The next run makes the file equal to the store again, no line twice.
TEST_F(HardeningE2E, ExportFollowsAStoreThatFellBehindIt) {
  const fs::path data = dir_ / "data", copy = dir_ / "observer.db.copy";
  ASSERT_EQ(Run(Replay(Path("own.pcap"), data, "-uid 7001")).code, 0);
  ASSERT_FALSE(fs::exists(data / "observer.db-wal") && fs::file_size(data / "observer.db-wal") > 0);
  fs::copy_file(data / "observer.db", copy);
  ASSERT_EQ(Run(Replay(Path("own2.pcap"), data, "-uid 7001")).code, 0);
  fs::copy_file(copy, data / "observer.db", fs::copy_options::overwrite_existing);
  ASSERT_EQ(Run(Replay(Path("own2.pcap"), data, "-uid 7001")).code, 0);
  ExpectExportMatchesStore(data, "store restored from its copy");

  {
    RawDb raw(data / "observer.db");
    raw.Exec("PRAGMA foreign_keys=ON");
    raw.Exec("DELETE FROM observations WHERE rowid % 7 = 0");
  }
  ASSERT_EQ(Run(Replay(Path("own2.pcap"), data, "-uid 7001")).code, 0);
  ExpectExportMatchesStore(data, "rows removed");
}

// A replay that fails (here against a damaged database) leaves the files of the earlier run
// as they were: the session file above all, which it would otherwise have emptied.
TEST_F(HardeningE2E, FailedReplayLeavesTheEarlierSessionFile) {
  const fs::path data = dir_ / "data";
  ASSERT_EQ(Run(Replay(Path("own.pcap"), data, "-uid 7001")).code, 0);
  const fs::path session = data / "sessions" / "latest.jsonl";
  const std::string session_before = base::ReadFile(session).value_or("");
  ASSERT_FALSE(session_before.empty());
  // A page in the middle: the store opens, and fails once the run writes to it.
  std::string damaged = base::ReadFile(data / "observer.db").value();
  const size_t page = damaged.size() * 3 / 10 / 4096 * 4096;
  for (size_t i = 0; i < 4096; ++i) damaged[page + i] = char(i * 31);
  ASSERT_TRUE(base::WriteFile(data / "observer.db", damaged, 0600));

  Outcome r = Run(Replay(Path("own2.pcap"), data, "-uid 7001"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("malformed"), std::string::npos) << r.err;
  EXPECT_EQ(base::ReadFile(session).value_or(""), session_before);
  // Nothing half-written stays beside it.
  for (const auto& entry : fs::directory_iterator(data / "sessions"))
    EXPECT_EQ(entry.path().filename(), "latest.jsonl") << entry.path();
}

// Two commands started together in one folder: the second waits for the first, and the store
// ends with exactly what running them one after the other gives, in one order or the other
// (which one goes first is up to the scheduler, and the later capture's sightings can win).
TEST_F(HardeningE2E, CommandsInOneDataFolderTakeTurns) {
  const fs::path together = dir_ / "together", apart = dir_ / "apart", reversed = dir_ / "reversed";
  ASSERT_EQ(Run(Replay(Path("own.pcap"), apart, "-uid 7001")).code, 0);
  ASSERT_EQ(Run(Replay(Path("own2.pcap"), apart, "-uid 7001")).code, 0);
  ASSERT_EQ(Run(Replay(Path("own2.pcap"), reversed, "-uid 7001")).code, 0);
  ASSERT_EQ(Run(Replay(Path("own.pcap"), reversed, "-uid 7001")).code, 0);

  const std::string a = Replay(Path("own.pcap"), together, "-uid 7001");
  const std::string b = Replay(Path("own2.pcap"), together, "-uid 7001");
  const fs::path a_err = dir_ / "a.err", b_err = dir_ / "b.err";
  const int status = std::system(("(" + a + " >/dev/null 2>" + Quote(a_err) + "; echo $? >" + Quote(dir_ / "a.rc") +
                                  ") & (" + b + " >/dev/null 2>" + Quote(b_err) + "; echo $? >" +
                                  Quote(dir_ / "b.rc") + ") & wait")
                                     .c_str());
  ASSERT_EQ(status, 0);
  EXPECT_EQ(base::ReadFile(dir_ / "a.rc").value_or(""), "0\n") << base::ReadFile(a_err).value_or("");
  EXPECT_EQ(base::ReadFile(dir_ / "b.rc").value_or(""), "0\n") << base::ReadFile(b_err).value_or("");
  const std::vector<std::string> rows = StoredRows(together / "observer.db");
  EXPECT_TRUE(rows == StoredRows(apart / "observer.db") || rows == StoredRows(reversed / "observer.db"))
      << "the store after two commands at once is neither of the two orders run one after the other";
  ExpectExportMatchesStore(together, "together");

  // Held by someone else, -no-wait refuses at once and names the holder.
  auto held = storage::DataRootLock::Acquire(together, "test", false);
  ASSERT_TRUE(held) << held.error().text();
  Outcome r = Run(Replay(Path("own.pcap"), together, "-uid 7001 -no-wait"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ostvald-observer: data folder " + together.string() +
                       " is in use by another ostvald-observer command (pid " + std::to_string(::getpid()) +
                       ", test); try again when it has finished\n");
  r = Run(Import(together / "sessions" / "latest.jsonl", together) + " -no-wait");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is in use by another ostvald-observer command"), std::string::npos) << r.err;
}

// The files the commands leave are the user's alone, whatever the umask.
TEST_F(HardeningE2E, DataFolderAndStoreArePrivate) {
  const fs::path data = dir_ / "data";
  ASSERT_TRUE(base::MakeDirs(data, 0755));
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(Run("sh -c \"umask 000; exec " + Replay(Path("own.pcap"), data, "-uid 7001") + "\"").code, 0);
  ASSERT_EQ(Run("sh -c \"umask 000; exec " + Replay(Path("own2.pcap"), data, "-uid 7001") + "\"").code, 0);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  };
  EXPECT_EQ(mode(data), 0700);
  for (const char* name : {"observer.db", "observer.db.bak-before-hwm-v14", "observations/observations.jsonl",
                           "sessions/latest.jsonl"})
    EXPECT_EQ(mode(data / name), 0600) << name;

  // A root that an older version, or a hand, left open: everything in it is narrowed by the
  // next run, what it rewrites and what it leaves alike.
  int loosened = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644), 0) << entry.path();
    ++loosened;
  }
  ASSERT_GE(loosened, 8);
  ASSERT_EQ(Run(Replay(Path("own2.pcap"), data, "-uid 7001")).code, 0);
  for (const auto& entry : fs::recursive_directory_iterator(data))
    EXPECT_EQ(mode(entry.path()), entry.is_directory() ? 0700 : 0600) << entry.path();
}

// Opening the store again, any number of times, or maintaining every slot, changes nothing
// that a replay left.
TEST_F(HardeningE2E, OpeningMaintenanceIsIdempotent) {
  const fs::path data = dir_ / "data";
  ASSERT_EQ(Run(Replay(Path("own.pcap"), data, "-uid 7001")).code, 0);
  ASSERT_EQ(Run(Replay(Path("own2.pcap"), data, "-uid 7001")).code, 0);
  const auto after_replay = StoredRows(data / "observer.db");
  const fs::path db = data / "observer.db";
  auto open_once = [&] {
    return storage::WithStore(db, [](storage::Store&) -> base::Status { return base::Ok(); });
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(open_once());
    EXPECT_EQ(StoredRows(db), after_replay) << "open " << i;
  }
  {
    RawDb raw(db);
    raw.Exec("INSERT OR REPLACE INTO maintenance_steps (step, gen) VALUES ('all', 0)");
  }
  ASSERT_TRUE(open_once());
  EXPECT_EQ(StoredRows(db), after_replay) << "full maintenance";
}

// Starts a command, kills it with SIGKILL after `delay`; false when it had already ended.
bool KillAfter(const std::string& command, std::chrono::milliseconds delay) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(delay);
  const bool killed = ::kill(pid, SIGKILL) == 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return killed && WIFSIGNALED(status);
}

// A replay and an import killed at several points: the next run gives exactly the rows, and
// the export lines, of a run that was never interrupted.
TEST_F(HardeningE2E, KilledRunsAreCompletedByTheNextRun) {
  const fs::path reference = dir_ / "reference";
  auto started = Clock::now();
  ASSERT_EQ(Run(Replay(Path("own.pcap"), reference, "-uid 7001")).code, 0);
  const auto replay_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  const auto want = StoredRows(reference / "observer.db");
  const fs::path session = dir_ / "session.jsonl";
  fs::copy_file(reference / "sessions" / "latest.jsonl", session);
  started = Clock::now();
  ASSERT_EQ(Run(Import(session, dir_ / "import-reference")).code, 0);
  const auto import_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  int killed = 0;
  for (int step = 1; step <= 6; ++step) {
    const fs::path data = dir_ / ("replay-" + std::to_string(step));
    if (KillAfter(Replay(Path("own.pcap"), data, "-uid 7001"), replay_time * step / 7)) ++killed;
    ASSERT_EQ(Run(Replay(Path("own.pcap"), data, "-uid 7001")).code, 0) << "step " << step;
    EXPECT_EQ(StoredRows(data / "observer.db"), want) << "replay killed at step " << step;
    ExpectExportMatchesStore(data, "replay step " + std::to_string(step));

    const fs::path imported = dir_ / ("import-" + std::to_string(step));
    if (KillAfter(Import(session, imported), import_time * step / 7)) ++killed;
    ASSERT_EQ(Run(Import(session, imported)).code, 0) << "step " << step;
    EXPECT_EQ(StoredRows(imported / "observer.db"), StoredRows(dir_ / "import-reference" / "observer.db"))
        << "import killed at step " << step;
    ExpectExportMatchesStore(imported, "import step " + std::to_string(step));
  }
  // Most kills land while the command runs; a fast machine may finish a few first.
  EXPECT_GE(killed, 6);
}

// A data root on a file system that fills up: a clear error, a consistent store, and a next
// run on a roomier disk that completes it.
TEST_F(HardeningE2E, FullFileSystemUnderTheDataRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path data = dir_ / "data";
  ASSERT_TRUE(base::MakeDirs(data, 0700));
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=640k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{data};

  Outcome r = Run(Replay(Path("own.pcap"), data, "-uid 7001"));
  EXPECT_EQ(r.code, 1);
  const bool clear = r.err.find("no space left on device") != std::string::npos ||
                     r.err.find("database or disk is full") != std::string::npos;
  EXPECT_TRUE(clear) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  if (fs::exists(data / "observer.db")) {
    RawDb raw(data / "observer.db");
    EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  }
  // The same folder copied to a disk with room: the next run completes it.
  const fs::path roomy = dir_ / "roomy";
  fs::copy(data, roomy, fs::copy_options::recursive);
  ASSERT_EQ(Run(Replay(Path("own.pcap"), roomy, "-uid 7001")).code, 0);
  const fs::path reference = dir_ / "reference";
  ASSERT_EQ(Run(Replay(Path("own.pcap"), reference, "-uid 7001")).code, 0);
  EXPECT_EQ(StoredRows(roomy / "observer.db"), StoredRows(reference / "observer.db"));
  ExpectExportMatchesStore(roomy, "after the full disk");
}

}  // namespace
}  // namespace ostvald
