// Device records: every driver instance of the board is one `struct device`.
#pragma once
#include <stdbool.h>
#include <stdint.h>
#include <zephyr/devicetree.h>

#ifdef __cplusplus
extern "C" {
#endif

struct device_state {
    uint8_t init_res;   // 0 when the driver's init succeeded
    bool initialized;
};

struct device {
    const char* name;
    const void* config;
    const void* api;            // the driver class; null for a device without a driver
    struct device_state* state;
    void* data;
};

// True when dev names a device whose driver is initialised and usable.
bool device_is_ready(const struct device* dev);
// The device with this name (see DT node comments in devicetree.h), or null.
const struct device* device_get_binding(const char* name);

// The stand-in device objects behind the board's devicetree nodes.
extern const struct device sim_device_DT_N_gpio0;
extern const struct device sim_device_DT_N_gpio1;
extern const struct device sim_device_DT_N_uart0;
extern const struct device sim_device_DT_N_cdc_acm_uart0;
extern const struct device sim_device_DT_N_cdc_acm_uart1;
extern const struct device sim_device_DT_N_mx25r64;
extern const struct device sim_device_DT_N_flash_controller;

#ifdef __cplusplus
}
#endif

// DEVICE_DT_GET(DT_NODELABEL(gpio0)) -> &sim_device_DT_N_gpio0
#define DEVICE_DT_GET(node_id) (&DT_CAT(sim_device_, node_id))
#define DEVICE_DT_NAME(node_id) (DEVICE_DT_GET(node_id)->name)
