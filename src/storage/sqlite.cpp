/*
 * Wraps the SQLite C API so that failing return codes come back as Result or Status errors
 * carrying SQLite's message and the code. A Connection owns the database handle and a cache of
 * compiled statements; a Statement owns one compiled statement and borrows the handle for messages
 * and change counts. Parameters are bound first, then Step runs the SQL, then columns are read; a
 * failed bind waits in the statement until Step returns it. A Transaction keeps a pointer to its
 * Connection, which must stay in place and outlive it.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

namespace ostvald::storage::sqlite {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The handle's message describes its latest failed call, so this must run before anything else
// uses `db`. Without a handle the text comes from `rc` alone.
Error DbError(sqlite3* db, int rc, std::string_view what) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (msg == nullptr) msg = sqlite3_errstr(rc);
  if (what.empty()) return Error(fmt::format("{} ({})", msg, rc));
  return Error(fmt::format("{}: {} ({})", what, msg, rc));
}

// The first line of a statement, cut short, so an error names the statement it came from.
std::string StatementLabel(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n')) sql.remove_prefix(1);
  const size_t nl = sql.find('\n');
  if (nl != std::string_view::npos) sql = sql.substr(0, nl);
  // The limit counts bytes: a line of 60 stays whole, one of 61 becomes its first 60 plus the
  // dots, 63 in all.
  if (sql.size() > 60) return std::string(sql.substr(0, 60)) + "...";
  return std::string(sql);
}

}  // namespace

// Emptying `other` leaves one owner, so the compiled statement is finalized once. A pending bind
// error moves along with it.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Keeps the first error of a chain, since later ones often follow from it. With two parameters in
// the SQL, binding a third gives SQLITE_RANGE, reported as "bind parameter 3: ... (25)". It uses
// `index` and the members of the method it stands in.
#define OSTVALD_CHECK_BIND(rc)                                                        \
  do {                                                                                \
    const int bind_rc = (rc);                                                         \
    if (bind_rc != SQLITE_OK && !bind_error_)                                         \
      bind_error_ = DbError(db_, bind_rc, fmt::format("bind parameter {}", index));   \
  } while (0)

Statement& Statement::Bind(int index, int64_t v) {
  OSTVALD_CHECK_BIND(sqlite3_bind_int64(stmt_, index, v));
  return *this;
}

Statement& Statement::Bind(int index, std::string_view v) {
  // An empty text is still a text, not NULL: give SQLite a valid pointer.
  OSTVALD_CHECK_BIND(sqlite3_bind_text64(stmt_, index, v.empty() ? "" : v.data(), v.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::BindUncopied(int index, std::string_view v) {
  OSTVALD_CHECK_BIND(sqlite3_bind_text64(stmt_, index, v.empty() ? "" : v.data(), v.size(),
                                         SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

// Differs from the string_view overload on empty text: this one stores NULL, that one stores ''.
Statement& Statement::Bind(int index, TextOrNull v) {
  if (v.text.empty()) return Bind(index, nullptr);
  return Bind(index, v.text);
}

Statement& Statement::Bind(int index, std::nullptr_t) {
  OSTVALD_CHECK_BIND(sqlite3_bind_null(stmt_, index));
  return *this;
}

#undef OSTVALD_CHECK_BIND

Error Statement::StepError(int rc) const {
  // SQLite keeps the SQL text with the compiled statement, so the label needs no copy of its own.
  return DbError(db_, rc, StatementLabel(sqlite3_sql(stmt_)));
}

Result<bool> Statement::Step() {
  // A failed bind is returned in place of running the statement, which would otherwise see NULL or
  // an older value in that parameter.
  if (bind_error_) {
    Error e = std::move(*bind_error_);
    bind_error_.reset();
    return std::unexpected(std::move(e));
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(StepError(rc));
}

Status Statement::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// The counter belongs to the connection, not to this statement: another INSERT, UPDATE or DELETE
// on the same handle replaces it, while a SELECT leaves it as it was.
int64_t Statement::Changes() const { return sqlite3_changes64(db_); }

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Statement::TextView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  // The length is asked for after the text, because sqlite3_column_text may convert the value and
  // so change its size in bytes.
  return std::string_view(p, size_t(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::Text(int col) const { return std::string(TextView(col)); }

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Statement::Reset() {
  // The result is ignored because it only repeats the failure of the last step, which Step has
  // already returned.
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values. Without this call a cached statement would hold pointers to
  // texts from BindUncopied after their owner is gone.
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)Close();
    // Close has already finalized this object's own cached statements, so the handle and the cache
    // that belongs to it can be taken over together.
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { (void)Close(); }

namespace {

// Once, before SQLite is first used: no count of the memory in use. Keeping that count takes a
// process-wide mutex around every allocation, and SQLite allocates for nearly every step; the
// store reads no memory statistics and sets no heap limit. Refused (and harmless) when SQLite
// was already initialised by someone else.
void ConfigureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<Connection> Connection::Open(const std::filesystem::path& path, OpenOptions options) {
  ConfigureSqliteOnce();
  // NOMUTEX drops SQLite's lock on the connection, so two threads must not use one Connection at
  // the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  // SQLite takes UTF-8 names on every system (a path's native text is UTF-16 on Windows).
  const std::u8string name = path.u8string();
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = DbError(db, rc, fmt::format("open database {}", path.string()));
    // A failed open can still hand back a handle, which has to be closed. The error is built first
    // because it reads its message from that handle.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on codes carry detail in their higher bits: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 255 gives the plain SQLITE_BUSY, 5.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

void Connection::FinalizeCached() { cache_.clear(); }

Status Connection::Close() {
  if (db_ == nullptr) return {};
  // sqlite3_close refuses with SQLITE_BUSY while a statement is unfinalized, so the cached ones go
  // first.
  FinalizeCached();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = DbError(db_, rc, "close database");
    // Statements still open elsewhere: let SQLite finish the close when they go.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return std::unexpected(std::move(e));
  }
  db_ = nullptr;
  return {};
}

Status Connection::ExecScript(const char* sql) {
  char* msg = nullptr;
  // Stops at the first statement that fails; those before it keep their effect unless a
  // transaction around them is rolled back.
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    // SQLite allocated the message, so it is freed here, after `text` has copied it.
    sqlite3_free(msg);
    return base::Failf("{}: {} ({})", StatementLabel(sql), text, rc);
  }
  return {};
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no terminating NUL. Only the first statement in the text
  // is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError(db_, rc, "prepare " + StatementLabel(sql)));
  return Statement(stmt, db_);
}

Result<CachedStatement> Connection::Cached(const char* sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(DbError(db_, rc, "prepare " + StatementLabel(sql)));
    // Stored only after a successful compile, so a failure is tried again next time. The
    // unique_ptr keeps the Statement's address fixed when the map grows. Two borrows of one `sql`
    // share that Statement, and the end of either resets it for both.
    it = cache_.emplace(sql, std::make_unique<Statement>(stmt, db_)).first;
  }
  return CachedStatement(it->second.get());
}

// Open sets no timeout, so until this is called a locked database fails at once; zero or less
// turns waiting off again.
void Connection::SetBusyTimeout(int millis) { sqlite3_busy_timeout(db_, millis); }

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

namespace {

// A savepoint is taken and released for every observation an import saves: compiled once per
// connection instead of on every call.
constexpr const char* kSavepoint = "SAVEPOINT nested_tx";
// One name serves every depth, because SQLite picks the newest savepoint of that name. Nested
// transactions must therefore end in the reverse order of their start.
constexpr const char* kRelease = "RELEASE nested_tx";

}  // namespace

Result<Transaction> Transaction::Begin(Connection& db) {
  // Autocommit is off exactly while a transaction is open, including one begun by plain SQL, and
  // SQLite rejects a BEGIN inside another.
  if (sqlite3_get_autocommit(db.Raw()) == 0) {
    if (auto st = db.ExecCached(kSavepoint); !st) return std::unexpected(st.error());
    return Transaction(&db, true);
  }
  if (auto st = db.ExecScript("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  return Transaction(&db, false);
}

Transaction::~Transaction() {
  // ROLLBACK TO undoes the work but leaves the savepoint in place, so the RELEASE after it is
  // needed to remove it.
  if (db_ != nullptr && db_->IsOpen()) {
    // Leaves no statement half-run that would keep the rollback from happening.
    (void)db_->ExecScript(nested_ ? "ROLLBACK TO nested_tx; RELEASE nested_tx" : "ROLLBACK");
  }
}

Status Transaction::Commit() {
  // Clearing `db_` first keeps the destructor from rolling back as well. It also means Commit may
  // be called only once, and db() not after it.
  Connection* db = std::exchange(db_, nullptr);
  // A COMMIT that fails, for example with SQLITE_BUSY, can leave the transaction open, so it is
  // rolled back here and the first error is returned.
  if (auto st = nested_ ? db->ExecCached(kRelease) : db->ExecScript("COMMIT"); !st) {
    (void)db->ExecScript(nested_ ? "ROLLBACK TO nested_tx; RELEASE nested_tx" : "ROLLBACK");
    return st;
  }
  return {};
}

Result<std::optional<std::string>> QueryText(Connection& db, const char* sql, std::string_view arg) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->Bind(1, arg);
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  // Text copies the value before `stmt` is finalized on return. A NULL column gives an empty
  // string, unlike a missing row, and further rows are not read.
  return std::optional<std::string>(stmt->Text(0));
}

}  // namespace ostvald::storage::sqlite
