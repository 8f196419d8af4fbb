#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace k4 {

/// The script side's text settings, one row per key in an SQLite database. Keys and values are
/// kept byte for byte (U+0000 included); the empty text is a value, distinct from no value.
/// Every set is its own committed transaction in WAL mode with synchronous=NORMAL: a set that has
/// returned survives the process being killed; a power cut may lose the last sets but never
/// corrupts the file. Not thread-safe: one thread (the module's worker) uses it.
class SqliteSettings {
 public:
  /// Opens (creating if needed) `file`. A file that is not a readable SQLite database is renamed
  /// aside with a timestamp, never deleted, and a fresh one takes its place; if even that cannot be
  /// opened, the settings live in memory for this run. Both are reported on stderr.
  explicit SqliteSettings(std::filesystem::path file);
  ~SqliteSettings();

  SqliteSettings(const SqliteSettings&) = delete;
  SqliteSettings& operator=(const SqliteSettings&) = delete;

  std::optional<std::string> get(std::string_view key);
  /// False when the value could not be stored (reported on stderr).
  bool set(std::string_view key, std::string_view value);

  /// Where the database lives; empty while the settings are in memory only.
  const std::filesystem::path& file() const { return file_; }

 private:
  /// SQLITE_OK, or the code that made the file unusable.
  int open();
  void openFreshAfterMovingAside();
  void openInMemory();
  void close();
  /// Codes that mean the file itself is broken, found while using it.
  static bool isDamage(int code);
  /// Codes at opening that mean the file cannot serve as the settings database.
  static bool isUnusable(int code);

  /// Prepares `sql` into `slot` once per database connection.
  int prepared(sqlite3_stmt*& slot, const char* sql);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  // Kept prepared between calls; finalized before the connection closes.
  sqlite3_stmt* selectStmt_ = nullptr;
  sqlite3_stmt* upsertStmt_ = nullptr;
};

}  // namespace k4
