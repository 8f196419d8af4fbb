#pragma once

#include <filesystem>
#include <functional>
#include <map>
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
  /// Opens (creating if needed) `file`. Only a file that SQLite finds damaged (corrupt, not a
  /// database, failing its quick check) is renamed aside with a timestamp, never deleted, and a
  /// fresh one takes its place. Any other trouble (a full disk, a read-only file or directory,
  /// no permission) leaves the file untouched: what can be read is read, and changes that the disk
  /// refuses are kept in memory for this run. Both are reported on stderr, once.
  explicit SqliteSettings(std::filesystem::path file);
  ~SqliteSettings();

  SqliteSettings(const SqliteSettings&) = delete;
  SqliteSettings& operator=(const SqliteSettings&) = delete;

  /// The value set last in this run, else the stored one.
  std::optional<std::string> get(std::string_view key);
  /// Every later get sees `value`. True when it is on disk; false when the disk refused it and it
  /// lives in memory for this run (it is written later if the disk takes a later set).
  bool set(std::string_view key, std::string_view value);

  /// Where the database lives; empty when there is none to read at all.
  const std::filesystem::path& file() const { return file_; }

 private:
  enum class Access { ReadWrite, ReadOnly, Immutable };

  /// SQLITE_OK, or the code that kept the file from serving.
  int open(Access access);
  void openFallback(const std::string& why);
  void openFreshAfterMovingAside();
  void close();
  /// Codes that mean the file itself is broken.
  static bool isDamage(int code);
  int readStored(std::string_view key, std::optional<std::string>& out);
  int store(std::string_view key, std::string_view value);
  /// Writes the changes held in memory once the disk takes writes again.
  void storeUnsaved();
  void reportMemoryOnce(const std::string& why);

  /// Prepares `sql` into `slot` once per database connection.
  int prepared(sqlite3_stmt*& slot, const char* sql);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  bool writable_ = false;
  // Kept prepared between calls; finalized before the connection closes.
  sqlite3_stmt* selectStmt_ = nullptr;
  sqlite3_stmt* upsertStmt_ = nullptr;
  // Values set in this run that the disk has not taken; they win over what the file holds.
  std::map<std::string, std::string, std::less<>> unsaved_;
  bool memoryReported_ = false;
};

}  // namespace k4
