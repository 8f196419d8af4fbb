#pragma once

#include <memory>

#include "common/NativeModule.h"
#include "host/ScriptHostApplication.h"

namespace k4::app {

/// The device-link module "PavluneBle" over the system's Bluetooth stack.
std::shared_ptr<NativeModule> makeBleModule(const host::HostContext& context);
/// The platform-services module "PavlunePlatform".
std::shared_ptr<NativeModule> makePlatformModule(const host::HostContext& context);
/// The desktop extension module "K4Desktop".
std::shared_ptr<NativeModule> makeDesktopModule(const host::HostContext& context);

}  // namespace k4::app
