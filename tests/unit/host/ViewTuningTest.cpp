#include "host/ViewTuning.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace k4::host {
namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The web processes inherit the variable; a user who chose GPU painting (or set it for a bug
// report) keeps that choice.
TEST(ViewTuning, CpuPaintingIsChosenUnlessTheUserAlreadyChose) {
  const struct {
    std::optional<std::string> inherited;
    std::string expected;
  } cases[] = {{std::nullopt, "1"}, {"0", "0"}, {"1", "1"}, {"", ""}};
  const char* saved = g_getenv(kCpuPainting);
  const std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    if (c.inherited) g_setenv(kCpuPainting, c.inherited->c_str(), TRUE);
    else g_unsetenv(kCpuPainting);
    preferCpuPainting();
    const char* now = g_getenv(kCpuPainting);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now, c.expected) << "inherited: " << c.inherited.value_or("(unset)");
  }
  if (original) g_setenv(kCpuPainting, original->c_str(), TRUE);
  else g_unsetenv(kCpuPainting);
}

}  // namespace
}  // namespace k4::host
