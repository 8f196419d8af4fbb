#include "app/Modules.h"

#include "app/StandInModules.h"

#if K4_HAVE_BLE_MODULE
#include "ble/PavluneBleModule.h"
#include "ble/bluez/BluezCentralFactory.h"
#endif
#if K4_HAVE_PLATFORM_MODULE
#include "platform/PavlunePlatformModule.h"
#endif

namespace k4::app {

std::shared_ptr<NativeModule> makeBleModule(const host::HostContext& context) {
#if K4_HAVE_BLE_MODULE
  return ble::PavluneBleModule::create(context.mainQueue, ble::bluez::bluezCentralFactory(context.mainQueue));
#else
  (void)context;
  return makeStandInBle();
#endif
}

std::shared_ptr<NativeModule> makePlatformModule(const host::HostContext& context) {
#if K4_HAVE_PLATFORM_MODULE
  return PavlunePlatformModule::create(context.mainQueue, context.resourceDir, context.configDir);
#else
  return makeStandInPlatform(context.mainQueue);
#endif
}

}  // namespace k4::app
