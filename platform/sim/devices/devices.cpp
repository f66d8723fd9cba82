// The board's device records and the lookups over them.
#include "device_classes.h"

#include <cstring>
#include <sim/clock.h>

namespace sim::devices {

// Identity is the address, not the text: is_a compares a device's api pointer with these objects.
const DriverClass kGpioClass{"gpio"};
const DriverClass kUartClass{"uart"};
const DriverClass kFlashClass{"flash"};

uint64_t stamp_ticks() { return sim::clock_peek_ticks(); }

}  // namespace sim::devices

namespace {

const device* const kAllDevices[] = {
    &sim_device_DT_N_gpio0,         &sim_device_DT_N_gpio1,         &sim_device_DT_N_uart0,
    &sim_device_DT_N_cdc_acm_uart0, &sim_device_DT_N_cdc_acm_uart1, &sim_device_DT_N_mx25r64,
    &sim_device_DT_N_flash_controller,
};

}  // namespace

// A null state counts as not ready, and so does an init that ran but left a nonzero init_res.
extern "C" bool device_is_ready(const struct device* dev) {
    return dev != nullptr && dev->state != nullptr && dev->state->initialized &&
           dev->state->init_res == 0;
}

extern "C" const struct device* device_get_binding(const char* name) {
    if (name == nullptr) return nullptr;
    for (const device* dev : kAllDevices) {
        // A device that is not ready is reported as not found, so "mx25r6435f@0" yields null until
        // flash_open has succeeded.
        if (std::strcmp(dev->name, name) == 0 && device_is_ready(dev)) return dev;
    }
    return nullptr;
}
