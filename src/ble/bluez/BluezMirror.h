#pragma once

// A local copy of bluetoothd's object tree (every object's interfaces and properties), kept
// current from InterfacesAdded / InterfacesRemoved / PropertiesChanged. The signals are
// subscribed before GetManagedObjects is asked, so nothing falls between the snapshot and the
// first signal; signals that arrive before the snapshot are older than it and are dropped. The
// mirror is updated first and its listener told afterwards. It follows bluetoothd's bus name:
// when the daemon goes away the tree is emptied (a crash sends no InterfacesRemoved), and when it
// comes back the snapshot is taken again.

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

#include "ble/bluez/BluezBus.h"

namespace k4::ble::bluez {

using Properties = std::map<std::string, GVariantPtr>;
using Interfaces = std::map<std::string, Properties>;

class BluezMirrorListener {
 public:
  virtual ~BluezMirrorListener() = default;
  /// bluetoothd has no owner on the bus; `wasPresent` tells whether it had one before.
  virtual void bluezVanished(bool wasPresent) = 0;
  /// A fresh snapshot is in the mirror.
  virtual void mirrorLoaded() = 0;
  virtual void mirrorLoadFailed(const CallFailure& failure) = 0;
  virtual void interfacesAdded(const std::string& path, const std::vector<std::string>& ifaces) = 0;
  /// `removed` holds what the mirror knew of the interfaces that went.
  virtual void interfacesRemoved(const std::string& path, const Interfaces& removed) = 0;
  virtual void propertiesChanged(const std::string& path, const std::string& iface,
                                 const std::vector<std::string>& changed) = 0;
};

class BluezMirror {
 public:
  BluezMirror(GDBusConnection* bus, GCancellable* cancellable, BluezMirrorListener& listener);
  ~BluezMirror();
  BluezMirror(const BluezMirror&) = delete;
  BluezMirror& operator=(const BluezMirror&) = delete;

  /// Subscribes and starts following bluetoothd's name.
  void start();
  /// Asks for a new snapshot (after an error such as access denied).
  void reload();

  bool loaded() const { return loaded_; }
  const Properties* properties(const std::string& path, const char* iface) const;
  GVariantPtr property(const std::string& path, const char* iface, const char* name) const;
  /// Every object path that has `iface`, in path order.
  std::vector<std::string> pathsWith(const char* iface) const;

 private:
  friend struct BluezMirrorProbe;  // the fuzz target plays signal bodies in without a bus

  static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                       const gchar* signal, GVariant* params, gpointer self);
  static void onNameAppeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);
  static void onNameVanished(GDBusConnection*, const gchar* name, gpointer self);

  void handleSignal(const std::string& path, const char* iface, const char* signal, GVariant* params);
  void handleAdded(GVariant* params);
  void handleRemoved(GVariant* params);
  void handlePropertiesChanged(const std::string& path, GVariant* params);
  void load();
  void loadSnapshot(GVariant* objects);
  static void readInterfaces(GVariant* dict, Interfaces& into, std::vector<std::string>* names);

  GDBusConnection* bus_;
  GCancellable* cancellable_;
  BluezMirrorListener& listener_;
  std::vector<guint> subscriptions_;
  guint nameWatch_ = 0;
  std::string owner_;
  bool everPresent_ = false;
  bool loaded_ = false;
  unsigned generation_ = 0;
  std::map<std::string, Interfaces> objects_;
};

}  // namespace k4::ble::bluez
