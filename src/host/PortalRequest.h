#pragma once

#include <gio/gio.h>

namespace k4::host {

/// GTK 3 sends its file dialogs to the desktop portal when the session sets GTK_USE_PORTAL=1 (or
/// inside Flatpak, which this does not touch), and if no portal answers it shows no dialog at
/// all. Called before GTK reads the variable (it does so once, at application start-up): when the
/// variable asks for the portal and the session bus has no portal service, running or startable
/// (or there is no session bus), the variable is cleared and GTK shows its own dialog. Returns
/// whether the variable was cleared.
bool dropUnreachablePortalRequest();

}  // namespace k4::host
