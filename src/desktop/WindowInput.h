#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/MainQueue.h"

namespace k4::desktop {

/// What the page cannot see of the window's input, handed over: files dropped from other
/// applications and touchpad pinches.
///
/// Drops: the application's web view becomes a drop target for files from a file manager: only
/// "text/uri-list" is taken, only a file:// URI of this computer becomes a path (the first of
/// several), and `onFile` gets it on the main thread. Everything else dropped (text, links, other
/// applications' data) is refused. For drags from other applications the web view's own drop
/// handling never runs, so no drop makes the page navigate or load a file; drags that start on the
/// page itself stay the web view's.
///
/// Pinches: WebKit takes a touchpad pinch for a magnification of the whole page, which the page
/// never hears of. Here every pinch goes to `onPinch` instead, with its phase ("begin", "update",
/// "end") and its scale since it began, for the page to zoom what is under the pointer.
///
/// The view is looked for once the window exists; main thread.
class WindowInput {
 public:
  WindowInput(MainQueue& mainQueue, std::function<void(std::filesystem::path)> onFile,
              std::function<void(const char* phase, double scale)> onPinch);
  ~WindowInput();

  WindowInput(const WindowInput&) = delete;
  WindowInput& operator=(const WindowInput&) = delete;

  struct Target;

 private:
  std::unique_ptr<Target> target_;
};

}  // namespace k4::desktop
