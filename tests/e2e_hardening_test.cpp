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

#include "base/files.h"
#include "observe/observation.h"
#include "storage/data_root_lock.h"
#include "storage/store.h"
#include "support/storage_fixtures.h"

namespace ostvald {
namespace {

namespace fs = std::filesystem;
using testsupport::RawDB;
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
  RawDB raw(db);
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
  RawDB raw(data / "observer.db");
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
    in_file.insert(storage::ObservationID(*obs));
  }
  RawDB raw(data / "observer.db");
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
  struct Case {
    std::string name;
    std::string command;
    int code;
    std::string err;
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
      // Decodes nothing and says so, but the store keeps its owner.
      {"capture without a login", Replay(Path("nologin.pcap"), data), 0, ""},
  };
  for (const Case& c : cases) {
    const auto started = Clock::now();
    Outcome r = Run(c.command);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60)) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.err.empty() ? "" : "ostvald-observer: " + c.err + "\n") << c.name;
    const StoreState after = StateOf(data);
    EXPECT_TRUE(after == before) << c.name << ": " << Differences(after, before);
  }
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
  const fs::path fifo = dir_ / "lines.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
    RawDB raw(db);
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
    RawDB raw(data / "observer.db");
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
