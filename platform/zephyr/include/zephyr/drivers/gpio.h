// GPIO driver interface (Zephyr's names, flag values and signatures).
#pragma once
#include <stdint.h>
#include <zephyr/device.h>

#ifdef __cplusplus
extern "C" {
#endif

// Lets firmware configure pins, read and drive them, and receive edge interrupts, either by port
// and pin number or through a gpio_dt_spec that bundles port, pin and polarity. Calls with raw in
// their name work on electrical levels, while their plain counterparts work on logical ones, where
// an active-low pin counts as 1 when its line is low. A pin is configured first, then its
// interrupt, and a callback is initialised before it is added to the port. The _dt helpers just
// unpack the spec and forward to the plain calls.
typedef uint8_t gpio_pin_t;
typedef uint32_t gpio_port_pins_t;
typedef uint32_t gpio_port_value_t;
typedef uint32_t gpio_flags_t;
typedef uint16_t gpio_dt_flags_t;

// Pin configuration.
#define GPIO_ACTIVE_LOW (1u << 0)
// Zero-valued flags such as this one only document the default; they cannot be tested with a mask.
#define GPIO_ACTIVE_HIGH (0u << 0)
#define GPIO_SINGLE_ENDED (1u << 1)
#define GPIO_PUSH_PULL (0u << 1)
#define GPIO_LINE_OPEN_DRAIN (1u << 2)
#define GPIO_LINE_OPEN_SOURCE (0u << 2)
#define GPIO_OPEN_DRAIN (GPIO_SINGLE_ENDED | GPIO_LINE_OPEN_DRAIN)
// Equals GPIO_SINGLE_ENDED alone, since the open-source line flag is 0; only bit 2 tells it from
// open drain.
#define GPIO_OPEN_SOURCE (GPIO_SINGLE_ENDED | GPIO_LINE_OPEN_SOURCE)
#define GPIO_PULL_UP (1u << 4)
#define GPIO_PULL_DOWN (1u << 5)

// From here on the flags lie above bit 15, so they do not fit in gpio_dt_flags_t and have to be
// passed in a gpio_flags_t.
#define GPIO_INPUT (1u << 16)
#define GPIO_OUTPUT (1u << 17)
#define GPIO_DISCONNECTED 0u
#define GPIO_OUTPUT_INIT_LOW (1u << 18)
#define GPIO_OUTPUT_INIT_HIGH (1u << 19)
#define GPIO_OUTPUT_INIT_LOGICAL (1u << 20)
#define GPIO_OUTPUT_LOW (GPIO_OUTPUT | GPIO_OUTPUT_INIT_LOW)
#define GPIO_OUTPUT_HIGH (GPIO_OUTPUT | GPIO_OUTPUT_INIT_HIGH)
#define GPIO_OUTPUT_INACTIVE (GPIO_OUTPUT | GPIO_OUTPUT_INIT_LOW | GPIO_OUTPUT_INIT_LOGICAL)
// The logical bit makes the initial level follow polarity: with GPIO_ACTIVE_LOW the flags are
// 0x1A0001 and the pin starts electrically low, where GPIO_OUTPUT_HIGH would start it high.
#define GPIO_OUTPUT_ACTIVE (GPIO_OUTPUT | GPIO_OUTPUT_INIT_HIGH | GPIO_OUTPUT_INIT_LOGICAL)

// Interrupt configuration.
#define GPIO_INT_DISABLE (1u << 21)
#define GPIO_INT_ENABLE (1u << 22)
#define GPIO_INT_LEVELS_LOGICAL (1u << 23)
#define GPIO_INT_EDGE (1u << 24)
#define GPIO_INT_LOW_0 (1u << 25)
#define GPIO_INT_HIGH_1 (1u << 26)
#define GPIO_INT_WAKEUP (1u << 28)

#define GPIO_INT_MODE_DISABLED GPIO_INT_DISABLE
// Level mode is simply the absence of GPIO_INT_EDGE.
#define GPIO_INT_MODE_LEVEL GPIO_INT_ENABLE
#define GPIO_INT_MODE_EDGE (GPIO_INT_ENABLE | GPIO_INT_EDGE)
#define GPIO_INT_TRIG_LOW GPIO_INT_LOW_0
#define GPIO_INT_TRIG_HIGH GPIO_INT_HIGH_1
#define GPIO_INT_TRIG_BOTH (GPIO_INT_LOW_0 | GPIO_INT_HIGH_1)

#define GPIO_INT_EDGE_RISING (GPIO_INT_ENABLE | GPIO_INT_EDGE | GPIO_INT_HIGH_1)
#define GPIO_INT_EDGE_FALLING (GPIO_INT_ENABLE | GPIO_INT_EDGE | GPIO_INT_LOW_0)
#define GPIO_INT_EDGE_BOTH (GPIO_INT_ENABLE | GPIO_INT_EDGE | GPIO_INT_LOW_0 | GPIO_INT_HIGH_1)
#define GPIO_INT_LEVEL_LOW (GPIO_INT_ENABLE | GPIO_INT_LOW_0)
#define GPIO_INT_LEVEL_HIGH (GPIO_INT_ENABLE | GPIO_INT_HIGH_1)
#define GPIO_INT_EDGE_TO_INACTIVE (GPIO_INT_ENABLE | GPIO_INT_LEVELS_LOGICAL | GPIO_INT_EDGE | GPIO_INT_LOW_0)
// On an active-low pin this triggers on the falling edge, because the high bit is read as the
// logical level.
#define GPIO_INT_EDGE_TO_ACTIVE (GPIO_INT_ENABLE | GPIO_INT_LEVELS_LOGICAL | GPIO_INT_EDGE | GPIO_INT_HIGH_1)
#define GPIO_INT_LEVEL_INACTIVE (GPIO_INT_ENABLE | GPIO_INT_LEVELS_LOGICAL | GPIO_INT_LOW_0)
#define GPIO_INT_LEVEL_ACTIVE (GPIO_INT_ENABLE | GPIO_INT_LEVELS_LOGICAL | GPIO_INT_HIGH_1)

struct gpio_callback;
typedef void (*gpio_callback_handler_t)(const struct device* port, struct gpio_callback* cb,
                                        gpio_port_pins_t pins);

// Filled by gpio_init_callback; `node` links it into its port's list.
struct gpio_callback {
    // The list runs through the caller's own struct, so it must stay valid and in place until the
    // callback is removed.
    struct gpio_callback* node;
    gpio_callback_handler_t handler;
    // Bit n stands for pin n, so pin 5 is 0x20; one callback can cover several pins.
    gpio_port_pins_t pin_mask;
};

struct gpio_dt_spec {
    const struct device* port;
    gpio_pin_t pin;
    gpio_dt_flags_t dt_flags;
};

// All calls answer 0 or a negative errno: -EINVAL for a pin the port lacks or
// contradictory flags, -ENOTSUP for what the model does not offer (level interrupts),
// -ENODEV for a device that is not a GPIO port.
int gpio_pin_configure(const struct device* port, gpio_pin_t pin, gpio_flags_t flags);
int gpio_pin_interrupt_configure(const struct device* port, gpio_pin_t pin, gpio_flags_t flags);

int gpio_port_get_raw(const struct device* port, gpio_port_value_t* value);
int gpio_port_get(const struct device* port, gpio_port_value_t* value);
// Pins outside mask keep their state: mask 0x0F with value 0x05 drives pins 0 and 2 high and pins
// 1 and 3 low.
int gpio_port_set_masked_raw(const struct device* port, gpio_port_pins_t mask, gpio_port_value_t value);
int gpio_port_set_masked(const struct device* port, gpio_port_pins_t mask, gpio_port_value_t value);
int gpio_port_set_bits_raw(const struct device* port, gpio_port_pins_t pins);
int gpio_port_clear_bits_raw(const struct device* port, gpio_port_pins_t pins);
int gpio_port_toggle_bits(const struct device* port, gpio_port_pins_t pins);
int gpio_port_set_bits(const struct device* port, gpio_port_pins_t pins);
int gpio_port_clear_bits(const struct device* port, gpio_port_pins_t pins);

// Single pins: 1 or 0, or a negative errno.
int gpio_pin_get_raw(const struct device* port, gpio_pin_t pin);
int gpio_pin_get(const struct device* port, gpio_pin_t pin);
int gpio_pin_set_raw(const struct device* port, gpio_pin_t pin, int value);
int gpio_pin_set(const struct device* port, gpio_pin_t pin, int value);
int gpio_pin_toggle(const struct device* port, gpio_pin_t pin);

// Callbacks run in interrupt context, once per edge, with the pins that changed.
void gpio_init_callback(struct gpio_callback* callback, gpio_callback_handler_t handler,
                        gpio_port_pins_t pin_mask);
int gpio_add_callback(const struct device* port, struct gpio_callback* callback);
int gpio_remove_callback(const struct device* port, struct gpio_callback* callback);

static inline bool gpio_is_ready_dt(const struct gpio_dt_spec* spec) {
    return device_is_ready(spec->port);
}
// Polarity and pull flags come from the spec, so extra need only add direction and initial state,
// such as GPIO_OUTPUT_INACTIVE.
static inline int gpio_pin_configure_dt(const struct gpio_dt_spec* spec, gpio_flags_t extra) {
    return gpio_pin_configure(spec->port, spec->pin, spec->dt_flags | extra);
}
// Leaves dt_flags out, so logical triggers depend on the polarity given earlier through
// gpio_pin_configure_dt.
static inline int gpio_pin_interrupt_configure_dt(const struct gpio_dt_spec* spec, gpio_flags_t flags) {
    return gpio_pin_interrupt_configure(spec->port, spec->pin, flags);
}
// A negative errno is also nonzero, so compare with 1 or check for < 0 rather than testing for
// truth.
static inline int gpio_pin_get_dt(const struct gpio_dt_spec* spec) {
    return gpio_pin_get(spec->port, spec->pin);
}
static inline int gpio_pin_set_dt(const struct gpio_dt_spec* spec, int value) {
    return gpio_pin_set(spec->port, spec->pin, value);
}
static inline int gpio_pin_toggle_dt(const struct gpio_dt_spec* spec) {
    return gpio_pin_toggle(spec->port, spec->pin);
}

#ifdef __cplusplus
}
#endif
