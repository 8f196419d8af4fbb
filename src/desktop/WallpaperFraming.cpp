/*
 * Opens a picture, draws it as a 240 x 112 wallpaper for a frame the page chooses, and saves the
 * resulting pixels as PNG. An open replaces the single working copy in State and gives it a new
 * handle; render and release requests must name that handle, so requests about an earlier picture
 * have no effect on the current one. State is changed on the main thread, while two workers do the
 * slow work on values or references of their own. Dropped files and pinches arrive through
 * WindowInput and go to the page as events; a dropped file is opened only when the page sends back
 * its drop id.
 */
#include "desktop/WallpaperFraming.h"

#include <gtk/gtk.h>
#include <vips/vips.h>

#include <charconv>
#include <utility>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/Base64.h"
#include "common/GlibPtr.h"
#include "common/Messages.h"
#include "desktop/WindowInput.h"
#include "platform/BackgroundWorker.h"
#include "platform/FramedPicture.h"
#include "platform/GtkFilePicker.h"
#include "platform/HeapRelease.h"
#include "platform/PictureSource.h"

namespace k4::desktop {

namespace wp = wallpaper;

namespace {

void reject(const Promise& promise, MessageId id, const std::string& detail = "") {
  promise.reject(messageCode(id), messageText(id) + detail);
}

// ---- The frame as the page sends it: one flat JSON object, every member required, nothing else.

class FrameReader {
 public:
  explicit FrameReader(std::string_view text) : s_(text) {}

  // Reads the members in whatever order they come, setting one bit in `seen` for each. All six
  // give 1 + 2 + 4 + 8 + 16 + 32 = 63, so a missing member shows at the end and a repeated one as
  // soon as its bit is found set.
  std::optional<wp::Frame> read() {
    wp::Frame frame;
    int seen = 0;
    if (!take('{')) return std::nullopt;
    for (bool first = true;; first = false) {
      if (take('}')) break;
      // A comma is needed before every member but the first. In "{\"fit\":true,}" the comma is
      // taken, then no key follows, so the text is refused.
      if (!first && !take(',')) return std::nullopt;
      const auto key = string();
      if (!key || !take(':')) return std::nullopt;
      int bit = 0;
      if (*key == "turns") {
        const auto n = number();
        // Whole and within a billion either way, so the cast to int below is exact and cannot
        // overflow.
        if (!n || *n != std::floor(*n) || *n < -1e9 || *n > 1e9) return std::nullopt;
        frame.turns = static_cast<int>(*n);
        bit = 1;
      } else if (*key == "zoom" || *key == "centreX" || *key == "centreY") {
        const auto n = number();
        if (!n) return std::nullopt;
        (*key == "zoom" ? frame.zoom : *key == "centreX" ? frame.centreX : frame.centreY) = *n;
        bit = *key == "zoom" ? 2 : *key == "centreX" ? 4 : 8;
      } else if (*key == "fit") {
        const auto b = boolean();
        if (!b) return std::nullopt;
        frame.fit = *b;
        bit = 16;
      } else if (*key == "bar") {
        const auto colour = string();
        if (!colour || !parseColour(*colour, frame.bar)) return std::nullopt;
        bit = 32;
      } else {
        return std::nullopt;
      }
      if (seen & bit) return std::nullopt;
      seen |= bit;
    }
    space();
    // Nothing but white space may follow the closing brace.
    if (pos_ != s_.size() || seen != 63) return std::nullopt;
    return frame;
  }

  // "#1a2b3c" gives 26, 43, 60, the first from 1 * 16 + 10. On a bad digit the entries before it
  // are already written, so callers must discard `rgb` when this returns false.
  static bool parseColour(std::string_view text, std::array<std::uint8_t, 3>& rgb) {
    if (text.size() != 7 || text[0] != '#') return false;
    for (int i = 0; i < 3; ++i) {
      const int hi = g_ascii_xdigit_value(text[1 + 2 * i]), lo = g_ascii_xdigit_value(text[2 + 2 * i]);
      if (hi < 0 || lo < 0) return false;
      rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
  }

 private:
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }
  bool take(char c) {
    space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Keys and colours are plain ASCII: no escapes needed, none taken.
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t end = s_.find('"', pos_);
    // Sixteen characters are enough for the keys and colours accepted here, the longest of which
    // have seven.
    if (end == std::string_view::npos || end - pos_ > 16) return std::nullopt;
    std::string out(s_.substr(pos_, end - pos_));
    if (out.find('\\') != std::string::npos) return std::nullopt;
    pos_ = end + 1;
    return out;
  }
  std::optional<double> number() {
    space();
    std::size_t end = pos_;
    while (end < s_.size() && std::string_view("-+.eE0123456789").find(s_[end]) != std::string_view::npos) ++end;
    // The run of number-like characters is collected first; from_chars must then consume all of
    // it, so "1-2" or "1e5e" fails and is not read in part.
    if (end == pos_ || end - pos_ > 40) return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(s_.data() + pos_, s_.data() + end, value);
    if (ec != std::errc() || ptr != s_.data() + end || !std::isfinite(value)) return std::nullopt;
    pos_ = end;
    return value;
  }
  std::optional<bool> boolean() {
    space();
    for (const auto& [word, value] : {std::pair{std::string_view("true"), true}, {std::string_view("false"), false}})
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return value;
      }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Seventeen significant digits bring back the same double when the page returns the value: 0.1 is
// written as 0.10000000000000001.
std::string decimal(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string frameJson(const wp::Frame& f) {
  char bar[8];
  std::snprintf(bar, sizeof bar, "#%02x%02x%02x", f.bar[0], f.bar[1], f.bar[2]);
  return "{\"turns\":" + std::to_string(f.turns) + ",\"zoom\":" + decimal(f.zoom) + ",\"centreX\":" +
         decimal(f.centreX) + ",\"centreY\":" + decimal(f.centreY) + ",\"fit\":" + (f.fit ? "true" : "false") +
         ",\"bar\":\"" + bar + "\"}";
}

ValueMap openedResult(const std::string& handle, const std::string& name, const wp::FramedPicture& picture) {
  const auto& geometry = picture.geometry();
  wp::Frame fit = geometry.defaultFrame();
  // The smallest zoom with `fit` on is worked out twice, for the default frame's turns and for one
  // turn, because a turned picture swaps its sides.
  fit.fit = true;
  const double fitLevel = geometry.minZoom(fit);
  fit.turns = 1;
  const double fitTurned = geometry.minZoom(fit);
  return ValueMap{{"handle", handle},
                  {"name", name},
                  {"width", static_cast<std::int64_t>(geometry.width())},
                  {"height", static_cast<std::int64_t>(geometry.height())},
                  {"fileBytes", static_cast<std::int64_t>(picture.fileBytes())},
                  {"base64Rgba", base64::encode(picture.defaultPixels())},
                  {"frame", frameJson(geometry.defaultFrame())},
                  {"maxZoom", decimal(wp::kMaxZoom)},
                  {"fitZoomLevel", decimal(fitLevel)},
                  {"fitZoomTurned", decimal(fitTurned)}};
}

// A file name for the save dialog to offer: the picture's own name without folders, as PNG.
std::string suggestedPngName(const std::string& wanted) {
  // Keeps what follows the last slash: "a/b/cat.png" gives "cat.png", and "cat" becomes "cat.png"
  // below. A name ending in a slash comes out empty and falls back to "wallpaper".
  std::string name = wanted.substr(wanted.find_last_of('/') == std::string::npos ? 0 : wanted.find_last_of('/') + 1);
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) || name.find('\0') != std::string::npos ||
      name.empty() || name == "." || name == "..")
    name = "wallpaper";
  if (name.size() > 200) name.resize(200);
  if (!g_str_has_suffix(name.c_str(), ".png")) name += ".png";
  return name;
}

// The 240 x 112 RGBA pixels as a PNG, written whole or not at all (a temporary file renamed).
bool writePng(const std::filesystem::path& file, const std::vector<std::uint8_t>& rgba) {
  if (!wp::initVips()) return false;
  // The image refers to `rgba` without copying it, so the vector must stay alive and unchanged
  // until the PNG is encoded.
  auto image = wp::Image::adopt(
      vips_image_new_from_memory(rgba.data(), rgba.size(), wp::kWidth, wp::kHeight, 4, VIPS_FORMAT_UCHAR));
  if (!image) return false;
  // Raw memory says nothing about colour; this declares the bands as sRGB, the fourth being alpha.
  image.get()->Type = VIPS_INTERPRETATION_sRGB;
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_pngsave_buffer(image.get(), &buffer, &length, nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  // vips allocates the buffer with GLib's allocator, so GLib's free releases it.
  const GCharPtr png(static_cast<gchar*>(buffer));
  return g_file_set_contents(file.c_str(), png.get(), static_cast<gssize>(length), nullptr);
}

}  // namespace

struct WallpaperFraming::State {
  State(MainQueue& queue, std::function<void(const std::string&, ValueMap)> send)
      : mainQueue(queue), sendEvent(std::move(send)) {}
  MainQueue& mainQueue;
  std::function<void(const std::string&, ValueMap)> sendEvent;
  // Empty together with `handle` from the start of an open until it succeeds, and after a release.
  std::shared_ptr<const wp::FramedPicture> picture;  // the one working copy held
  std::string handle;
  // Number of the latest open, compared when a result arrives to tell whether it is still wanted.
  std::uint64_t opens = 0;
  std::uint64_t drops = 0;
  // Names the latest drop only; a further drop replaces both the id and the path.
  std::string dropId;
  std::filesystem::path dropped;
  std::unique_ptr<WindowInput> input;
  // Opening and saving may take a second; frames take milliseconds and never wait behind them.
  BackgroundWorker fileWorker;
  BackgroundWorker frameWorker;
};

namespace {

using State = WallpaperFraming::State;

// Opens `file` into the working copy, letting the previous one go first: two copies held at once
// would break the memory budget.
void openPicture(const std::shared_ptr<State>& state, const std::filesystem::path& file, const Promise& promise) {
  state->picture.reset();
  state->handle.clear();
  // If a second open starts before the first is done, `opens` is 2 when the result numbered 1
  // arrives, so that one is rejected as stale and cannot replace the newer picture.
  const std::uint64_t generation = ++state->opens;
  std::weak_ptr<State> weak = state;
  // The job carries the queue's bare address, so the queue must outlive it; State itself is held
  // weakly and may be gone by then.
  MainQueue* queue = &state->mainQueue;
  state->fileWorker.post([weak, queue, file, promise, generation] {
    auto opened = wp::FramedPicture::open(file);
    releaseFreeHeap();
    // State belongs to the main thread, so the result goes back there before it is stored.
    queue->post([weak, opened = std::move(opened), file, promise, generation] {
      auto s = weak.lock();
      // An opening error is reported first, with its own code, even if the window has closed or a
      // newer open has begun.
      if (auto* error = std::get_if<WallpaperError>(&opened)) return promise.reject(error->code(), error->message());
      if (!s) return promise.resolve(nullptr);
      if (generation != s->opens) return reject(promise, MessageId::FrameStale);
      s->picture = std::get<std::shared_ptr<const wp::FramedPicture>>(opened);
      s->handle = "picture-" + std::to_string(generation);
      promise.resolve(openedResult(s->handle, file.filename().string(), *s->picture));
    });
  });
}

void render(const std::shared_ptr<State>& state, const std::string& handle, const std::string& text,
            const Promise& promise) {
  // While an open is running there is no picture, so a request then is stale whatever handle it
  // names.
  if (!state->picture || handle != state->handle)
    return reject(promise, MessageId::FrameStale);
  auto frame = FrameReader(text).read();
  if (!frame) return reject(promise, MessageId::FrameBad, "{turns, zoom, centreX, centreY, fit, bar}");
  // clamp gets the parsed frame itself and returns a reason when it refuses it. The frame it
  // leaves behind is the one drawn and sent back, so the page should go on from the returned
  // frame.
  if (const auto reason = state->picture->geometry().clamp(*frame)) return reject(promise, MessageId::FrameBad, *reason);
  // The job holds its own reference to the picture and a copy of the frame, so a later open or
  // release cannot take them away while it draws.
  state->frameWorker.post([picture = state->picture, frame = *frame, promise] {
    const auto pixels = picture->render(frame);
    const wp::Placement p = picture->geometry().place(frame);
    auto whole = [](double v) { return static_cast<std::int64_t>(std::lround(v)); };
    promise.resolve(ValueMap{{"base64Rgba", base64::encode(pixels)},
                             {"frame", frameJson(frame)},
                             {"shownX", whole(p.shownX)},
                             {"shownY", whole(p.shownY)},
                             {"shownWidth", whole(p.shownWidth)},
                             {"shownHeight", whole(p.shownHeight)}});
  });
}

// One save dialog is kept between saves and shown again, as the open dialog is: GTK's file chooser
// leaves part of what it builds behind each time one is destroyed. A save asked for while the kept
// one is showing gets a dialog of its own.
GtkFileChooserNative* idleSaveDialog = nullptr;

GObjectPtr<GtkFileChooserNative> takeSaveDialog() {
  // Emptying the slot while taking the dialog is what makes a second save, asked for while this
  // one is showing, build its own.
  if (auto dialog = GObjectPtr<GtkFileChooserNative>::adopt(std::exchange(idleSaveDialog, nullptr))) {
    gtk_native_dialog_set_title(GTK_NATIVE_DIALOG(dialog.get()), pickerTexts().pngSaveTitle.c_str());
    return dialog;
  }
  auto dialog = GObjectPtr<GtkFileChooserNative>::adopt(
      gtk_file_chooser_native_new(pickerTexts().pngSaveTitle.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Only local files are offered, since the response handler needs a file system path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* png = gtk_file_filter_new();
  gtk_file_filter_set_name(png, pickerTexts().pngFilter.c_str());
  gtk_file_filter_add_mime_type(png, "image/png");
  gtk_file_filter_add_pattern(png, "*.png");
  // The chooser takes over the newly made filter, so it is not released here.
  gtk_file_chooser_add_filter(chooser, png);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), FALSE);
  return dialog;
}

// What one save needs while its dialog is showing. It is owned by the response handler's user
// data, then by the idle callback that deletes it. The weak state lets the feature go away under
// an open dialog.
struct PendingSave {
  std::weak_ptr<State> state;
  std::vector<std::uint8_t> rgba;
  Promise promise;
  GObjectPtr<GtkFileChooserNative> dialog;
};

void onSaveResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* save = static_cast<PendingSave*>(data);
  // The dialog is used again, so a handler left connected would run at the next save with a
  // PendingSave that has been deleted.
  g_signal_handlers_disconnect_by_data(dialog, data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (name) chosen = std::filesystem::path(name.get());
  }
  auto state = save->state.lock();
  // A cancelled dialog and a closed feature both resolve to null; neither is an error for the
  // page.
  if (!chosen || !state) {
    save->promise.resolve(nullptr);
  } else {
    state->fileWorker.post([file = *chosen, rgba = std::move(save->rgba), promise = save->promise] {
      if (writePng(file, rgba)) promise.resolve(ValueMap{{"name", file.filename().string()}});
      else reject(promise, MessageId::FrameSaveFailed);
    });
  }
  // The dialog is handed back (kept for the next save, or let go of) after its handler has returned.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer d) -> gboolean {
        auto* done = static_cast<PendingSave*>(d);
        // The first dialog to finish fills the empty slot, and release() passes its reference on.
        // If the slot is taken, deleting `done` drops the dialog instead.
        if (!idleSaveDialog) idleSaveDialog = done->dialog.release();
        delete done;
        return G_SOURCE_REMOVE;
      }, save, nullptr);
}

void saveAsPng(const std::shared_ptr<State>& state, const std::string& base64Rgba, const std::string& wanted,
               const Promise& promise) {
  // Four bytes for each of 240 x 112 pixels make 107520. writePng passes these dimensions to vips,
  // so a buffer of another size is refused before a dialog appears.
  auto rgba = base64::decodeStrict(base64Rgba);
  if (!rgba || rgba->size() != static_cast<std::size_t>(wp::kBytes))
    return reject(promise, MessageId::FrameBad, "240 x 112 RGBA");
  auto dialog = takeSaveDialog();
  // Kept as a bare pointer because the owning one moves into PendingSave, which keeps the dialog
  // alive while it is showing.
  GtkFileChooserNative* shown = dialog.get();
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(shown), suggestedPngName(wanted).c_str());
  auto* save = new PendingSave{state, std::move(*rgba), promise, std::move(dialog)};
  g_signal_connect(shown, "response", G_CALLBACK(onSaveResponse), save);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(shown));
}

}  // namespace

WallpaperFraming::WallpaperFraming(DesktopContext& context)
    : state_(std::make_shared<State>(context.mainQueue, context.sendEvent)) {
  // Both callbacks capture `this`, so WindowInput must not outlive this object; the destructor
  // resets it first.
  state_->input = std::make_unique<WindowInput>(
      context.mainQueue, [this](std::filesystem::path file) { fileDropped(file); },
      [this](const char* phase, double scale) {
        if (state_->sendEvent) state_->sendEvent("onPinch", ValueMap{{"phase", phase}, {"scale", decimal(scale)}});
      });
}

void WallpaperFraming::fileDropped(const std::filesystem::path& file) {
  // The page gets an id such as "drop-1" and the bare file name, never the path, which stays in
  // State until the id is sent back.
  state_->dropId = "drop-" + std::to_string(++state_->drops);
  state_->dropped = file;
  if (state_->sendEvent)
    state_->sendEvent("onPictureDropped", ValueMap{{"drop", state_->dropId}, {"name", file.filename().string()}});
}

// The working copy goes with the window; a frame being drawn keeps its own reference until done.
WallpaperFraming::~WallpaperFraming() {
  // Done explicitly because State is shared: another reference could keep it, and with it the
  // callbacks into this object, alive past this destructor.
  state_->input.reset();
  state_->picture.reset();
}

std::vector<MethodRecord> WallpaperFraming::methods() {
  std::weak_ptr<State> weak = state_;
  // Wraps a handler so that it runs with State locked for the length of the call, and answers null
  // once State is gone.
  auto with = [weak](auto body) {
    return [weak, body](const MethodArgs& args, Promise promise) {
      if (auto s = weak.lock()) body(s, args, promise);
      else promise.resolve(nullptr);
    };
  };
  return {
      {"openWallpaperPicture", {}, with([](const std::shared_ptr<State>& s, const MethodArgs&, const Promise& p) {
         // The dialog may stay open for long, so its callback holds State weakly and locks it
         // again when a file is chosen.
         std::weak_ptr<State> w = s;
         gtkPickUrl(PickKind::Image, [w, p](std::optional<std::filesystem::path> file) {
           auto state = w.lock();
           if (!file || !state) return p.resolve(nullptr);
           openPicture(state, *file, p);
         });
       }), nullptr},
      {"openDroppedPicture", {ArgType::Text}, with([](const std::shared_ptr<State>& s, const MethodArgs& a, const Promise& p) {
         // Before the first drop the id is empty and would match an empty argument, hence the
         // separate test. The id stays valid after use, so the same drop can be opened again until
         // another replaces it.
         if (s->dropId.empty() || a.text(0) != s->dropId)
           return reject(p, MessageId::DropUnknown);
         openPicture(s, s->dropped, p);
       }), nullptr},
      {"renderWallpaperFrame", {ArgType::Text, ArgType::Text},
       with([](const std::shared_ptr<State>& s, const MethodArgs& a, const Promise& p) { render(s, a.text(0), a.text(1), p); }),
       nullptr},
      {"saveWallpaperPng", {ArgType::Text, ArgType::Text},
       with([](const std::shared_ptr<State>& s, const MethodArgs& a, const Promise& p) { saveAsPng(s, a.text(0), a.text(1), p); }),
       nullptr},
      {"releaseWallpaperPicture", {ArgType::Text}, with([](const std::shared_ptr<State>& s, const MethodArgs& a, const Promise& p) {
         // A late release that names an earlier picture leaves the current one alone and still
         // resolves to null.
         if (a.text(0) == s->handle) {
           s->picture.reset();
           s->handle.clear();
         }
         p.resolve(nullptr);
       }), nullptr},
  };
}

}  // namespace k4::desktop
