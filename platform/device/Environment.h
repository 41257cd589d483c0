#pragma once

// What foundation reads of the phone it runs on. The device facts live in a property-list
// file, which only the floor above foundation can read (devicefacts/DeviceFacts); it hands
// its answers in here when the platform library loads, so foundation asks the device
// without depending on the floors above it. The device root (DeviceRoot) sits beside this,
// on the same lowest floor.

#include <optional>
#include <string>

namespace device {

// The answers foundation needs; every member is set.
struct FactsSource {
    double (*cfVersion)();
    std::string (*language)();
    std::string (*locale)();
    std::optional<double> (*fixedClock)();
};

class Environment {
public:
    // Called once, while the platform library loads, before anything asks.
    static void setFactsSource(const FactsSource& source);

    static double cfVersion();
    static std::string language();
    static std::string locale();
    // nullopt: the system clock; else seconds since 1970 of the fixed device clock.
    static std::optional<double> fixedClock();
};

} // namespace device
