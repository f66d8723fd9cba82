// The GPIO model: ports P0 (32 pins) and P1 (16 pins) of the nRF5340, the electrical
// level of every pin, a time-stamped log of level changes, and edge interrupts.
//
// A pin's level comes from, in order: its own driver when it is a push-pull output (or
// a single-ended output in its driving state), an outside drive (a button, a wire, the
// bench), its pull resistor; a floating pin keeps the level it had.
#include "device_classes.h"
#include <zephyr/sys/errno_values.h>

#include <zephyr/drivers/gpio.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <sim/gpio.h>
#include <sim/irq.h>
#include <vector>

using sim::devices::kGpioClass;

namespace {

// Electrical values here are raw: 1 is high whatever the polarity. Only active_low knows about
// logical levels, and the calls without _raw in their name apply it on the way in or out.
struct PinState {
    gpio_flags_t flags = 0;      // direction, drive and pull as configured
    gpio_flags_t irq = 0;        // raw edge bits wanted (GPIO_INT_LOW_0/HIGH_1), 0 = off
    bool active_low = false;
    // Kept even while the pin is an input, so a value written early appears once the pin becomes
    // an output configured without an initial level.
    int out = 0;                 // the output register bit
    // Remembered while a push-pull output overrides it; the outside level shows again as soon as
    // the pin stops driving.
    int drive = -1;              // level forced from outside, -1 when nobody drives
    int level = 0;               // the electrical level now
};

// Pin masks are 32 bits wide with bit n for pin n, so a port can't hold more than 32 pins. pins
// has 32 slots on both ports, but pin_count bounds every loop and check, so P1 uses the first 16.
struct Port {
    const char* prefix;
    int pin_count;
    PinState pins[32];
    // Head of a singly linked list threaded through the callers' own records; a record has to stay
    // alive for as long as it is listed.
    gpio_callback* callbacks = nullptr;
};

constexpr size_t kLogLimit = 1u << 17;  // oldest entries go first

// Guards both ports, their callback lists and the log. It is not recursive, so no handler and no
// public GPIO call may run while it is held.
std::mutex g_mutex;
// The index is the digit in the pin name: parse_pin picks the port with n[1] - '0', and device_of
// relies on the same order.
Port g_ports[2] = {{"P0", 32, {}, nullptr}, {"P1", 16, {}, nullptr}};
std::deque<sim::GpioLevelChange> g_log;

device_state g_state0{0, true};
device_state g_state1{0, true};

Port* port_of(const device* dev);

// Interrupts found while the model was locked; fired once the lock is dropped.
struct Pending {
    const device* dev = nullptr;
    gpio_port_pins_t pins = 0;
};

// Example: an open-drain output with out == 1 has let go of the line, so it falls through to the
// outside drive and then the pulls: 1 with a pull-up, but 0 if the bench drives it to 0. With out
// == 0 it returns 0 whatever is outside. Open source is the mirror image, driving only when out ==
// 1.
int compute_level(const PinState& p) {
    if (p.flags & GPIO_OUTPUT) {
        if (!(p.flags & GPIO_SINGLE_ENDED)) return p.out;
        const bool open_drain = p.flags & GPIO_LINE_OPEN_DRAIN;
        if (open_drain && p.out == 0) return 0;
        if (!open_drain && p.out == 1) return 1;
    }
    if (p.drive >= 0) return p.drive;
    if (p.flags & GPIO_PULL_UP) return 1;
    if (p.flags & GPIO_PULL_DOWN) return 0;
    // Returning the old level means settle sees no change, so releasing a floating pin is neither
    // logged nor raises an interrupt.
    return p.level;
}

// Two digits, as in P0_08. The log therefore has one spelling per pin, even when the pin was
// driven as BUTTON3 or P0_8.
std::string pin_name(const Port& port, int pin) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s_%02d", port.prefix, pin);
    return buf;
}

const device* device_of(const Port* port) {
    return port == &g_ports[0] ? &sim_device_DT_N_gpio0 : &sim_device_DT_N_gpio1;
}

// Re-evaluates one pin after a change (lock held); logs and collects the edge.
void settle(Port& port, int pin, Pending& pending) {
    PinState& p = port.pins[pin];
    const int level = compute_level(p);
    // Writing the same value again, or changing a setting that doesn't move the level, stops here:
    // no log entry and no edge.
    if (level == p.level) return;
    p.level = level;
    if (g_log.size() >= kLogLimit) g_log.pop_front();
    g_log.push_back({sim::devices::stamp_ticks(), pin_name(port, pin), level});
    const gpio_flags_t edge = level ? GPIO_INT_HIGH_1 : GPIO_INT_LOW_0;
    // Only noted here, because the handlers need the lock dropped. Callers settle all their pins
    // first and then call fire once, so edges from one port write reach a callback together in one
    // pins mask.
    if (p.irq & edge) {
        pending.dev = device_of(&port);
        pending.pins |= 1u << pin;
    }
}

// Compares addresses and follows only records still listed, so cb itself is not read unless it is
// on the list. Lock held.
bool on_list(const Port& port, const gpio_callback* cb) {
    for (const gpio_callback* c = port.callbacks; c != nullptr; c = c->node) {
        if (c == cb) return true;
    }
    return false;
}

// Runs the port's callbacks for the pins that saw an edge, as the GPIO interrupt.
void fire(const Pending& pending) {
    if (pending.pins == 0) return;
    sim::IsrScope isr;
    Port* port = port_of(pending.dev);
    // A snapshot, so handlers can change the list during the walk. A callback added by a handler
    // waits for the next edge.
    std::vector<gpio_callback*> due;
    {
        std::lock_guard lock(g_mutex);
        for (gpio_callback* c = port->callbacks; c != nullptr; c = c->node) {
            if (c->pin_mask & pending.pins) due.push_back(c);
        }
    }
    for (gpio_callback* cb : due) {
        gpio_callback_handler_t handler;
        gpio_port_pins_t mask;
        {
            // A handler may remove a later callback; that one must not run any more.
            std::lock_guard lock(g_mutex);
            // This check comes before cb is read, since a removed record may no longer exist.
            // Handler and mask are then copied while the lock still keeps the record listed.
            if (!on_list(*port, cb)) continue;
            handler = cb->handler;
            mask = cb->pin_mask;
        }
        // Runs without g_mutex, so a handler may call the GPIO functions. If it changes a pin that
        // has an armed edge, the nested fire finishes before this loop goes on.
        if (handler != nullptr) handler(pending.dev, cb, mask & pending.pins);
    }
}

Port* port_of(const device* dev) {
    if (!sim::devices::is_a(dev, kGpioClass)) return nullptr;
    return static_cast<Port*>(dev->data);
}

bool valid_pin(const Port* port, gpio_pin_t pin) { return port != nullptr && pin < port->pin_count; }

// Sets output bits of the pins in mask to value (raw), then fires what changed.
int set_outputs(const device* dev, gpio_port_pins_t mask, gpio_port_value_t value) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    Pending pending;
    {
        std::lock_guard lock(g_mutex);
        for (int pin = 0; pin < port->pin_count; ++pin) {
            if (!(mask & (1u << pin))) continue;
            port->pins[pin].out = (value >> pin) & 1u;
            settle(*port, pin, pending);
        }
    }
    fire(pending);
    return 0;
}

// XOR with this mask converts raw to logical and back. With pins 2 and 5 active low it is 0x24.
// Lock held.
gpio_port_pins_t invert_mask(const Port& port) {
    gpio_port_pins_t mask = 0;
    for (int pin = 0; pin < port.pin_count; ++pin) {
        if (port.pins[pin].active_low) mask |= 1u << pin;
    }
    return mask;
}

// Names are case sensitive. BUTTON3 becomes P0_08 and gives port 0, pin 8; P0_8 gives the same.
// P1_16 fails because P1 ends at 15. On failure port and pin are left untouched.
bool parse_pin(const std::string& name, Port** port, int* pin) {
    struct Alias {
        const char* name;
        const char* pin;
    };
    // The DK's silkscreen names.
    static const Alias kAliases[] = {
        {"LED1", "P0_28"},    {"LED2", "P0_29"},    {"LED3", "P0_30"},    {"LED4", "P0_31"},
        {"BUTTON1", "P0_23"}, {"BUTTON2", "P0_24"}, {"BUTTON3", "P0_08"}, {"BUTTON4", "P0_09"},
    };
    std::string n = name;
    for (const Alias& a : kAliases) {
        if (n == a.name) n = a.pin;
    }
    if (n.size() < 4 || n[0] != 'P' || (n[1] != '0' && n[1] != '1') || n[2] != '_') return false;
    int number = 0;
    for (size_t i = 3; i < n.size(); ++i) {
        // Index 4 is the last one allowed, which limits the number to two digits and keeps it from
        // overflowing.
        if (n[i] < '0' || n[i] > '9' || i > 4) return false;
        number = number * 10 + (n[i] - '0');
    }
    Port* p = &g_ports[n[1] - '0'];
    if (number >= p->pin_count) return false;
    *port = p;
    *pin = number;
    return true;
}

}  // namespace

// The last member is what port_of casts back to Port. It has to agree with device_of, or
// interrupts would be reported for the wrong port.
extern "C" const struct device sim_device_DT_N_gpio0 = {"gpio@842500", nullptr, &kGpioClass, &g_state0,
                                                        &g_ports[0]};
extern "C" const struct device sim_device_DT_N_gpio1 = {"gpio@842800", nullptr, &kGpioClass, &g_state1,
                                                        &g_ports[1]};

extern "C" int gpio_pin_configure(const struct device* dev, gpio_pin_t pin, gpio_flags_t flags) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    if (!valid_pin(port, pin)) return -Z_EINVAL;
    if ((flags & (GPIO_PULL_UP | GPIO_PULL_DOWN)) == (GPIO_PULL_UP | GPIO_PULL_DOWN)) return -Z_EINVAL;
    if ((flags & (GPIO_OUTPUT_INIT_LOW | GPIO_OUTPUT_INIT_HIGH)) ==
        (GPIO_OUTPUT_INIT_LOW | GPIO_OUTPUT_INIT_HIGH)) {
        return -Z_EINVAL;
    }
    if ((flags & GPIO_SINGLE_ENDED) && !(flags & GPIO_OUTPUT)) return -Z_EINVAL;
    const bool active_low = flags & GPIO_ACTIVE_LOW;
    // Turns a logical start level into a raw one: on an active-low pin, logical high swaps
    // INIT_HIGH for INIT_LOW, so the pin starts at 0. The test for either flag matters, because
    // the XOR would otherwise set both.
    if ((flags & GPIO_OUTPUT_INIT_LOGICAL) && active_low) {
        if (flags & (GPIO_OUTPUT_INIT_LOW | GPIO_OUTPUT_INIT_HIGH)) {
            flags ^= GPIO_OUTPUT_INIT_LOW | GPIO_OUTPUT_INIT_HIGH;
        }
    }
    Pending pending;
    {
        std::lock_guard lock(g_mutex);
        PinState& p = port->pins[pin];
        p.active_low = active_low;
        // The output bit is set before the single settle below, so the pin goes straight to its
        // start level without a false edge in between. With neither INIT flag the earlier output
        // bit stays.
        if (flags & GPIO_OUTPUT) {
            if (flags & GPIO_OUTPUT_INIT_HIGH) p.out = 1;
            if (flags & GPIO_OUTPUT_INIT_LOW) p.out = 0;
        }
        // The armed edges in irq are left alone, so reconfiguring a pin can itself raise an
        // interrupt if its level moves.
        p.flags = flags & (GPIO_INPUT | GPIO_OUTPUT | GPIO_SINGLE_ENDED | GPIO_LINE_OPEN_DRAIN |
                           GPIO_PULL_UP | GPIO_PULL_DOWN);
        settle(*port, pin, pending);
    }
    fire(pending);
    return 0;
}

// Arms or disarms future edges only; the present level never triggers anything here.
// GPIO_INT_DISABLE wins over other flags.
extern "C" int gpio_pin_interrupt_configure(const struct device* dev, gpio_pin_t pin, gpio_flags_t flags) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    if (!valid_pin(port, pin)) return -Z_EINVAL;
    std::lock_guard lock(g_mutex);
    PinState& p = port->pins[pin];
    if (flags & GPIO_INT_DISABLE) {
        p.irq = 0;
        return 0;
    }
    if (!(flags & GPIO_INT_ENABLE)) return -Z_EINVAL;
    // Level interrupts would need re-triggering while the level lasts; the model has edges.
    if (!(flags & GPIO_INT_EDGE)) return -Z_ENOTSUP;
    gpio_flags_t edges = flags & (GPIO_INT_LOW_0 | GPIO_INT_HIGH_1);
    if (edges == 0) return -Z_EINVAL;
    // Polarity is resolved once, here, so the pin has to be configured as active low before this
    // call. Logical high on such a pin becomes GPIO_INT_LOW_0, the falling edge. Both edges
    // together must skip the swap, as the XOR would clear them and turn the interrupt off.
    if ((flags & GPIO_INT_LEVELS_LOGICAL) && p.active_low && edges != (GPIO_INT_LOW_0 | GPIO_INT_HIGH_1)) {
        edges ^= GPIO_INT_LOW_0 | GPIO_INT_HIGH_1;
    }
    p.irq = edges;
    return 0;
}

// Reads electrical levels, not output bits: an open-drain pin that has let go but is held low from
// outside reads 0.
extern "C" int gpio_port_get_raw(const struct device* dev, gpio_port_value_t* value) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    std::lock_guard lock(g_mutex);
    gpio_port_value_t v = 0;
    for (int pin = 0; pin < port->pin_count; ++pin) v |= static_cast<gpio_port_value_t>(port->pins[pin].level) << pin;
    *value = v;
    return 0;
}

extern "C" int gpio_port_get(const struct device* dev, gpio_port_value_t* value) {
    const int ret = gpio_port_get_raw(dev, value);
    if (ret != 0) return ret;
    // Taken only now because gpio_port_get_raw locks for itself. Its success also proves that
    // port_of won't return null below.
    std::lock_guard lock(g_mutex);
    *value ^= invert_mask(*port_of(dev));
    return 0;
}

extern "C" int gpio_port_set_masked_raw(const struct device* dev, gpio_port_pins_t mask, gpio_port_value_t value) {
    return set_outputs(dev, mask, value);
}

extern "C" int gpio_port_set_masked(const struct device* dev, gpio_port_pins_t mask, gpio_port_value_t value) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    gpio_port_pins_t invert;
    {
        std::lock_guard lock(g_mutex);
        invert = invert_mask(*port);
    }
    // The XOR may flip bits outside mask too, which set_outputs ignores. Example: mask 0x3, value
    // 0x1 and pin 0 active low give 0x0, so both pins go low.
    return set_outputs(dev, mask, value ^ invert);
}

extern "C" int gpio_port_set_bits_raw(const struct device* dev, gpio_port_pins_t pins) {
    return set_outputs(dev, pins, pins);
}

extern "C" int gpio_port_clear_bits_raw(const struct device* dev, gpio_port_pins_t pins) {
    return set_outputs(dev, pins, 0);
}

extern "C" int gpio_port_set_bits(const struct device* dev, gpio_port_pins_t pins) {
    return gpio_port_set_masked(dev, pins, pins);
}

extern "C" int gpio_port_clear_bits(const struct device* dev, gpio_port_pins_t pins) {
    return gpio_port_set_masked(dev, pins, 0);
}

// Flips the output bit rather than the level, so polarity plays no part. Reading and flipping
// under one lock keeps concurrent toggles from being lost.
extern "C" int gpio_port_toggle_bits(const struct device* dev, gpio_port_pins_t pins) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    Pending pending;
    {
        std::lock_guard lock(g_mutex);
        for (int pin = 0; pin < port->pin_count; ++pin) {
            if (!(pins & (1u << pin))) continue;
            port->pins[pin].out ^= 1;
            settle(*port, pin, pending);
        }
    }
    fire(pending);
    return 0;
}

extern "C" int gpio_pin_get_raw(const struct device* dev, gpio_pin_t pin) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    if (!valid_pin(port, pin)) return -Z_EINVAL;
    std::lock_guard lock(g_mutex);
    return port->pins[pin].level;
}

extern "C" int gpio_pin_get(const struct device* dev, gpio_pin_t pin) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    if (!valid_pin(port, pin)) return -Z_EINVAL;
    std::lock_guard lock(g_mutex);
    const PinState& p = port->pins[pin];
    return p.level ^ (p.active_low ? 1 : 0);
}

extern "C" int gpio_pin_set_raw(const struct device* dev, gpio_pin_t pin, int value) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    if (!valid_pin(port, pin)) return -Z_EINVAL;
    return set_outputs(dev, 1u << pin, value != 0 ? 1u << pin : 0);
}

// Any nonzero value counts as active. On an active-low pin, 5 becomes true != true, so the pin is
// written 0.
extern "C" int gpio_pin_set(const struct device* dev, gpio_pin_t pin, int value) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    if (!valid_pin(port, pin)) return -Z_EINVAL;
    bool active_low;
    {
        std::lock_guard lock(g_mutex);
        active_low = port->pins[pin].active_low;
    }
    return gpio_pin_set_raw(dev, pin, (value != 0) != active_low);
}

extern "C" int gpio_pin_toggle(const struct device* dev, gpio_pin_t pin) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENODEV;
    if (!valid_pin(port, pin)) return -Z_EINVAL;
    return gpio_port_toggle_bits(dev, 1u << pin);
}

// For records not yet on a list: clearing node on a listed one would cut off every callback behind
// it.
extern "C" void gpio_init_callback(struct gpio_callback* callback, gpio_callback_handler_t handler,
                                   gpio_port_pins_t pin_mask) {
    callback->node = nullptr;
    callback->handler = handler;
    callback->pin_mask = pin_mask;
}

// New records go to the front, so the latest one added runs first. A record has a single node link
// and can be on only one port's list at a time.
extern "C" int gpio_add_callback(const struct device* dev, struct gpio_callback* callback) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENOSYS;
    if (callback == nullptr) return -Z_EINVAL;
    std::lock_guard lock(g_mutex);
    // Adding twice moves the record to the front instead of looping the list.
    gpio_callback** link = &port->callbacks;
    while (*link != nullptr) {
        if (*link == callback) {
            *link = callback->node;
            break;
        }
        // Walks the links rather than the records, so the head and a later record are unlinked by
        // the same assignment.
        link = &(*link)->node;
    }
    callback->node = port->callbacks;
    port->callbacks = callback;
    return 0;
}

// A null or unlisted callback falls through to -Z_EINVAL. A handler may call this, even for its
// own record, since fire no longer reads it after the call.
extern "C" int gpio_remove_callback(const struct device* dev, struct gpio_callback* callback) {
    Port* port = port_of(dev);
    if (port == nullptr) return -Z_ENOSYS;
    std::lock_guard lock(g_mutex);
    for (gpio_callback** link = &port->callbacks; *link != nullptr; link = &(*link)->node) {
        if (*link == callback) {
            *link = callback->node;
            callback->node = nullptr;
            return 0;
        }
    }
    return -Z_EINVAL;
}

namespace sim {

// Returns a copy, oldest first, so the caller can go through it while pins keep changing.
std::vector<GpioLevelChange> gpio_log() {
    std::lock_guard lock(g_mutex);
    return {g_log.begin(), g_log.end()};
}

// Plays the outside world, running any armed interrupt handlers on the calling thread before it
// returns. Driving a push-pull output succeeds but doesn't change its level.
bool gpio_drive(const std::string& pin, int level, std::string* error) {
    Port* port;
    int number;
    if (!parse_pin(pin, &port, &number)) {
        if (error) *error = "no such pin: " + pin;
        return false;
    }
    if (level < -1 || level > 1) {
        if (error) *error = "level must be 0 or 1 (or -1 to let the pin float)";
        return false;
    }
    Pending pending;
    {
        std::lock_guard lock(g_mutex);
        port->pins[number].drive = level;
        settle(*port, number, pending);
    }
    fire(pending);
    return true;
}

// Gives the raw level, so active-low pins are not inverted; -1 can only mean a bad name.
int gpio_level(const std::string& pin, std::string* error) {
    Port* port;
    int number;
    if (!parse_pin(pin, &port, &number)) {
        if (error) *error = "no such pin: " + pin;
        return -1;
    }
    std::lock_guard lock(g_mutex);
    return port->pins[number].level;
}

}  // namespace sim
