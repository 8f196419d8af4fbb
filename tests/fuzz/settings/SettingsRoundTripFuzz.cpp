// The settings store keeps keys and values byte for byte: the input is split into (key, value)
// pairs, each set into an in-memory store, and then every key must read back exactly the value it
// was last given, with a key never set reading as no value. One store serves many inputs (opening
// one costs more than the round trip), and is replaced every 256 inputs so that it stays small.
//
// Inputs share one key space on purpose. An input only reads keys that it set itself, so what
// earlier inputs left behind cannot change its outcome. And when an input ends with more
// allocations than frees (new rows), libFuzzer runs it once more and starts a full leak scan only
// if the second run is unbalanced too. With a key space of its own per run, the second run added
// rows as well, so nearly every input paid for a scan of the whole heap (70 % of the time).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "platform/SqliteSettings.h"

namespace {

// Pieces are separated by a 0xFF byte; they may hold any other byte, U+0000 included. A key that
// holds 0xFF is therefore one that no input sets.
std::string_view nextPiece(std::string_view& rest) {
  const std::size_t end = rest.find('\xff');
  const std::string_view piece = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return piece;
}

}  // namespace

// SQLite's memory statistics take a global lock around every allocation; nothing here reads them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<k4::SqliteSettings> store;
  static unsigned uses = 0;
  if (!store || ++uses % 256 == 0) store = std::make_unique<k4::SqliteSettings>(":memory:");

  std::map<std::string, std::string> expected;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::string key(nextPiece(rest));
    const std::string value(nextPiece(rest));
    if (!store->set(key, value)) std::abort();
    expected[key] = value;
  }
  for (const auto& [key, value] : expected) {
    const auto stored = store->get(key);
    if (!stored || *stored != value) std::abort();
  }
  if (store->get("\xff never set")) std::abort();
  return 0;
}
