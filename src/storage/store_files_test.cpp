// The store's files on disk: who may read them, and the one-time backup that must never be
// kept half-written.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "storage/store.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using testsupport::kCtx;
using testsupport::RawDb;
using testsupport::TempDir;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(StoreFiles, PrivateWhateverTheUmask) {
  TempDir tmp;
  Umask loose(0);
  const fs::path data = tmp / "data";
  const fs::path db = data / "observer.db";
  {
    auto store = Store::Open(db);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->SetIdentity(kCtx, {.uid = "42"}));
    // The log files exist while the store is open.
    EXPECT_EQ(ModeOf(db.string() + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(db.string() + "-shm"), 0600u);
    (void)store->Close();
  }
  EXPECT_EQ(ModeOf(db), 0600u);
  EXPECT_EQ(ModeOf(data), 0700u);
  ASSERT_TRUE(Store::Open(db)->Close());  // the second open takes the backup
  EXPECT_EQ(ModeOf(db.string() + std::string(kBackupSuffix)), 0600u);
}

TEST(StoreFiles, FilesOfAnOlderVersionAreNarrowed) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path db = data / "observer.db";
  ASSERT_TRUE(Store::Open(db)->Close());
  ASSERT_TRUE(Store::Open(db)->Close());
  for (const fs::path& p : {fs::path(db), fs::path(db.string() + std::string(kBackupSuffix))})
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_TRUE(Store::Open(db)->Close());
  EXPECT_EQ(ModeOf(db), 0600u);
  EXPECT_EQ(ModeOf(db.string() + std::string(kBackupSuffix)), 0600u);
  EXPECT_EQ(ModeOf(data), 0700u);
}

// A store kept straight in a shared folder (a benchmark's store in /tmp, say) narrows its own
// files but leaves the folder as it is: making /tmp 0700 locks every other user out of it.
TEST(StoreFiles, ASharedFolderKeepsItsMode) {
  TempDir tmp;
  const fs::path shared = tmp / "shared";
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path db = shared / "season.db";
  ASSERT_TRUE(Store::Open(db)->Close());
  EXPECT_EQ(ModeOf(db), 0600u);
  EXPECT_EQ(ModeOf(shared), 01777u);
}

TEST(StoreFiles, PartialBackupOfAKilledCopyIsNeverKept) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  const fs::path bak = db.string() + std::string(kBackupSuffix);
  {
    Store s = *Store::Open(db);
    ASSERT_TRUE(s.SetIdentity(kCtx, {.uid = "42"}));
    (void)s.Close();
  }
  // What a copy killed half-way leaves: the temporary file, cut short.
  const fs::path partial = bak.string() + ".partial";
  {
    std::ifstream in(db, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    std::ofstream(partial, std::ios::binary) << head;
  }
  ASSERT_FALSE(fs::exists(bak));
  ASSERT_TRUE(Store::Open(db)->Close());
  EXPECT_FALSE(fs::exists(partial));
  ASSERT_TRUE(fs::exists(bak));
  RawDb copy(bak);
  EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(copy.Text("SELECT uid FROM observer_identity"), "42");
}

}  // namespace
}  // namespace ostvald::storage
