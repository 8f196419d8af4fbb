/*
 * Chooses one usable token from two environment variables and leaves it in DESKTOP_STARTUP_ID
 * alone.
 */
#include "host/ActivationToken.h"

#include <glib.h>

namespace k4::host {

namespace {
bool usable(const char* token) { return token && *token && g_utf8_validate(token, -1, nullptr); }
}  // namespace

std::string launcherActivationToken(const char* startupId, const char* activationToken) {
  if (usable(startupId)) return startupId;
  if (usable(activationToken)) return activationToken;
  return {};
}

void adoptLauncherActivationToken() {
  // The result is an owned copy, because changing the environment may invalidate the pointers
  // g_getenv returned.
  std::string token = launcherActivationToken(g_getenv("DESKTOP_STARTUP_ID"), g_getenv("XDG_ACTIVATION_TOKEN"));
  g_unsetenv("XDG_ACTIVATION_TOKEN");
  // This also removes an id that is set but not UTF-8.
  if (token.empty()) g_unsetenv("DESKTOP_STARTUP_ID");
  else g_setenv("DESKTOP_STARTUP_ID", token.c_str(), TRUE);
}

}  // namespace k4::host
