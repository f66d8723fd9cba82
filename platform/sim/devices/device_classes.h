// Private to the device models: driver class tags (a device's `api` points at the tag
// of its driver, so each call can check it was handed the right kind of device) and
// small helpers they share.
#pragma once
#include <cstdint>
#include <zephyr/device.h>

namespace sim::devices {

struct DriverClass {
    const char* kind;
};

extern const DriverClass kGpioClass;
extern const DriverClass kUartClass;
extern const DriverClass kFlashClass;

inline bool is_a(const device* dev, const DriverClass& cls) {
    return dev != nullptr && dev->api == &cls;
}

// The board clock for time stamps, read without the cost a firmware poll pays in
// virtual time (the hardware records edges; nobody is polling).
uint64_t stamp_ticks();

}  // namespace sim::devices
