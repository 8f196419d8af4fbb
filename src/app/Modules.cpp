#include "app/Modules.h"

#include "app/StandInModules.h"

namespace k4::app {

std::shared_ptr<NativeModule> makeBleModule(const host::HostContext&) { return makeStandInBle(); }

std::shared_ptr<NativeModule> makePlatformModule(const host::HostContext& context) {
  return makeStandInPlatform(context.mainQueue);
}

}  // namespace k4::app
