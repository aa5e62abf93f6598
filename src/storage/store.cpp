#include "storage/store.h"

#include <fcntl.h>

#include <cerrno>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/sys_file.h"
#include "base/text.h"
#include "storage/store_internal.h"

namespace ostvald::storage {

using base::Result;
using base::Status;

namespace fs = std::filesystem;

namespace {

// Settings every connection gets.
// synchronous=NORMAL: under WAL a commit is appended to the log without waiting for the disk;
// the file stays consistent after a crash of the process or the machine, and a power loss can
// only drop the last commits, which the next import of the session JSONL brings back. The
// per-commit flush halved the import rate.
// wal_autocheckpoint=50000 pages (200 MB of log at most): each checkpoint flushes the log and
// the file and copies every page the log holds; a large import touches the same index pages
// again and again between checkpoints, and fewer checkpoints copy each of them fewer times
// (8 % off a 317 000-line import against 10000 pages; the default of 1000 flushed every few
// batches). The log goes away when the last connection closes.
// cache_size=-32768 (32 MiB): an import batch dirties more pages than the default 2 MB cache
// holds, and every page spilled before the commit was written to the log again and again.
// temp_store=MEMORY: statement journals (an upsert inside a batch's savepoint opens one) and
// the sorts of the opening sequence would otherwise be temporary files in /var/tmp, created,
// written and removed for every observation.
#define OSTVALD_BATCH_CACHE "PRAGMA cache_size=-32768;"
constexpr const char* kConnectionPragmas =
    "PRAGMA busy_timeout=30000;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=ON;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA wal_autocheckpoint=50000;"
    OSTVALD_BATCH_CACHE
    "PRAGMA temp_store=MEMORY;";
// A unit the page waits for (TryWithStore) reads a few megabytes once, most pages a single
// time: with the batches' 32 MiB cache the heap grew by every page it read, and a season
// store's first status fill took 0.13 s instead of 0.07 s. Its maintenance, which may rewrite
// much of the store after a new season is marked, has the large cache again.
constexpr const char* kPageReadCache = "PRAGMA cache_size=-2000;";
constexpr const char* kBatchCache = OSTVALD_BATCH_CACHE;
#undef OSTVALD_BATCH_CACHE

bool FileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A new empty file readable by its owner only, whatever the umask; false when it cannot be made.
bool CreatePrivateFile(const fs::path& p) {
  const int fd = base::OpenFd(p, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  (void)base::ChmodFd(fd, 0600);
  base::CloseFd(fd);
  return true;
}

// The store holds every observed player's formations: its files are the owner's alone.
// SQLite creates the -wal and -shm files with the rights of the database file, so a database
// made 0600 before SQLite first opens it keeps all three private; files of an older version,
// made under the usual umask, are narrowed here. The folder that holds them loses its group
// and world rights as well, when it is this user's.
// Windows has no such rights to take away (base::kHasPermissionBits): there the files are
// as private as the access rules they inherit from the data folder, which for a folder in
// the user's profile admit only the user, the system and the administrators.
base::Status MakeStorePrivate(const fs::path& path) {
  if (!FileExists(path)) {
    const int fd = base::OpenFd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(base::ErrnoError("create", path, errno));
    if (fd >= 0) {
      (void)base::ChmodFd(fd, 0600);
      base::CloseFd(fd);
    }
  }
  if constexpr (!base::kHasPermissionBits) return {};
  for (const char* suffix : {"", "-wal", "-shm", kBackupSuffix.data()}) {
    const fs::path file(path.string() + suffix);
    const auto st = base::StatPath(file);
    if (!st || !st->IsRegular() || (st->permissions & 077) == 0) continue;
    if (base::ChmodPath(file, st->permissions & 0700) != 0)
      return std::unexpected(base::ErrnoError("restrict permissions of", file, errno));
  }
  // The store's own folder is narrowed like its files, but never a shared one such as /tmp:
  // its sticky bit says others keep files there, and as root it is "ours" too.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const auto st = base::StatPath(dir);
  constexpr int kSticky = 01000;
  if (st && st->IsDir() && st->owned_by_user && (st->permissions & kSticky) == 0 && (st->permissions & 077) != 0)
    (void)base::ChmodPath(dir, st->permissions & 0700);
  return {};
}

}  // namespace

std::string Rfc3339OrEmpty(base::Time t) {
  if (t.IsZero()) return "";
  return base::FormatRfc3339Nano(t);
}

base::Time ParseRfc3339(std::string_view text) {
  if (text.empty()) return base::Time();
  auto t = base::ParseRfc3339(text);
  if (!t) return base::Time();
  return *t;
}

void MaybeBackupObserverDb(const fs::path& path) {
  const std::string trimmed(base::TrimSpace(path.string()));
  if (trimmed.empty()) return;
  const fs::path db_file(trimmed);
  const fs::path backup(trimmed + std::string(kBackupSuffix));
  if (FileExists(backup) || !FileExists(db_file)) return;
  // The copy is made under a temporary name and takes the backup's name only once it is
  // complete and checked: a process killed while copying leaves at most the temporary file,
  // which the next open replaces, never a partial backup that would be kept for ever.
  const fs::path partial(backup.string() + ".partial");
  (void)base::RemoveFile(partial);
  // VACUUM INTO fills an empty file; created here first, it never exists with looser rights.
  if (!CreatePrivateFile(partial)) return;

  {
    auto db = sqlite::Connection::Open(db_file, {.read_only = false, .create = false});
    if (!db) {
      (void)base::RemoveFile(partial);
      return;
    }
    db->SetBusyTimeout(kBusyTimeoutMillis);
    (void)db->ExecScript("PRAGMA journal_mode=WAL");
    (void)db->ExecScript("PRAGMA wal_checkpoint(FULL)");
    auto vacuum = db->Prepare("VACUUM INTO ?");
    bool ok = false;
    if (vacuum) {
      vacuum->Bind(1, partial.string());
      ok = vacuum->Exec().has_value();
    }
    if (!ok) {
      (void)base::RemoveFile(partial);
      return;
    }
  }

  bool intact = false;
  {
    auto copy = sqlite::Connection::Open(partial, {.read_only = true, .create = false});
    if (copy) {
      auto check = copy->Prepare("PRAGMA integrity_check");
      if (check) {
        auto row = check->Step();
        if (row && *row) {
          intact = base::LowerAscii(check->TextView(0)) == "ok";
        }
      }
    }
  }
  if (!intact || base::SyncPath(partial) != 0 || base::RenamePath(partial, backup) != 0) {
    (void)base::RemoveFile(partial);
    return;
  }
  (void)base::SyncDir(backup.parent_path());
}

Result<Store> Store::Open(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto st = base::MakeDirs(path.parent_path(), 0700); !st)
      return std::unexpected(base::Error::Wrap("create database directory", st.error()));
  }
  MaybeBackupObserverDb(path);
  if (auto st = MakeStorePrivate(path); !st) return std::unexpected(st.error());
  auto db = sqlite::Connection::Open(path);
  if (!db) return std::unexpected(db.error());
  db->SetBusyTimeout(kBusyTimeoutMillis);
  if (auto st = db->ExecScript(kConnectionPragmas); !st) return std::unexpected(st.error());
  if (auto st = InitStore(*db); !st) return std::unexpected(st.error());
  return Store(std::move(*db));
}

Status Store::Close() { return db_.Close(); }

std::string DatabaseFile(sqlite::Connection& db) {
  auto stmt = db.Cached("SELECT file FROM pragma_database_list WHERE name='main'");
  if (!stmt) return "";
  auto row = (*stmt)->Step();
  if (!row || !*row) return "";
  return (*stmt)->Text(0);
}

std::string Store::DbPath() { return DatabaseFile(db_); }

Status Store::SetIdentity(const base::Context& ctx, const observe::Identity& id) {
  if (auto st = ctx.Check(); !st) return st;
  auto stmt = db_.Prepare(
      "INSERT INTO observer_identity"
      " (singleton, uid, name, server, alliance_id, alliance_name, alliance_abbr, updated_at)"
      " VALUES (1, ?, ?, ?, ?, ?, ?, datetime('now'))"
      " ON CONFLICT(singleton) DO UPDATE SET uid=excluded.uid, name=excluded.name,"
      " server=excluded.server, alliance_id=excluded.alliance_id,"
      " alliance_name=excluded.alliance_name, alliance_abbr=excluded.alliance_abbr,"
      " updated_at=excluded.updated_at"
      // The same identity again (a capture replayed twice) leaves the row, and its time, alone.
      " WHERE (observer_identity.uid, observer_identity.name, observer_identity.server,"
      "  observer_identity.alliance_id, observer_identity.alliance_name, observer_identity.alliance_abbr)"
      "  IS NOT (excluded.uid, excluded.name, excluded.server, excluded.alliance_id, excluded.alliance_name,"
      "  excluded.alliance_abbr)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindAll(id.uid, id.name, id.server, id.alliance_id, id.alliance_name, id.alliance_abbr);
  return stmt->Exec();
}

Result<observe::Identity> Store::GetIdentity(const base::Context& ctx) {
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
  auto stmt = db_.Prepare(
      "SELECT COALESCE(uid,''), COALESCE(name,''), COALESCE(server,''), COALESCE(alliance_id,''),"
      " COALESCE(alliance_name,''), COALESCE(alliance_abbr,'')"
      " FROM observer_identity WHERE singleton = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  observe::Identity id;
  if (!*row) return id;
  id.uid = stmt->Text(0);
  id.name = stmt->Text(1);
  id.server = stmt->Text(2);
  id.alliance_id = stmt->Text(3);
  id.alliance_name = stmt->Text(4);
  id.alliance_abbr = stmt->Text(5);
  return id;
}

Result<std::string> Store::SeasonStartedAt(const base::Context& ctx) {
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
  auto value = sqlite::QueryText(db_, "SELECT value FROM capture_meta WHERE key = ?", "season_started_at");
  if (!value) return std::unexpected(value.error());
  return value->value_or("");
}

SeasonStart Store::StartCaptureSeason(const base::Context& ctx) {
  SeasonStart out;
  out.started_at = base::FormatRfc3339Nano(base::Now());
  if (auto st = ctx.Check(); !st) {
    out.status = st;
    return out;
  }
  auto stmt = db_.Prepare(
      "INSERT INTO capture_meta (key, value) VALUES ('season_started_at', ?)"
      " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) {
    out.status = std::unexpected(stmt.error());
    return out;
  }
  stmt->Bind(1, out.started_at);
  out.status = stmt->Exec();
  return out;
}

std::string NormalizeDbPath(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string text = abs.lexically_normal().string();
  // "dir/" and "dir" name the same place.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // Lower-cased: on a case-insensitive volume two spellings are one file and must share the
  // lock. On a case-sensitive one two distinct files then share it, which only serialises
  // them, never lets two units of work meet on one file.
  return base::LowerAscii(text);
}

std::mutex& PathMutex(const fs::path& path) {
  static std::mutex map_mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  const std::string key = NormalizeDbPath(path);
  std::lock_guard guard(map_mutex);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

namespace {

Status RunUnit(const fs::path& path, const StoreFn& fn, bool page_read) {
  auto store = Store::Open(path);
  if (!store) return std::unexpected(store.error());
  if (page_read) (void)store->db().ExecScript(kPageReadCache);
  Status result = fn(*store);
  if (page_read) (void)store->db().ExecScript(kBatchCache);
  // What a unit that failed had committed before its error (an import stopped by a bad line)
  // is maintained as well, or the next open would change it; the unit's own error comes first.
  Status maintained = MaintainAfterWork(store->db());
  if (result && !maintained) result = std::move(maintained);
  (void)store->Close();
  return result;
}

}  // namespace

Status WithStore(const fs::path& path, const StoreFn& fn) {
  std::lock_guard lock(PathMutex(path));
  return RunUnit(path, fn, /*page_read=*/false);
}

Result<bool> TryWithStore(const fs::path& path, const StoreFn& fn) {
  std::unique_lock lock(PathMutex(path), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (auto st = RunUnit(path, fn, /*page_read=*/true); !st) return std::unexpected(st.error());
  return true;
}

namespace {

// The callers waiting for each database file's store, by the same key as its mutex.
std::atomic<int>& Waiters(const fs::path& path) {
  static std::mutex map_mutex;
  static auto* waiters = new std::map<std::string, std::unique_ptr<std::atomic<int>>>();
  const std::string key = NormalizeDbPath(path);
  std::lock_guard guard(map_mutex);
  auto& slot = (*waiters)[key];
  if (!slot) slot = std::make_unique<std::atomic<int>>(0);
  return *slot;
}

}  // namespace

Result<bool> TryWithStoreWithin(const fs::path& path, const StoreFn& fn, std::chrono::milliseconds patience) {
  auto acquired = TryWithStore(path, fn);
  if (!acquired || *acquired || patience.count() <= 0) return acquired;
  std::atomic<int>& waiters = Waiters(path);
  ++waiters;
  const auto give_up = std::chrono::steady_clock::now() + patience;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    acquired = TryWithStore(path, fn);
  } while (acquired && !*acquired && std::chrono::steady_clock::now() < give_up);
  --waiters;
  return acquired;
}

bool StoreWanted(const fs::path& path) { return Waiters(path).load() > 0; }

}  // namespace ostvald::storage
