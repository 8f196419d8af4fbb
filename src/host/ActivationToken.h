#pragma once

#include <string>

namespace k4::host {

/// The token with which a launcher lets this process's window come to the front: the startup id
/// (DESKTOP_STARTUP_ID, what GTK 3 reads on X11 and on Wayland alike), else the xdg-activation
/// token (XDG_ACTIVATION_TOKEN), which Wayland launchers may set alone. Empty when there is none
/// or it is not UTF-8, as GTK would drop it then.
std::string launcherActivationToken(const char* startupId, const char* activationToken);

/// Before GTK starts: puts the launcher's token where GTK 3 looks for it, DESKTOP_STARTUP_ID. GTK
/// takes it from there, for the first window of a first launch, or hands it to the running
/// instance on a second launch, which presents its window with it. XDG_ACTIVATION_TOKEN is
/// cleared: a token is good for one activation, and no process that this one starts may reuse it.
void adoptLauncherActivationToken();

}  // namespace k4::host
