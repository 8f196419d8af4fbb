#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/MainQueue.h"

namespace k4::desktop {

/// Makes the application's web view a drop target for files from a file manager: only
/// "text/uri-list" is taken, only a file:// URI of this computer becomes a path (the first of
/// several), and `onFile` gets it on the main thread. Everything else dropped (text, links, other
/// applications' data) is refused. For drags from other applications the web view's own drop
/// handling never runs, so no drop makes the page navigate or load a file; drags that start on the
/// page itself stay the web view's. The view is looked for once the window exists; main thread.
class PictureDrop {
 public:
  PictureDrop(MainQueue& mainQueue, std::function<void(std::filesystem::path)> onFile);
  ~PictureDrop();

  PictureDrop(const PictureDrop&) = delete;
  PictureDrop& operator=(const PictureDrop&) = delete;

  struct Target;

 private:
  std::unique_ptr<Target> target_;
};

}  // namespace k4::desktop
