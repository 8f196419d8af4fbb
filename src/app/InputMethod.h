#pragma once

#include <string_view>

namespace k4::app {

/// What GTK would use for typing, and what is around to serve it.
struct InputMethodFacts {
  std::string_view chosenModule;  ///< the id GTK picks for a new input context ("xim", "ibus", …)
  bool fromEnvironment = false;   ///< GTK_IM_MODULE named it: the user's own choice
  bool x11 = false;               ///< the display is an X11 one
  bool ximServerAnnounced = false;  ///< the root window lists an XIM server (XIM_SERVERS)
};

/// True when typing must not go through GTK's XIM module: GTK picks it by locale alone (Chinese,
/// Japanese, Korean, Thai) or from the desktop's setting, yet no XIM server runs. The web view
/// then stops painting from the first key or focus on until the window is resized. A running
/// ibus or fcitx either names its own module or announces itself as an XIM server, and stays.
bool ximWithoutServer(const InputMethodFacts& facts);

/// Probes GTK's choice for this display and, for an XIM module without a server, has GTK use its
/// built-in input context instead (dead keys and Ctrl+Shift+U still work). Call after GTK has
/// opened the display and before the first window takes the keyboard focus.
void chooseInputMethod();

}  // namespace k4::app
