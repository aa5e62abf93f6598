// A small RAII layer over the SQLite C API: a connection, statements with bound parameters,
// row scans and transactions. SQL text is always a constant of the caller; values only ever
// travel as bound parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ostvald::storage::sqlite {

// A text parameter that is bound as SQL NULL when empty.
struct TextOrNull {
  std::string_view text;
};
inline TextOrNull NullIfEmpty(std::string_view s) { return TextOrNull{s}; }

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQL.
  Statement& Bind(int index, int64_t v);
  Statement& Bind(int index, int v) { return Bind(index, int64_t(v)); }
  Statement& Bind(int index, bool v) { return Bind(index, int64_t(v ? 1 : 0)); }
  Statement& Bind(int index, std::string_view v);
  Statement& Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Statement& Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  Statement& Bind(int index, TextOrNull v);
  Statement& Bind(int index, std::nullptr_t);

  // Binds a text without copying it: the caller keeps the bytes alive and unchanged until the
  // statement is reset. Only for a bind, run and reset in one call (Connection::ExecCached).
  Statement& BindUncopied(int index, std::string_view v);
  Statement& BindUncopied(int index, const std::string& v) { return BindUncopied(index, std::string_view(v)); }
  Statement& BindUncopied(int index, const char* v) { return BindUncopied(index, std::string_view(v)); }
  Statement& BindUncopied(int index, TextOrNull v) {
    return v.text.empty() ? Bind(index, nullptr) : BindUncopied(index, v.text);
  }
  template <typename T>
    requires(!std::is_convertible_v<T, std::string_view> && !std::is_same_v<std::decay_t<T>, TextOrNull>)
  Statement& BindUncopied(int index, T&& v) {
    return Bind(index, std::forward<T>(v));
  }

  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Statement& BindAll(Args&&... args) {
    int i = 0;
    (Bind(++i, std::forward<Args>(args)), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  base::Result<bool> Step();
  // Runs the statement to its end, ignoring any rows.
  base::Status Exec();
  // Rows changed by the last Exec() of this connection.
  int64_t Changes() const;

  // Columns of the current row, numbered from 0. NULL reads as 0 or "".
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string_view TextView(int col) const;  // valid until the next Step
  bool IsNull(int col) const;

  // Makes the statement ready to run again and clears its parameters.
  void Reset();

 private:
  base::Error StepError(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  // A bind error is kept and reported by the next Step/Exec, so binding can chain.
  std::optional<base::Error> bind_error_;
};

// A statement borrowed from the connection's cache; it is reset when the borrow ends, so
// no half-read statement keeps a read snapshot open.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* s) : s_(s) {}
  CachedStatement(CachedStatement&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (s_ != nullptr) s_->Reset();
  }
  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

struct OpenOptions {
  bool read_only = false;
  bool create = true;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The path is a plain file name (never interpreted as a URI).
  static base::Result<Connection> Open(const std::filesystem::path& path, OpenOptions options = {});
  base::Status Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Runs a constant script of one or more statements without parameters.
  base::Status ExecScript(const char* sql);
  // A fresh statement owned by the caller.
  base::Result<Statement> Prepare(std::string_view sql);
  // A statement kept for the life of the connection, ready to bind. `sql` must be a string
  // constant: the cache is keyed by its address. Statements that run for every observation
  // come from here, so they are compiled once per open.
  base::Result<CachedStatement> Cached(const char* sql);
  // Runs a statement from the cache with `args` bound in order, ignoring any rows. The texts
  // are bound without a copy: they outlive the call, and the statement is reset (its
  // parameters cleared) before it returns.
  template <typename... Args>
  base::Status ExecCached(const char* sql, Args&&... args) {
    auto stmt = Cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    int i = 0;
    ((*stmt)->BindUncopied(++i, std::forward<Args>(args)), ...);
    return (*stmt)->Exec();
  }
  void SetBusyTimeout(int millis);
  int64_t Changes() const;

  sqlite3* Raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void FinalizeCached();

  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, std::unique_ptr<Statement>> cache_;
};

// BEGIN IMMEDIATE on construction via Begin(); rolls back on destruction unless committed.
// Writers take the write lock up front, so a second process cannot make the lock upgrade
// fail half-way through (the busy timeout covers the wait instead). Begun while the
// connection is already inside a transaction, it is a savepoint of that transaction: its
// rollback undoes only its own work, and its commit keeps that work for the outer commit.
class Transaction {
 public:
  static base::Result<Transaction> Begin(Connection& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_), nested_(other.nested_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  base::Status Commit();
  Connection& db() { return *db_; }

 private:
  Transaction(Connection* db, bool nested) : db_(db), nested_(nested) {}
  Connection* db_ = nullptr;
  bool nested_ = false;
};

// Runs one query that yields a single text value; std::nullopt when it yields no row.
base::Result<std::optional<std::string>> QueryText(Connection& db, const char* sql, std::string_view arg);

}  // namespace ostvald::storage::sqlite
