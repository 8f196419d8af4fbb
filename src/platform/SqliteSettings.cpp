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

// A URI that opens `file` as immutable: SQLite then reads the file as it is, without the shared
// memory file that WAL mode otherwise needs beside it (which a full disk or a read-only directory
// cannot give).
std::string immutableUri(const std::filesystem::path& file) {
  std::string uri = "file:";
  for (char c : file.string()) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

SqliteSettings::SqliteSettings(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  const int code = open(Access::ReadWrite);
  if (code == SQLITE_OK) return;
  if (isDamage(code)) {
    openFreshAfterMovingAside();
    return;
  }
  // A full disk, a read-only file or folder, a permission, a lock held too long: the file itself
  // is fine and may hold every setting the user has, so it is never touched for this.
  openFallback(sqlite3_errstr(code));
}

SqliteSettings::~SqliteSettings() {
  if (!unsaved_.empty()) storeUnsaved();
  close();
}

void SqliteSettings::close() {
  sqlite3_finalize(std::exchange(selectStmt_, nullptr));
  sqlite3_finalize(std::exchange(upsertStmt_, nullptr));
  sqlite3_close_v2(db_);
  db_ = nullptr;
  writable_ = false;
}

bool SqliteSettings::isDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

int SqliteSettings::open(Access access) {
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= access == Access::ReadWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (access == Access::Immutable) flags |= SQLITE_OPEN_URI;
  const std::string name = access == Access::Immutable ? immutableUri(file_) : file_.string();
  if (const int code = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr); code != SQLITE_OK) {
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
  if (access == Access::ReadWrite) {
    if (const int code = sqlite3_exec(db_, setup, nullptr, nullptr, nullptr); code != SQLITE_OK) {
      const int extended = sqlite3_extended_errcode(db_);
      close();
      return extended;
    }
  }
  sqlite3_stmt* check = nullptr;
  int code = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr);
  if (code == SQLITE_OK) code = sqlite3_step(check);
  if (code == SQLITE_ROW) {
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    code = verdict && std::string_view(verdict) == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
  } else if (code != SQLITE_OK) {
    code = sqlite3_extended_errcode(db_);
  }
  sqlite3_finalize(check);
  if (code != SQLITE_OK) {
    if (isDamage(code)) std::fprintf(stderr, "k4sync: settings %s failed its integrity check\n", file_.c_str());
    close();
    return code;
  }
  // A file that the system lets us read only opens read-write and refuses the first write instead.
  writable_ = access == Access::ReadWrite && !sqlite3_db_readonly(db_, "main");
  return SQLITE_OK;
}

void SqliteSettings::openFallback(const std::string& why) {
  reportMemoryOnce(why);
  // Read what can be read: normally, else without the WAL's shared memory file. Damage found here
  // is left alone too: with the disk refusing writes, nothing could be set aside safely.
  if (open(Access::ReadOnly) == SQLITE_OK || open(Access::Immutable) == SQLITE_OK) return;
  file_.clear();
}

void SqliteSettings::openFreshAfterMovingAside() {
  const std::string aside = file_.string() + ".damaged-" + timestamp();
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  if (ec && std::filesystem::exists(file_)) {
    openFallback("damaged, and it cannot be moved aside: " + ec.message());
    return;
  }
  if (!ec) std::fprintf(stderr, "k4sync: damaged settings moved aside to %s; starting afresh\n", aside.c_str());
  // The journal files belong to the damaged database: keep them beside it, not with the new one.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path journal = file_.string() + suffix;
    if (std::filesystem::exists(journal, ec)) std::filesystem::rename(journal, aside + suffix, ec);
  }
  if (const int code = open(Access::ReadWrite); code != SQLITE_OK) openFallback(sqlite3_errstr(code));
}

void SqliteSettings::reportMemoryOnce(const std::string& why) {
  if (memoryReported_) return;
  memoryReported_ = true;
  std::fprintf(stderr, "k4sync: settings %s cannot be written (%s); changes are kept in memory for this run\n",
               file_.c_str(), why.c_str());
}

int SqliteSettings::prepared(sqlite3_stmt*& slot, const char* sql) {
  if (slot) return SQLITE_OK;
  if (!db_) return SQLITE_CANTOPEN;
  // Settings are read on every launch and often at run time: parsing the SQL once per database
  // connection instead of once per call keeps a read to a lookup.
  return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
}

int SqliteSettings::readStored(std::string_view key, std::optional<std::string>& out) {
  int code = prepared(selectStmt_, kSelectSql);
  StatementUse use(selectStmt_);
  if (code == SQLITE_OK) code = bindBytes(selectStmt_, 1, key);
  if (code == SQLITE_OK) code = sqlite3_step(selectStmt_);
  if (code == SQLITE_ROW) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(selectStmt_, 0));
    const int size = sqlite3_column_bytes(selectStmt_, 0);
    out = data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    return SQLITE_OK;
  }
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

std::optional<std::string> SqliteSettings::get(std::string_view key) {
  if (auto found = unsaved_.find(key); found != unsaved_.end()) return found->second;
  for (int attempt = 0; attempt < 2 && db_; ++attempt) {
    std::optional<std::string> value;
    const int code = readStored(key, value);
    if (code == SQLITE_OK) return value;
    std::fprintf(stderr, "k4sync: reading setting failed: %s\n", sqlite3_errstr(code));
    if (!isDamage(code) || !writable_) return std::nullopt;
    close();
    openFreshAfterMovingAside();
  }
  return std::nullopt;
}

int SqliteSettings::store(std::string_view key, std::string_view value) {
  int code = prepared(upsertStmt_, kUpsertSql);
  StatementUse use(upsertStmt_);
  if (code == SQLITE_OK) code = bindBytes(upsertStmt_, 1, key);
  if (code == SQLITE_OK) code = bindBytes(upsertStmt_, 2, value);
  if (code == SQLITE_OK) code = sqlite3_step(upsertStmt_);
  return code == SQLITE_DONE ? SQLITE_OK : (code == SQLITE_OK ? SQLITE_ERROR : code);
}

bool SqliteSettings::set(std::string_view key, std::string_view value) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int code = writable_ ? store(key, value) : SQLITE_READONLY;
    if (code == SQLITE_OK) {
      if (auto found = unsaved_.find(key); found != unsaved_.end()) unsaved_.erase(found);
      if (!unsaved_.empty()) storeUnsaved();
      return true;
    }
    if (isDamage(code)) {
      close();
      openFreshAfterMovingAside();
      continue;
    }
    reportMemoryOnce(sqlite3_errstr(code));
    break;
  }
  unsaved_.insert_or_assign(std::string(key), std::string(value));
  return false;
}

void SqliteSettings::storeUnsaved() {
  if (!writable_) return;
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    if (store(it->first, it->second) != SQLITE_OK) return;
    it = unsaved_.erase(it);
  }
}

}  // namespace k4
