#pragma once

#include <memory>

#include "desktop/DesktopFeature.h"

namespace k4::desktop {

/// Wallpapers framed by the user. A picture is opened once into a working copy held here (one at
/// a time: opening another, or the window closing, lets it go), and frames are drawn from it on a
/// worker thread:
///
/// - `openWallpaperPicture()`: the picture dialog, then the opened picture (below), or null when
///   cancelled; rejects "IMG_DECODE" / "IMG_CTX" exactly as the one-shot conversion does.
/// - `openDroppedPicture(drop)`: the same for the file of the drop event with that id.
/// - `renderWallpaperFrame(handle, frame)`: `frame` is a JSON object {turns, zoom, centreX,
///   centreY, fit, bar: "#rrggbb"}; resolves {base64Rgba, frame (the frame as drawn, drag limits
///   applied, as JSON text), shownX, shownY, shownWidth, shownHeight (whole picture pixels)};
///   rejects "FRAME_STALE" for a handle that is not the open picture's, "FRAME_BAD" for a frame
///   that is malformed or out of range.
/// - `saveWallpaperPng(base64Rgba, suggestedName)`: a save dialog, then the 240 x 112 pixels as
///   a PNG file; resolves {name}, or null when cancelled; rejects "FRAME_BAD" for pixels that are
///   not 107,520 bytes, "PNG_SAVE_FAILED" when the file cannot be written.
/// - `releaseWallpaperPicture(handle)`: lets the working copy go now.
///
/// An opened picture is {handle, name, width, height (upright), fileBytes, base64Rgba (the default
/// frame: byte for byte the one-shot conversion), frame (the default frame, JSON), maxZoom,
/// fitZoomLevel, fitZoomTurned (the smallest zoom when fitting, unturned and turned a quarter),
/// all numbers but the zooms whole; the zooms as decimal texts}.
///
/// Event `onPictureDropped` {drop, name}: a file was dropped onto the window (only file:// URIs of
/// local files; anything else dropped is refused and changes nothing). The page opens it with
/// `openDroppedPicture` if it wants it.
///
/// Event `onPinch` {phase: "begin" | "update" | "end", scale (since the pinch began, decimal
/// text)}: a touchpad pinch on the window, which WebKit would otherwise take for a magnification
/// of the whole page. The page zooms the wallpaper preview with it when the pointer is there.
class WallpaperFraming final : public DesktopFeature {
 public:
  explicit WallpaperFraming(DesktopContext& context);
  ~WallpaperFraming() override;
  std::vector<MethodRecord> methods() override;
  std::vector<std::string> events() const override { return {"onPictureDropped", "onPinch"}; }

  /// A file was dropped onto the window (the drop target calls this): it becomes the drop that
  /// `openDroppedPicture` opens, and the page hears of it. Main thread.
  void fileDropped(const std::filesystem::path& file);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace k4::desktop
