#pragma once

namespace k4::host {

/// The runtime injected before the bundle: a JavaScript function expression that the host calls
/// with its configuration (see runtime.js). Generated from runtime.js at build time.
extern const char* const kRuntimeSource;

}  // namespace k4::host
