#include "platform/GtkFilePicker.h"

#include <gtk/gtk.h>

#include <utility>

#include "common/GlibPtr.h"
#include "common/Messages.h"

namespace k4 {
namespace {

struct PendingPick {
  std::function<void(std::optional<std::filesystem::path>)> completion;
  GObjectPtr<GtkFileChooserNative> dialog;
  gulong handler = 0;
  bool answered = false;
};

// One dialog is kept between picks and shown again. GTK's file chooser leaves part of what it
// builds behind when it is destroyed (the icons it rendered, a callback per key typed into its
// location field): about 25 KB a dialog, which over a long session only grows. Kept, it also opens
// in the folder of the last pick. A pick that comes while the kept dialog is showing gets its own.
// Kept for the life of the process (a raw pointer: no unref at exit, after GTK is gone).
GtkFileChooserNative* idleDialog = nullptr;
// The dialogs speak the interface's language; the page says which once it has chosen.
PickerTexts& currentTexts() {
  static PickerTexts texts = defaultPickerTexts();
  return texts;
}

GObjectPtr<GtkFileChooserNative> takeDialog() {
  if (auto dialog = GObjectPtr<GtkFileChooserNative>::adopt(std::exchange(idleDialog, nullptr))) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    GSListPtr filters(gtk_file_chooser_list_filters(chooser));
    for (GSList* f = filters.get(); f; f = f->next) gtk_file_chooser_remove_filter(chooser, GTK_FILE_FILTER(f->data));
    gtk_file_chooser_unselect_all(chooser);
    gtk_native_dialog_set_title(GTK_NATIVE_DIALOG(dialog.get()), currentTexts().title.c_str());
    return dialog;
  }
  auto dialog = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      currentTexts().title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), FALSE);
  return dialog;
}

// Keeps the dialog for the next pick when none is kept yet; otherwise it goes with the handle.
void keepOrDrop(GObjectPtr<GtkFileChooserNative> dialog) {
  if (!idleDialog) idleDialog = dialog.release();
}

// GTK 3's entry completion, while it completes inline, makes a main-loop source for each text
// inserted and never drops the reference it made it with. GLib keeps a source in the context's
// lists until its last reference goes and walks those lists on every main-loop iteration, so each
// path typed into the dialog's location field made every later iteration of this process slower,
// for the rest of the session (in the soak benchmark, k4sync's CPU per link cycle doubled over
// 800 cycles). The field still lists the matching files as one types, and Tab still completes.
void keepInlineCompletionOff(GObject* completion, GParamSpec*, gpointer) {
  // The chooser turns it back on each time a folder has loaded.
  if (gtk_entry_completion_get_inline_completion(GTK_ENTRY_COMPLETION(completion)))
    gtk_entry_completion_set_inline_completion(GTK_ENTRY_COMPLETION(completion), FALSE);
}

constexpr const char* kGuardedKey = "k4-inline-completion-off";

// Text is only typed into a field with the focus, and the location field is made when first asked
// for: its completion is found as the focus reaches it.
void onFocus(GtkWindow*, GtkWidget* widget, gpointer) {
  if (!widget || !GTK_IS_ENTRY(widget)) return;
  GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(widget));
  if (!completion || g_object_get_data(G_OBJECT(completion), kGuardedKey)) return;
  g_object_set_data(G_OBJECT(completion), kGuardedKey, GINT_TO_POINTER(1));
  g_signal_connect(completion, "notify::inline-completion", G_CALLBACK(keepInlineCompletionOff), nullptr);
  keepInlineCompletionOff(G_OBJECT(completion), nullptr, nullptr);
}

// Without a portal, the native dialog shows a GTK dialog of its own, which it does not hand out:
// it is found among the windows once shown.
void guardLocationField() {
  GListPtr windows(gtk_window_list_toplevels());
  for (GList* w = windows.get(); w; w = w->next) {
    GObject* window = G_OBJECT(w->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || g_object_get_data(window, kGuardedKey)) continue;
    g_object_set_data(window, kGuardedKey, GINT_TO_POINTER(1));
    g_signal_connect(window, "set-focus", G_CALLBACK(onFocus), nullptr);
    onFocus(GTK_WINDOW(window), gtk_window_get_focus(GTK_WINDOW(window)), nullptr);
  }
}

GtkFileFilter* filter(const char* name, std::initializer_list<const char*> mimeTypes,
                      std::initializer_list<const char*> patterns) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, name);
  for (const char* type : mimeTypes) gtk_file_filter_add_mime_type(f, type);
  for (const char* pattern : patterns) gtk_file_filter_add_pattern(f, pattern);
  return f;
}

void addFilters(GtkFileChooser* chooser, PickKind kind) {
  // The chooser takes ownership of each filter (they are floating).
  switch (kind) {
    case PickKind::Text:
      // text/plain also matches its subtypes (source code, CSV, ...), as plain text should.
      gtk_file_chooser_add_filter(chooser, filter(currentTexts().textFiles.c_str(), {"text/plain"}, {"*.txt"}));
      break;
    case PickKind::Image:
      gtk_file_chooser_add_filter(chooser, filter(currentTexts().pictures.c_str(), {"image/*"}, {}));
      break;
    case PickKind::Binary:
      break;
  }
  gtk_file_chooser_add_filter(chooser, filter(currentTexts().allFiles.c_str(), {}, {"*"}));
}

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<PendingPick*>(data);
  if (pick->answered) return;
  pick->answered = true;
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (name) chosen = std::filesystem::path(name.get());
  }
  auto completion = std::move(pick->completion);
  // The dialog is handed back (kept for the next pick, or let go of) after this handler.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                   [](gpointer d) -> gboolean {
                     auto* done = static_cast<PendingPick*>(d);
                     g_signal_handler_disconnect(done->dialog.get(), done->handler);
                     keepOrDrop(std::move(done->dialog));
                     delete done;
                     return G_SOURCE_REMOVE;
                   },
                   pick, nullptr);
  completion(std::move(chosen));
}

}  // namespace

PickerTexts defaultPickerTexts() {
  return {messageText(MessageId::PickerTitle), messageText(MessageId::PickerTextFiles),
          messageText(MessageId::PickerPictures), messageText(MessageId::PickerAllFiles),
          messageText(MessageId::SaveTitle), messageText(MessageId::PngSaveTitle),
          messageText(MessageId::SaveFilterPng)};
}

void setPickerTexts(PickerTexts next) { currentTexts() = std::move(next); }

const PickerTexts& pickerTexts() { return currentTexts(); }

void gtkPickUrl(PickKind kind, std::function<void(std::optional<std::filesystem::path>)> completion) {
  auto dialog = takeDialog();
  GtkFileChooserNative* shown = dialog.get();
  addFilters(GTK_FILE_CHOOSER(shown), kind);
  auto* pick = new PendingPick{std::move(completion), std::move(dialog)};
  pick->handler = g_signal_connect(shown, "response", G_CALLBACK(onResponse), pick);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(shown));
  guardLocationField();
}

}  // namespace k4
