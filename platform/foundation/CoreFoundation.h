#pragma once

// CoreFoundation's version number of the running system, as the device facts give it
// (cfVersion): 847.2 is iOS 7.0.

namespace foundation {

double kCFCoreFoundationVersionNumber();

} // namespace foundation
