#pragma once

// Small owning handles over GLib types, so that no code outside this file calls g_object_unref,
// g_free or g_error_free by hand. Header-only, and only for the GLib side of the program: the link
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

 private:
  T* object_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GVariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GBytesDeleter {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct GStrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};
struct GSourceDeleter {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;
using GStrvPtr = std::unique_ptr<gchar*, GStrvDeleter>;
/// A main-loop source that is destroyed (never fires again) when the handle goes.
using GSourcePtr = std::unique_ptr<GSource, GSourceDeleter>;

/// Adopts a GVariant, sinking a floating reference, so that builder results can be owned alike.
inline GVariantPtr adoptVariant(GVariant* v) {
  return GVariantPtr(v ? g_variant_ref_sink(v) : nullptr);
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
