/*
 * Clears GTK_USE_PORTAL when the session bus can neither show a running portal nor start one. The
 * bus is asked synchronously, first for a current owner of the name and then for the startable
 * names, so the caller waits for the replies.
 */
#include "host/PortalRequest.h"

#include <cstring>

#include "common/GlibPtr.h"

namespace k4::host {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
// A bus that does not answer in this time would not answer the dialog either.
constexpr int kBusTimeoutMs = 2000;

// Gives null on an error or a timeout alike. A floating `args` is taken over by the call.
GVariantPtr askBus(GDBusConnection* bus, const char* method, GVariant* args, const char* replyType) {
  return GVariantPtr::adopt(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(replyType),
                                                        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr));
}

bool portalReachable() {
  GObjectPtr<GDBusConnection> connection =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  GDBusConnection* bus = connection.get();
  if (!bus) return false;
  if (GVariantPtr owned = askBus(bus, "NameHasOwner", g_variant_new("(s)", kPortalName), "(b)")) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    if (has) return true;
  }
  GVariantPtr startable = askBus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!startable) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(startable.get(), "(as)", &iter);
  GVariantIterPtr names(iter);
  bool found = false;
  // The "&s" format borrows each string from the reply, so `startable` has to outlive the loop.
  const char* name = nullptr;
  while (!found && g_variant_iter_next(names.get(), "&s", &name)) found = std::strcmp(name, kPortalName) == 0;
  return found;
}

}  // namespace

bool dropUnreachablePortalRequest() {
  const char* request = g_getenv("GTK_USE_PORTAL");
  // The bus is asked last, so a session without the request never waits for it.
  if (!request || request[0] != '1' || portalReachable()) return false;
  g_unsetenv("GTK_USE_PORTAL");
  return true;
}

}  // namespace k4::host
