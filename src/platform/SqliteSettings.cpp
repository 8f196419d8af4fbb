#include "platform/SqliteSettings.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

namespace k4 {
namespace {

constexpr const char* kSelectSql = "SELECT value FROM settings WHERE key = ?1";
constexpr const char* kUpsertSql =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Bytes are bound as a blob with their length, so U+0000 and any other byte survive; an empty blob
// is bound as a zero-length blob, never as NULL.
int bindBytes(sqlite3_stmt* stmt, int index, std::string_view bytes) {
  if (bytes.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
  return sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

// Returns a kept statement to its unused state when a call is done with it, whatever the outcome,
// so that it holds no read transaction open and no bound bytes between calls. It looks at the slot
// only then: a damaged database may have been closed meanwhile, finalizing the statement.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt*& slot) : slot_(slot) {}
  ~StatementUse() {
    if (!slot_) return;
    sqlite3_reset(slot_);
    sqlite3_clear_bindings(slot_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt*& slot_;
};

std::string timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

SqliteSettings::SqliteSettings(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  const int code = open();
  if (code == SQLITE_OK) return;
  if (isUnusable(code)) {
    openFreshAfterMovingAside();
  } else {
    // Busy or locked by another process for longer than the timeout: the file is fine, so it is
    // left alone and this run keeps its settings in memory.
    std::fprintf(stderr, "k4sync: settings %s busy; keeping settings in memory\n", file_.c_str());
    openInMemory();
  }
}

SqliteSettings::~SqliteSettings() { close(); }

void SqliteSettings::close() {
  sqlite3_finalize(std::exchange(selectStmt_, nullptr));
  sqlite3_finalize(std::exchange(upsertStmt_, nullptr));
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool SqliteSettings::isDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool SqliteSettings::isUnusable(int code) {
  const int primary = code & 0xff;
  return isDamage(code) || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
         primary == SQLITE_IOERR || primary == SQLITE_READONLY || primary == SQLITE_AUTH;
}

int SqliteSettings::open() {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (const int code = sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr); code != SQLITE_OK) {
    std::fprintf(stderr, "k4sync: cannot open settings %s: %s\n", file_.c_str(), sqlite3_errmsg(db_));
    close();
    return code;
  }
  sqlite3_busy_timeout(db_, 2000);
  // SQLite reads the file lazily; these statements are the first to touch it, and the quick check
  // catches damage inside a file whose header still looks fine.
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS settings (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)"
      " WITHOUT ROWID;";
  char* error = nullptr;
  if (const int code = sqlite3_exec(db_, setup, nullptr, nullptr, &error); code != SQLITE_OK) {
    std::fprintf(stderr, "k4sync: settings %s unusable: %s\n", file_.c_str(), error ? error : "?");
    sqlite3_free(error);
    close();
    return code;
  }
  sqlite3_stmt* check = nullptr;
  bool ok = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW;
  if (ok) {
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    ok = verdict && std::string_view(verdict) == "ok";
  }
  sqlite3_finalize(check);
  if (!ok) {
    std::fprintf(stderr, "k4sync: settings %s failed its integrity check\n", file_.c_str());
    close();
  }
  return ok ? SQLITE_OK : SQLITE_CORRUPT;
}

void SqliteSettings::openFreshAfterMovingAside() {
  const std::string aside = file_.string() + ".damaged-" + timestamp();
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  if (ec && std::filesystem::exists(file_)) {
    std::fprintf(stderr, "k4sync: cannot move damaged settings aside (%s); keeping settings in memory\n",
                 ec.message().c_str());
    openInMemory();
    return;
  }
  if (!ec) std::fprintf(stderr, "k4sync: damaged settings moved aside to %s; starting afresh\n", aside.c_str());
  // The journal files belong to the damaged database: keep them beside it, not with the new one.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path journal = file_.string() + suffix;
    if (std::filesystem::exists(journal, ec)) std::filesystem::rename(journal, aside + suffix, ec);
  }
  if (open() != SQLITE_OK) {
    std::fprintf(stderr, "k4sync: cannot create settings %s; keeping settings in memory\n", file_.c_str());
    openInMemory();
  }
}

void SqliteSettings::openInMemory() {
  file_.clear();
  sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db_, "CREATE TABLE settings (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
}

int SqliteSettings::prepared(sqlite3_stmt*& slot, const char* sql) {
  if (slot) return SQLITE_OK;
  // Settings are read on every launch and often at run time: parsing the SQL once per database
  // connection instead of once per call keeps a read to a lookup.
  return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
}

std::optional<std::string> SqliteSettings::get(std::string_view key) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int code = prepared(selectStmt_, kSelectSql);
    StatementUse use(selectStmt_);
    if (code == SQLITE_OK) code = bindBytes(selectStmt_, 1, key);
    if (code == SQLITE_OK) code = sqlite3_step(selectStmt_);
    if (code == SQLITE_ROW) {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(selectStmt_, 0));
      const int size = sqlite3_column_bytes(selectStmt_, 0);
      return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    }
    if (code == SQLITE_DONE) return std::nullopt;
    std::fprintf(stderr, "k4sync: reading setting failed: %s\n", sqlite3_errmsg(db_));
    if (!isDamage(code) || file_.empty()) return std::nullopt;
    close();
    openFreshAfterMovingAside();
  }
  return std::nullopt;
}

bool SqliteSettings::set(std::string_view key, std::string_view value) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int code = prepared(upsertStmt_, kUpsertSql);
    StatementUse use(upsertStmt_);
    if (code == SQLITE_OK) code = bindBytes(upsertStmt_, 1, key);
    if (code == SQLITE_OK) code = bindBytes(upsertStmt_, 2, value);
    if (code == SQLITE_OK) code = sqlite3_step(upsertStmt_);
    if (code == SQLITE_DONE) return true;
    std::fprintf(stderr, "k4sync: storing setting failed: %s\n", sqlite3_errmsg(db_));
    if (!isDamage(code) || file_.empty()) return false;
    close();
    openFreshAfterMovingAside();
  }
  return false;
}

}  // namespace k4
