/*
 * Checks which launch token is taken from a launcher and how it is moved between environment
 * variables. The choice itself is a function of two strings and is tested by table; adoption reads
 * and changes the process environment, so its tests run in a fixture that puts both variables
 * back. A usable startup id wins over the Wayland token, and text that is not UTF-8 counts as
 * absent.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <optional>
#include <string>

#include "host/ActivationToken.h"

namespace k4::host {
namespace {

TEST(ActivationToken, TheStartupIdWinsThenTheWaylandTokenThenNothing) {
  struct Case {
    const char* startupId;
    const char* activationToken;
    std::string expected;
  } cases[] = {
      {"launcher_TIME42", "wl-token", "launcher_TIME42"},  // a launcher that sets both
      {nullptr, "wl-token", "wl-token"},                   // a Wayland launcher that sets one
      {"", "wl-token", "wl-token"},
      {"launcher_TIME42", nullptr, "launcher_TIME42"},
      {nullptr, nullptr, ""},
      {"", "", ""},
      {"\xff\xfe", "wl-token", "wl-token"},  // GTK drops a startup id that is not UTF-8
      {nullptr, "bad \xc3", ""},
  };
  for (const auto& c : cases) {
    // Null is replaced for the message, because streaming a null char pointer is undefined.
    EXPECT_EQ(launcherActivationToken(c.startupId, c.activationToken), c.expected)
        << (c.startupId ? c.startupId : "(null)") << " / " << (c.activationToken ? c.activationToken : "(null)");
  }
}

// The environment belongs to the whole process, so without this restore one test's values would
// leak into the next.
class ActivationTokenAdoption : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_[0] = get("DESKTOP_STARTUP_ID");
    saved_[1] = get("XDG_ACTIVATION_TOKEN");
  }
  void TearDown() override {
    restore("DESKTOP_STARTUP_ID", saved_[0]);
    restore("XDG_ACTIVATION_TOKEN", saved_[1]);
  }
  // Copies the value, since GLib's pointer may stop being valid once the variable is changed.
  // Unset and empty stay distinct.
  static std::optional<std::string> get(const char* name) {
    const char* value = g_getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) g_setenv(name, value->c_str(), TRUE);
    else g_unsetenv(name);
  }
  std::optional<std::string> saved_[2];
};

TEST_F(ActivationTokenAdoption, AWaylandTokenBecomesTheStartupIdAndIsNotPassedOn) {
  g_unsetenv("DESKTOP_STARTUP_ID");
  g_setenv("XDG_ACTIVATION_TOKEN", "wl-token", TRUE);
  adoptLauncherActivationToken();
  EXPECT_EQ(get("DESKTOP_STARTUP_ID"), "wl-token");
  EXPECT_EQ(get("XDG_ACTIVATION_TOKEN"), std::nullopt);
}

TEST_F(ActivationTokenAdoption, AStartupIdStaysAndAnUnusableOneGoes) {
  g_setenv("DESKTOP_STARTUP_ID", "launcher_TIME42", TRUE);
  g_setenv("XDG_ACTIVATION_TOKEN", "wl-token", TRUE);
  adoptLauncherActivationToken();
  EXPECT_EQ(get("DESKTOP_STARTUP_ID"), "launcher_TIME42");
  EXPECT_EQ(get("XDG_ACTIVATION_TOKEN"), std::nullopt);

  // The Wayland variable was removed by the call before, so nothing can replace the bad id, which
  // must end up unset.
  g_setenv("DESKTOP_STARTUP_ID", "\xff", TRUE);
  adoptLauncherActivationToken();
  EXPECT_EQ(get("DESKTOP_STARTUP_ID"), std::nullopt);
}

}  // namespace
}  // namespace k4::host
