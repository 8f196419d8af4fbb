#pragma once

// Small owning handles over GLib types, so that no code outside this file calls g_object_unref,
// g_variant_unref, g_free or g_error_free by hand: one handle per kind, used everywhere. Header-only, and only for the GLib side of the program: the link
// logic never includes it.

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace k4 {

/// How a reference-counted GLib type is taken over, referenced and released.
template <typename T>
struct GObjectRefs {
  // A floating reference (a fresh GInitiallyUnowned) is sunk; a full one is taken as it is.
  static void adopt(T* object) {
    if (g_object_is_floating(object)) g_object_ref_sink(object);
  }
  static void ref(T* object) { g_object_ref(object); }
  static void unref(T* object) { g_object_unref(object); }
};
struct GVariantRefs {
  // Sinks a floating reference and keeps a full one (as iterators and call replies hand out)
  // without adding another.
  static void adopt(GVariant* value) { g_variant_take_ref(value); }
  static void ref(GVariant* value) { g_variant_ref(value); }
  static void unref(GVariant* value) { g_variant_unref(value); }
};

/// An owning, copyable reference. `adopt` takes over a reference the caller owns; `ref` adds a
/// reference of its own.
template <typename T, typename Refs>
class GRefPtr {
 public:
  GRefPtr() = default;
  GRefPtr(std::nullptr_t) {}
  ~GRefPtr() { reset(); }

  static GRefPtr adopt(T* object) {
    GRefPtr p;
    if (object) Refs::adopt(object);
    p.object_ = object;
    return p;
  }
  static GRefPtr ref(T* object) {
    GRefPtr p;
    if (object) Refs::ref(object);
    p.object_ = object;
    return p;
  }

  GRefPtr(const GRefPtr& other) : object_(other.object_) {
    if (object_) Refs::ref(object_);
  }
  GRefPtr(GRefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRefPtr& operator=(GRefPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  void reset() {
    if (object_) Refs::unref(std::exchange(object_, nullptr));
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

/// A GObject of type T.
template <typename T>
using GObjectPtr = GRefPtr<T, GObjectRefs<T>>;
/// A GVariant; immutable, so copies may be handed around freely.
using GVariantPtr = GRefPtr<GVariant, GVariantRefs>;

/// Frees with `Free`: the deleter of a `unique_ptr` over a g_free-style type.
template <auto Free>
struct GDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using GFreeDeleter = GDeleter<g_free>;

struct GSourceDeleter {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GDeleter<g_error_free>>;
/// A heap iterator as g_variant_get("(a...)", &iter) hands it out.
using GVariantIterPtr = std::unique_ptr<GVariantIter, GDeleter<g_variant_iter_free>>;
/// A list whose elements the list does not own (gtk_window_list_toplevels and the like).
using GListPtr = std::unique_ptr<GList, GDeleter<g_list_free>>;
using GSListPtr = std::unique_ptr<GSList, GDeleter<g_slist_free>>;
using GUriPtr = std::unique_ptr<GUri, GDeleter<g_uri_unref>>;
using GMappedFilePtr = std::unique_ptr<GMappedFile, GDeleter<g_mapped_file_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, GDeleter<g_main_context_unref>>;
using GChecksumPtr = std::unique_ptr<GChecksum, GDeleter<g_checksum_free>>;
using GBytesPtr = std::unique_ptr<GBytes, GDeleter<g_bytes_unref>>;
using GStrvPtr = std::unique_ptr<gchar*, GDeleter<g_strfreev>>;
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
