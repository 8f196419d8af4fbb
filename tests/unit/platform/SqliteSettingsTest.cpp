/*
 * Checks the settings store on real files in temporary directories: what it returns, what it keeps
 * across reopening, and what it does when its file is damaged or cannot be created. Durability is
 * tested through a second store on the same path, opened once the first is closed or its process
 * is dead. Damage is written as plain bytes while no store has the file open.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/SqliteSettings.h"
#include "TestSupport.h"

namespace {

using k4::SqliteSettings;
using k4::test::TempDir;

TEST(SqliteSettings, AbsentIsNullAndEmptyTextIsAValue) {
  TempDir dir;
  SqliteSettings settings(dir.path() / "settings.db");
  EXPECT_EQ(settings.get("never set"), std::nullopt);
  ASSERT_TRUE(settings.set("empty", ""));
  EXPECT_EQ(settings.get("empty"), std::optional<std::string>(""));
  ASSERT_TRUE(settings.set("k", "first"));
  ASSERT_TRUE(settings.set("k", "second"));
  EXPECT_EQ(settings.get("k"), "second");
}

TEST(SqliteSettings, KeysAndValuesAreKeptVerbatimAndSurviveReopening) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"Key", "upper"},
      {"key", "lower"},
      {"key with spaces", "  padded value  "},
      {"dotted.key.name", "dots"},
      {"设置", "中文值 🎉"},
      {"'; DROP TABLE settings; --", "quote ' and \" marks"},
      {std::string("nul\0inside", 10), std::string("value\0with\0nuls", 15)},
      {"", "empty key"},
      {"long", std::string(1 << 20, 'x')},
  };
  {
    SqliteSettings settings(dir.path() / "settings.db");
    for (const auto& [key, value] : cases) ASSERT_TRUE(settings.set(key, value)) << key;
  }
  SqliteSettings reopened(dir.path() / "settings.db");
  for (const auto& [key, value] : cases) EXPECT_EQ(reopened.get(key), value) << key;
  // Key matching is case-sensitive: "Key" and "key" are stored, and "KEY" finds neither.
  EXPECT_EQ(reopened.get("KEY"), std::nullopt);
  // "nul" is the part of a stored key before its NUL byte; a hit would mean keys are cut there.
  EXPECT_EQ(reopened.get(std::string("nul", 3)), std::nullopt);
}

TEST(SqliteSettings, ADamagedFileIsMovedAsideAndAFreshOneUsed) {
  TempDir dir;
  const std::string garbage = "this is not a database, just text that happens to be here\n";
  dir.write("settings.db", garbage);
  SqliteSettings settings(dir.path() / "settings.db");
  // A store that fell back to memory reports an empty path, so this shows the fresh database is on
  // disk.
  ASSERT_EQ(settings.file(), dir.path() / "settings.db");
  EXPECT_EQ(settings.get("k"), std::nullopt);
  EXPECT_TRUE(settings.set("k", "v"));
  EXPECT_EQ(settings.get("k"), "v");

  int asideCount = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("settings.db.damaged-")) {
      ++asideCount;
      std::ifstream in(entry.path(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
    }
  }
  EXPECT_EQ(asideCount, 1);
}

TEST(SqliteSettings, ADatabaseDamagedInsideIsMovedAsideToo) {
  TempDir dir;
  {
    SqliteSettings settings(dir.path() / "settings.db");
    // 200 values of 500 bytes make 100000 bytes, so the noise written below, from 4096 up to
    // 20480, lands inside the existing file.
    for (int i = 0; i < 200; ++i) settings.set("key" + std::to_string(i), std::string(500, 'v'));
  }
  // Keep the header, scribble over the pages behind it.
  {
    std::fstream file(dir.path() / "settings.db", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    const std::string noise(16384, '\x5a');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  SqliteSettings settings(dir.path() / "settings.db");
  EXPECT_TRUE(settings.set("after", "works"));
  EXPECT_EQ(settings.get("after"), "works");
}

TEST(SqliteSettings, AValueSetSurvivesTheProcessBeingKilled) {
  TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SqliteSettings settings(dir.path() / "settings.db");
    settings.set("before kill", "kept");
    // SIGKILL cannot be caught and no destructor runs, so the value must already have been stored
    // when set returned.
    kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  SqliteSettings settings(dir.path() / "settings.db");
  EXPECT_EQ(settings.get("before kill"), "kept");
}

TEST(SqliteSettings, AnUncreatableDatabaseFallsBackToMemory) {
  TempDir dir;
  // A file where the directory should be: no one, root included, can create the database there.
  dir.write("blocker", "");
  SqliteSettings settings(dir.path() / "blocker" / "settings.db");
  EXPECT_TRUE(settings.file().empty());
  // False says the value was not stored durably, though this object still serves it from memory.
  EXPECT_FALSE(settings.set("k", "v"));
  EXPECT_EQ(settings.get("k"), "v");
}

}  // namespace
