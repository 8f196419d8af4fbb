#pragma once

#include "desktop/DesktopFeature.h"

namespace k4::desktop {

/// `about()`: what a problem report needs to say about this installation, resolved as
/// {"version", "gtk", "session"}: the application's version, the GTK it runs on, and "x11",
/// "wayland" or "" for the kind of desktop session.
class AboutFeature final : public DesktopFeature {
 public:
  explicit AboutFeature(DesktopContext&) {}
  std::vector<MethodRecord> methods() override;
};

}  // namespace k4::desktop
