/*
 * Builds the three native modules from the host's context; AppDelegate's constructor passes these
 * functions to registerModule uncalled, so no module exists until one is invoked.
 */
#include "app/Modules.h"

#include "ble/PavluneBleModule.h"
#include "ble/bluez/BluezCentralFactory.h"
#include "desktop/K4DesktopModule.h"
#include "platform/PavlunePlatformModule.h"

namespace k4::app {

std::shared_ptr<NativeModule> makeBleModule(const host::HostContext& context) {
  // Module and central factory share one main queue, since a central must deliver its delegate
  // callbacks through it, never inside the causing call.
  return ble::PavluneBleModule::create(context.mainQueue, ble::bluez::bluezCentralFactory(context.mainQueue));
}

std::shared_ptr<NativeModule> makePlatformModule(const host::HostContext& context) {
  return PavlunePlatformModule::create(context.mainQueue, context.resourceDir, context.configDir);
}

std::shared_ptr<NativeModule> makeDesktopModule(const host::HostContext& context) {
  return desktop::K4DesktopModule::create(context.mainQueue, context.resourceDir, context.configDir);
}

}  // namespace k4::app
