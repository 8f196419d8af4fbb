#pragma once

#include <memory>

#include "common/MainQueue.h"
#include "common/NativeModule.h"

namespace k4::app {

/// Placeholders with the real method tables, used while a real module is not built into the
/// application: every call settles with the "nothing happened" value of its method.
std::shared_ptr<NativeModule> makeStandInBle();
std::shared_ptr<NativeModule> makeStandInPlatform(MainQueue& mainQueue);

}  // namespace k4::app
