#include "desktop/ConsoleExport.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "common/GlibPtr.h"
#include "platform/GtkFilePicker.h"
#include "common/Messages.h"
#include "host/JsonReader.h"

namespace k4::desktop {

namespace {

constexpr const char* kDefaultName = "k4sync-console.txt";

void reject(const Promise& promise, MessageId id, const std::string& detail = "") {
  promise.reject(messageCode(id), std::string(messageText(id)) + detail);
}

// A name the dialog can offer as it is: one path component of valid UTF-8.
std::string suggestedName(const host::JsonValue* name) {
  if (!name || name->kind != host::JsonValue::Kind::String) return kDefaultName;
  const std::string& text = name->text;
  if (text.empty() || text.size() > 255 || text == "." || text == ".." || text.find('/') != std::string::npos ||
      text.find('\0') != std::string::npos || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return kDefaultName;
  return text;
}

// One dialog shown, with what is to happen to its answer. It owns the dialog, and goes (with
// the dialog) after the dialog's own response handler has returned.
struct PendingSave {
  ConsoleExport::Chosen chosen;
  GObjectPtr<GtkFileChooserNative> dialog;
};

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingSave*>(data);
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (name) path = std::filesystem::path(name.get());
  }
  auto chosen = std::move(pending->chosen);
  g_signal_handlers_disconnect_by_data(dialog, pending);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer d) -> gboolean {
        delete static_cast<PendingSave*>(d);
        return G_SOURCE_REMOVE;
      },
      pending, nullptr);
  if (chosen) chosen(std::move(path));
}

void askWithGtk(const std::string& name, ConsoleExport::Chosen chosen) {
  auto dialog = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      pickerTexts().saveTitle.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), FALSE);
  auto* pending = new PendingSave{std::move(chosen), dialog};
  g_signal_connect(dialog.get(), "response", G_CALLBACK(onResponse), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog.get()));
}

std::string systemReason(int error) { return std::system_category().message(error); }

}  // namespace

WriteResult writeTextFile(const std::filesystem::path& path, std::string_view text) {
  // O_NONBLOCK: a pipe without a reader fails at once (ENXIO) instead of holding the worker.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    if (error == EISDIR || error == ENXIO) return {WriteOutcome::NotAFile, ""};
    return {WriteOutcome::Failed, systemReason(error)};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return {WriteOutcome::NotAFile, ""};
  }
  // What the file held goes only once it is known to be a file.
  if (::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return {WriteOutcome::Failed, systemReason(error)};
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return {WriteOutcome::Failed, systemReason(error)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return {WriteOutcome::Failed, systemReason(errno)};
  return {WriteOutcome::Written, ""};
}

ConsoleExport::ConsoleExport(DesktopContext& context) : ConsoleExport(context, askWithGtk) {}

ConsoleExport::ConsoleExport(DesktopContext&, AskPath ask)
    : ask_(std::move(ask)), self_(std::make_shared<ConsoleExport*>(this)),
      worker_(std::make_unique<BackgroundWorker>()) {}

ConsoleExport::~ConsoleExport() {
  *self_ = nullptr;
  worker_.reset();
}

std::vector<MethodRecord> ConsoleExport::methods() {
  return {{"saveConsoleText", {ArgType::Text},
           [this](const MethodArgs& args, Promise p) { save(args.text(0), std::move(p)); }, nullptr}};
}

void ConsoleExport::save(const std::string& request, Promise promise) {
  auto parsed = host::readJson(request, 1, 2);
  std::string* text = nullptr;
  if (parsed && parsed->kind == host::JsonValue::Kind::Object) {
    // The last "text" counts, as JsonValue::member has it; it is moved out, not copied.
    for (auto it = parsed->members.rbegin(); it != parsed->members.rend(); ++it) {
      if (it->name != "text") continue;
      if (it->value.kind == host::JsonValue::Kind::String) text = &it->value.text;
      break;
    }
  }
  // Texts from the page are UTF-8 unless a script made a lone surrogate half: such a text is no
  // text a file should get.
  if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
    reject(promise, MessageId::SaveBadRequest);
    return;
  }
  if (asking_) {
    reject(promise, MessageId::SaveBusy);
    return;
  }
  asking_ = true;
  auto lines = std::make_shared<std::string>(std::move(*text));
  std::weak_ptr<ConsoleExport*> weak = self_;
  ask_(suggestedName(parsed->member("name")), [weak, lines, promise](std::optional<std::filesystem::path> path) {
    auto self = weak.lock();
    if (!self || !*self) return;  // the promise's host is gone; the bridge answers for it
    ConsoleExport& feature = **self;
    feature.asking_ = false;
    if (!path) {
      promise.resolve(nullptr);
      return;
    }
    feature.worker_->post([path = *path, lines, promise] {
      const WriteResult r = writeTextFile(path, *lines);
      if (r.outcome == WriteOutcome::Written)
        promise.resolve(ValueMap{{"path", path.string()}, {"bytes", static_cast<std::int64_t>(lines->size())}});
      else if (r.outcome == WriteOutcome::NotAFile)
        reject(promise, MessageId::SaveNotAFile);
      else
        reject(promise, MessageId::SaveFailed, r.reason);
    });
  });
}

}  // namespace k4::desktop
