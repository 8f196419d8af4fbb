#pragma once

// Small owning handles over GLib types, so that no code outside this file calls g_object_unref,
// g_variant_unref, g_free or g_error_free by hand: one handle per kind, used everywhere. Header-only, and only for the GLib side of the program: the link
// logic never includes it.

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace k4 {

/// An owning reference to a GObject. `adopt` takes over a reference the caller owns (sinking a
/// floating one); `ref` adds a reference of its own.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  GObjectPtr(std::nullptr_t) {}
  ~GObjectPtr() { reset(); }

  static GObjectPtr adopt(T* object) {
    GObjectPtr p;
    if (object && g_object_is_floating(object)) g_object_ref_sink(object);
    p.object_ = object;
    return p;
  }
  static GObjectPtr ref(T* object) {
    GObjectPtr p;
    if (object) g_object_ref(object);
    p.object_ = object;
    return p;
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  void reset() {
    if (object_) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  /// Gives up ownership without unreferencing.
  T* release() { return std::exchange(object_, nullptr); }
  /// For C out-parameters that hand over a reference (`vips_copy(in, image.out(), ...)`).
  T** out() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

/// A shared reference to a GVariant (immutable, so copies may be handed around freely). `adopt`
/// takes over the caller's reference: it sinks a floating one and keeps a full one (as iterators
/// and call replies hand out) without adding another; `ref` adds a reference of its own.
class GVariantPtr {
 public:
  GVariantPtr() = default;
  GVariantPtr(std::nullptr_t) {}
  ~GVariantPtr() { reset(); }

  static GVariantPtr adopt(GVariant* value) {
    GVariantPtr p;
    p.value_ = value ? g_variant_take_ref(value) : nullptr;
    return p;
  }
  static GVariantPtr ref(GVariant* value) {
    GVariantPtr p;
    p.value_ = value ? g_variant_ref(value) : nullptr;
    return p;
  }

  GVariantPtr(const GVariantPtr& other) : value_(other.value_) {
    if (value_) g_variant_ref(value_);
  }
  GVariantPtr(GVariantPtr&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  GVariantPtr& operator=(GVariantPtr other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }

  void reset() {
    if (value_) g_variant_unref(std::exchange(value_, nullptr));
  }
  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  GVariant* value_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GVariantIterDeleter {
  void operator()(GVariantIter* i) const { g_variant_iter_free(i); }
};
struct GListDeleter {
  void operator()(GList* l) const { g_list_free(l); }
};
struct GSListDeleter {
  void operator()(GSList* l) const { g_slist_free(l); }
};
struct GBytesDeleter {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct GStrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};
struct GUriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
struct GMappedFileDeleter {
  void operator()(GMappedFile* f) const { g_mapped_file_unref(f); }
};
struct GMainContextDeleter {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct GChecksumDeleter {
  void operator()(GChecksum* c) const { g_checksum_free(c); }
};
struct GSourceDeleter {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
/// A heap iterator as g_variant_get("(a...)", &iter) hands it out.
using GVariantIterPtr = std::unique_ptr<GVariantIter, GVariantIterDeleter>;
/// A list whose elements the list does not own (gtk_window_list_toplevels and the like).
using GListPtr = std::unique_ptr<GList, GListDeleter>;
using GSListPtr = std::unique_ptr<GSList, GSListDeleter>;
using GUriPtr = std::unique_ptr<GUri, GUriDeleter>;
using GMappedFilePtr = std::unique_ptr<GMappedFile, GMappedFileDeleter>;
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;
using GChecksumPtr = std::unique_ptr<GChecksum, GChecksumDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;
using GStrvPtr = std::unique_ptr<gchar*, GStrvDeleter>;
/// A main-loop source that is destroyed (never fires again) when the handle goes.
using GSourcePtr = std::unique_ptr<GSource, GSourceDeleter>;

/// Hands a new source to `context`, which keeps it until it is removed; our reference goes.
inline guint attachSource(GSource* source, GMainContext* context) {
  const guint id = g_source_attach(source, context);
  g_source_unref(source);
  return id;
}

/// For GError** out-parameters: `GErrorOut err; f(..., err.out()); if (err) ...`.
class GErrorOut {
 public:
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }
  GErrorPtr take() { return GErrorPtr(std::exchange(error_, nullptr)); }
  ~GErrorOut() {
    if (error_) g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace k4
