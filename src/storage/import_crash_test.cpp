// An import killed with SIGKILL leaves a sound database holding every line it committed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "storage/store.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using testsupport::MakeSighting;
using testsupport::RawDb;
using testsupport::Sighting;
using testsupport::TempDir;
using testsupport::kCtx;

// Sighting `i` differs from the others in owner, power and timestamp, so its line, record and id
// can all be worked out again from the number. The slot only cycles through 1 to 4: 5 gives owner
// p5, slot 2 and power 1000005.
Sighting Numbered(int i) {
  return Sighting{.owner = "p" + std::to_string(i), .slot = 1 + i % 4, .target = 1,
                      .power = 1000000 + i, .timestamp_unix = 1797400000 + i};
}

// Runs an import of `source` into `db` in a child process and returns its pid.
pid_t StartImport(const fs::path& db, const fs::path& source) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, which skips the exit handlers and stdio buffers copied from
  // the test process. Status 2 stands for a store that did not open, 1 for a failed import, 0 for
  // a finished one.
  if (pid == 0) {
    auto store = Store::Open(db);
    if (!store) ::_exit(2);
    ImportResult r = store->ImportJsonl(kCtx, source, "", "");
    ::_exit(r.status ? 0 : 1);
  }
  return pid;
}

// A child that has already exited stays a zombie until waitpid, so the kill does no harm then and
// the status shows a normal exit, which fails the assertion.
void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended on its own before the kill";
}

// Polls through a connection of its own, which sees only what the child has committed; true
// therefore means that at least `want` rows should outlive the kill.
bool WaitForCount(const fs::path& db, int64_t want) {
  RawDb raw(db);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (raw.Int("SELECT COUNT(*) FROM observations") >= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void ExpectSound(const fs::path& db) {
  auto store = Store::Open(db);  // the opening sequence runs over the recovered file
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->Close());
  RawDb raw(db);
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.Text("PRAGMA foreign_key_check"), "");
}

TEST(ImportCrash, KilledBetweenLinesKeepsEveryLineItCommitted) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  ASSERT_TRUE(Store::Open(db)->Close());
  const fs::path feed = tmp / "feed.jsonl";
  ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);

  const pid_t child = StartImport(db, feed);
  ASSERT_GT(child, 0);
  // Opening a FIFO for writing blocks until the child opens it for reading. The descriptor stays
  // open past the kill, because closing it would give the importer an end of file and let it
  // finish on its own.
  const int fd = ::open(feed.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  constexpr int kLines = 40;
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += testsupport::SightingLine(Numbered(i));
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
  // The importer has stored every line it was given and waits for the next one.
  ASSERT_TRUE(WaitForCount(db, kLines));
  KillAndReap(child);
  ::close(fd);

  ExpectSound(db);
  RawDb raw(db);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM observations"), kLines);
  for (int i = 0; i < kLines; ++i) {
    const std::string id = ObservationId(MakeSighting(Numbered(i)));
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM formations WHERE observation_id = '" + id + "'"), 1) << i;
  }
}

TEST(ImportCrash, KilledWhileBusyKeepsAnUnbrokenPrefixAndResumes) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  ASSERT_TRUE(Store::Open(db)->Close());
  const fs::path source = tmp / "session.jsonl";
  constexpr int kLines = 6000;  // enough that the import is still busy when it is killed
  std::vector<std::string> ids;
  {
    std::ofstream out(source);
    for (int i = 0; i < kLines; ++i) {
      out << testsupport::SightingLine(Numbered(i));
      ids.push_back(ObservationId(MakeSighting(Numbered(i))));
    }
  }
  const pid_t child = StartImport(db, source);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitForCount(db, 100));
  KillAndReap(child);

  ExpectSound(db);
  RawDb raw(db);
  const std::vector<std::string> stored = raw.Rows("SELECT id FROM observations");
  const std::set<std::string> stored_set(stored.begin(), stored.end());
  const size_t n = stored_set.size();
  ASSERT_GE(n, 100u);
  // Shows that the kill landed in mid-import; with all 6000 lines stored, the prefix check and the
  // resume below would test nothing.
  ASSERT_LT(n, size_t(kLines));
  // Lines commit in order, batch after batch: what is there is exactly the first n lines.
  EXPECT_EQ(stored_set, std::set<std::string>(ids.begin(), ids.begin() + long(n)));
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM formations"), int64_t(n));
  // Each sighting carries three heroes, so a record cut off halfway would upset the count: 500
  // observations need 1500 hero rows.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM formation_heroes"), int64_t(3 * n));

  auto store = Store::Open(db);
  ASSERT_TRUE(store);
  ImportResult again = store->ImportJsonl(kCtx, source, "", "");
  ASSERT_TRUE(again.status);
  // Lines stored before the kill are already known and not counted: with 500 kept, the second run
  // adds 5500.
  EXPECT_EQ(again.added, int64_t(kLines - n));
}

}  // namespace
}  // namespace ostvald::storage
