// The GPIO model: levels, the level log and edge interrupts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <zephyr/drivers/gpio.h>
#include <zephyr/kernel.h>
#include <sim/clock.h>
#include <sim/kernel.h>
#include <sim/gpio.h>
#include <sim/irq.h>
#include <zephyr/sys/errno_values.h>

namespace {

const device* p0() { return DEVICE_DT_GET(DT_NODELABEL(gpio0)); }
const device* p1() { return DEVICE_DT_GET(DT_NODELABEL(gpio1)); }

// The log keeps growing across tests, so a test notes its size first and passes that as start. A
// start beyond the end gives an empty result instead of an invalid iterator range.
std::vector<sim::GpioLevelChange> log_since(size_t start) {
    std::vector<sim::GpioLevelChange> all = sim::gpio_log();
    if (start > all.size()) return {};
    return {all.begin() + static_cast<long>(start), all.end()};
}

// Puts a pin back to a floating, undriven input at level 0 with no interrupt.
void reset_pin(const device* port, gpio_pin_t pin, const std::string& name) {
    // The interrupt goes off first so that the level changes below call nobody. The line is then
    // driven to 0, made an input and released, in that order: a floating line keeps its last
    // level, so releasing it without the drive could leave it at 1.
    gpio_pin_interrupt_configure(port, pin, GPIO_INT_DISABLE);
    sim::gpio_drive(name, 0, nullptr);
    gpio_pin_configure(port, pin, GPIO_INPUT);
    sim::gpio_drive(name, -1, nullptr);
}

TEST(Gpio, PortsAreTheDksTwo) {
    EXPECT_TRUE(device_is_ready(p0()));
    EXPECT_TRUE(device_is_ready(p1()));
    EXPECT_EQ(device_get_binding(p0()->name), p0());
    EXPECT_EQ(device_get_binding("no such device"), nullptr);
    // Port 0 has pins 0 to 31 and port 1 only 0 to 15, so the first refused pin differs between
    // them.
    EXPECT_EQ(gpio_pin_configure(p0(), 31, GPIO_INPUT), 0);
    EXPECT_EQ(gpio_pin_configure(p0(), 32, GPIO_INPUT), -Z_EINVAL);
    EXPECT_EQ(gpio_pin_configure(p1(), 15, GPIO_INPUT), 0);
    EXPECT_EQ(gpio_pin_configure(p1(), 16, GPIO_INPUT), -Z_EINVAL);
    EXPECT_EQ(gpio_pin_get_raw(p1(), 16), -Z_EINVAL);
    // Not a GPIO port.
    EXPECT_EQ(gpio_pin_configure(DEVICE_DT_GET(DT_NODELABEL(uart0)), 1, GPIO_INPUT), -Z_ENODEV);
    EXPECT_EQ(gpio_pin_configure(nullptr, 1, GPIO_INPUT), -Z_ENODEV);
    std::string error;
    EXPECT_EQ(sim::gpio_level("P1_16", &error), -1);
    EXPECT_FALSE(error.empty());
    // The drive is refused for an unknown port, for a pin number out of range and for a level
    // other than -1, 0 or 1.
    EXPECT_FALSE(sim::gpio_drive("P2_00", 1, &error));
    EXPECT_FALSE(sim::gpio_drive("P0_100", 1, &error));
    EXPECT_FALSE(sim::gpio_drive("P0_05", 2, &error));
}

TEST(Gpio, ContradictoryFlagsAreRejected) {
    EXPECT_EQ(gpio_pin_configure(p0(), 3, GPIO_INPUT | GPIO_PULL_UP | GPIO_PULL_DOWN), -Z_EINVAL);
    EXPECT_EQ(gpio_pin_configure(p0(), 3, GPIO_OUTPUT | GPIO_OUTPUT_INIT_LOW | GPIO_OUTPUT_INIT_HIGH), -Z_EINVAL);
    EXPECT_EQ(gpio_pin_configure(p0(), 3, GPIO_INPUT | GPIO_OPEN_DRAIN), -Z_EINVAL);
    // Asking for a level interrupt is not contradictory, so it gets "not supported" and not
    // "invalid".
    EXPECT_EQ(gpio_pin_interrupt_configure(p0(), 3, GPIO_INT_LEVEL_LOW), -Z_ENOTSUP);
}

// Output levels for the configurations the firmware uses, with and without an outside
// drive on the line.
TEST(Gpio, OutputLevels) {
    struct Case {
        const char* what;
        // The flags fix both views of the pin. With GPIO_ACTIVE_LOW the logical value is the
        // inverse of the electrical level, so "active-low set 1" ends at level 0 and logical 1.
        gpio_flags_t flags;
        int set_logical;   // -1: leave as configured
        int outside;       // -1: nobody drives the line
        int level;         // electrical
        int logical;       // gpio_pin_get
    };
    const Case cases[] = {
        {"push-pull low", GPIO_OUTPUT_LOW, -1, -1, 0, 0},
        {"push-pull high", GPIO_OUTPUT_HIGH, -1, -1, 1, 1},
        {"active-low inactive is high", GPIO_OUTPUT_INACTIVE | GPIO_ACTIVE_LOW, -1, -1, 1, 0},
        {"active-low active is low", GPIO_OUTPUT_ACTIVE | GPIO_ACTIVE_LOW, -1, -1, 0, 1},
        {"active-low set 1", GPIO_OUTPUT_INACTIVE | GPIO_ACTIVE_LOW, 1, -1, 0, 1},
        {"push-pull wins against the outside", GPIO_OUTPUT_HIGH, -1, 0, 1, 1},
        {"open drain low", GPIO_OUTPUT_LOW | GPIO_OPEN_DRAIN, -1, 1, 0, 0},
        {"open drain released follows the line", GPIO_OUTPUT_HIGH | GPIO_OPEN_DRAIN, -1, 0, 0, 0},
        {"open drain released pulled up", GPIO_OUTPUT_HIGH | GPIO_OPEN_DRAIN | GPIO_PULL_UP, -1, -1, 1, 1},
        {"open source high", GPIO_OUTPUT_HIGH | GPIO_OPEN_SOURCE, -1, 0, 1, 1},
        {"open source released pulled down", GPIO_OUTPUT_LOW | GPIO_OPEN_SOURCE | GPIO_PULL_DOWN, -1, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A released line keeps its last level, so without this reset a case could pass or fail on
        // what the previous one left behind.
        reset_pin(p1(), 7, "P1_07");
        // The outside drive is there before the pin is configured. A released open-drain output
        // drives nothing, so with 0 outside it reads 0, while a push-pull high still reads 1.
        sim::gpio_drive("P1_07", c.outside, nullptr);
        ASSERT_EQ(gpio_pin_configure(p1(), 7, c.flags), 0);
        if (c.set_logical >= 0) {
            ASSERT_EQ(gpio_pin_set(p1(), 7, c.set_logical), 0);
        }
        EXPECT_EQ(sim::gpio_level("P1_07", nullptr), c.level);
        // The level is read by line name, by pin and by port, and all three must agree; only
        // gpio_pin_get applies the active-low inversion.
        EXPECT_EQ(gpio_pin_get_raw(p1(), 7), c.level);
        EXPECT_EQ(gpio_pin_get(p1(), 7), c.logical);
        gpio_port_value_t port = 0;
        ASSERT_EQ(gpio_port_get_raw(p1(), &port), 0);
        EXPECT_EQ((port >> 7) & 1u, static_cast<unsigned>(c.level));
    }
    reset_pin(p1(), 7, "P1_07");
}

TEST(Gpio, InputsFollowDriveAndPull) {
    reset_pin(p0(), 4, "P0_04");
    // An outside drive beats the pull, and the pull decides once the drive is released. With
    // neither, the line stays where it was.
    ASSERT_EQ(gpio_pin_configure(p0(), 4, GPIO_INPUT | GPIO_PULL_UP), 0);
    EXPECT_EQ(gpio_pin_get_raw(p0(), 4), 1);
    ASSERT_TRUE(sim::gpio_drive("P0_04", 0, nullptr));
    EXPECT_EQ(gpio_pin_get_raw(p0(), 4), 0);
    ASSERT_TRUE(sim::gpio_drive("P0_04", -1, nullptr));  // released: the pull-up wins
    EXPECT_EQ(gpio_pin_get_raw(p0(), 4), 1);
    ASSERT_EQ(gpio_pin_configure(p0(), 4, GPIO_INPUT | GPIO_PULL_DOWN), 0);
    EXPECT_EQ(gpio_pin_get_raw(p0(), 4), 0);
    ASSERT_EQ(gpio_pin_configure(p0(), 4, GPIO_INPUT), 0);
    EXPECT_EQ(gpio_pin_get_raw(p0(), 4), 0) << "a floating line keeps its level";
    reset_pin(p0(), 4, "P0_04");
}

TEST(Gpio, PortWideOperations) {
    for (gpio_pin_t pin = 8; pin < 12; ++pin) ASSERT_EQ(gpio_pin_configure(p1(), pin, GPIO_OUTPUT_LOW), 0);
    // Pin 9 alone is active low. GPIO_OUTPUT_LOW is electrical, so it still starts at level 0, but
    // the logical port calls below treat it as inverted.
    ASSERT_EQ(gpio_pin_configure(p1(), 9, GPIO_OUTPUT_LOW | GPIO_ACTIVE_LOW), 0);
    ASSERT_EQ(gpio_port_set_bits_raw(p1(), 0x0500), 0);         // pins 8, 10 high
    gpio_port_value_t v = 0;
    ASSERT_EQ(gpio_port_get_raw(p1(), &v), 0);
    // The mask 0x0f00 keeps pins 8 to 11 and ignores whatever the rest of the port reads.
    EXPECT_EQ(v & 0x0f00, 0x0500u);
    // Toggling works on the electrical level whatever the polarity: 0x0500 ^ 0x0300 = 0x0600.
    ASSERT_EQ(gpio_port_toggle_bits(p1(), 0x0300), 0);          // 8 low, 9 high
    ASSERT_EQ(gpio_port_get_raw(p1(), &v), 0);
    EXPECT_EQ(v & 0x0f00, 0x0600u);
    ASSERT_EQ(gpio_port_set_masked(p1(), 0x0f00, 0x0000), 0);   // logical 0: pin 9 (active low) high
    ASSERT_EQ(gpio_port_get_raw(p1(), &v), 0);
    EXPECT_EQ(v & 0x0f00, 0x0200u);
    // The logical read inverts pin 9, so the raw 0x0200 comes back as 0 in these four bits.
    ASSERT_EQ(gpio_port_get(p1(), &v), 0);
    EXPECT_EQ(v & 0x0f00, 0x0000u);
    // The raw clear takes no notice of polarity and pulls pin 9 low as well.
    ASSERT_EQ(gpio_port_clear_bits_raw(p1(), 0x0f00), 0);
    ASSERT_EQ(gpio_port_get_raw(p1(), &v), 0);
    EXPECT_EQ(v & 0x0f00, 0u);
    for (gpio_pin_t pin = 8; pin < 12; ++pin) gpio_pin_configure(p1(), pin, GPIO_INPUT);
}

TEST(Gpio, LogRecordsLevelChangesWithTimes) {
    // The status LED, P0_28, active low like LED1..LED4.
    ASSERT_EQ(gpio_pin_configure(p0(), 28, GPIO_OUTPUT_ACTIVE | GPIO_ACTIVE_LOW), 0);
    // Taken after the configuration, so a level change made by configuring the pin is not counted.
    const size_t start = sim::gpio_log().size();
    const uint64_t t0 = sim::clock_ticks();
    ASSERT_EQ(gpio_pin_set(p0(), 28, 0), 0);   // off: high
    ASSERT_EQ(gpio_pin_set(p0(), 28, 0), 0);   // no change, no entry
    const uint64_t t1 = sim::clock_ticks();
    ASSERT_EQ(gpio_pin_set(p0(), 28, 1), 0);   // on: low
    // LED2 is another name for P0_29, and the log entry carries the port name whichever one was
    // used to drive it.
    ASSERT_TRUE(sim::gpio_drive("LED2", 1, nullptr));  // an undriven input line pulled high from outside
    const uint64_t t2 = sim::clock_ticks();
    const std::vector<sim::GpioLevelChange> log = log_since(start);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].pin, "P0_28");
    EXPECT_EQ(log[0].level, 1);
    EXPECT_EQ(log[1].pin, "P0_28");
    EXPECT_EQ(log[1].level, 0);
    EXPECT_EQ(log[2].pin, "P0_29");
    EXPECT_EQ(log[2].level, 1);
    // The clock readings taken between the calls bracket the stamps. The comparisons allow
    // equality because several steps can fall within one tick.
    EXPECT_GE(log[0].ticks, t0);
    EXPECT_LE(log[0].ticks, t1);
    EXPECT_GE(log[1].ticks, t1);
    EXPECT_LE(log[2].ticks, t2);
    EXPECT_LE(log[1].ticks, log[2].ticks);
    EXPECT_EQ(sim::gpio_level("LED1", nullptr), 0);
    reset_pin(p0(), 29, "P0_29");
}

// Firmware that toggles LED3 in a burst, then once more after a sleep.
int64_t g_t0, g_t1, g_t2;
// kernel_run takes a function without arguments, so the measured times come back through the
// globals.
int toggling_app() {
    const device* p = p0();
    gpio_pin_configure(p, 30, GPIO_OUTPUT_ACTIVE | GPIO_ACTIVE_LOW);  // on: low
    g_t0 = k_uptime_ticks();
    // The pin starts low, so the first toggle raises it, and after 50 toggles it is low again. The
    // one after the sleep is the 51st edge.
    for (int i = 0; i < 50; ++i) gpio_pin_toggle(p, 30);
    g_t1 = k_uptime_ticks();
    k_sleep(K_MSEC(250));
    gpio_pin_toggle(p, 30);
    g_t2 = k_uptime_ticks();
    return 0;
}

TEST(GpioClock, StampsFollowTheVirtualClockWithoutCostingTime) {
    // This leaves the line at 0, the level the app configures first, so that step adds no log
    // entry and exactly 51 edges remain.
    reset_pin(p0(), 30, "P0_30");
    sim::clock_configure(sim::ClockMode::Virtual);
    const size_t start = sim::gpio_log().size();
    const int result = sim::kernel_run(toggling_app);
    // The kernel is reset and the real clock restored before any assertion, so a failure here does
    // not leave later tests on virtual time.
    sim::kernel_reset_for_tests();
    sim::clock_configure(sim::ClockMode::Real);
    ASSERT_EQ(result, 0);
    const std::vector<sim::GpioLevelChange> log = log_since(start);
    // The 50 edges of the burst plus the one after the sleep. A wrong count stops the test before
    // log[50] is read.
    ASSERT_EQ(log.size(), 51u);
    // Recording an edge is the hardware's business: the burst takes no board time.
    EXPECT_LT(g_t1 - g_t0, 50);
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(log[i].pin, "P0_30");
        // Entry 0 is the first rise, so even entries are high and odd ones low.
        EXPECT_EQ(log[i].level, i % 2 == 0 ? 1 : 0);
        EXPECT_GE(log[i].ticks, static_cast<uint64_t>(g_t0));
        EXPECT_LE(log[i].ticks, static_cast<uint64_t>(g_t1));
    }
    // 250 ms later on the board clock: 8192 ticks.
    EXPECT_GE(log[50].ticks, static_cast<uint64_t>(g_t1) + 8192);
    EXPECT_LE(log[50].ticks, static_cast<uint64_t>(g_t2));
}

// The counters are atomic because an edge can be driven from another thread, and the handler then
// runs on that thread.
struct Capture {
    std::atomic<int> calls{0};
    std::atomic<bool> all_in_isr{true};
    std::atomic<uint32_t> pins{0};
    const device* port = nullptr;
    gpio_callback cb{};
};
// The handler gets no user pointer, so it finds its capture here. The pointer must be set before
// the callback can fire and stay valid until it is removed.
Capture* g_capture = nullptr;

void on_edge(const device* port, gpio_callback* cb, gpio_port_pins_t pins) {
    Capture* c = g_capture;
    EXPECT_EQ(cb, &c->cb);
    c->port = port;
    c->pins |= pins;
    // The flag is only ever cleared here, so one call outside interrupt context stays visible
    // however many good ones follow.
    if (!sim::in_isr()) c->all_in_isr = false;
    ++c->calls;
}

class GpioIrq : public testing::Test {
protected:
    void SetUp() override {
        g_capture = &capture_;
        // PUSH_BUTTON_1 / BUTTON1: active low with the pull-up, as the DK wires it.
        reset_pin(p0(), 23, "P0_23");
        // After the reset the line is at 0, and the pull-up raises it to 1, the released state.
        // The pin interrupt is still disabled, so this rise reaches no handler and each test
        // starts with zero calls.
        ASSERT_EQ(gpio_pin_configure(p0(), 23, GPIO_INPUT | GPIO_PULL_UP | GPIO_ACTIVE_LOW), 0);
        gpio_init_callback(&capture_.cb, on_edge, 1u << 23);
        ASSERT_EQ(gpio_add_callback(p0(), &capture_.cb), 0);
    }
    void TearDown() override {
        // The callback goes first: reset_pin changes the line, and the handler must not run once
        // g_capture is null.
        gpio_remove_callback(p0(), &capture_.cb);
        reset_pin(p0(), 23, "P0_23");
        g_capture = nullptr;
    }
    Capture capture_;
};

TEST_F(GpioIrq, EdgesFireTheCallbackAsAnInterrupt) {
    struct Case {
        gpio_flags_t mode;
        int press_calls;    // button pressed: the line falls
        int release_calls;  // released: the line rises again
    };
    const Case cases[] = {
        {GPIO_INT_EDGE_FALLING, 1, 0},   {GPIO_INT_EDGE_RISING, 0, 1},    {GPIO_INT_EDGE_BOTH, 1, 1},
        {GPIO_INT_EDGE_TO_ACTIVE, 1, 0}, {GPIO_INT_EDGE_TO_INACTIVE, 0, 1}, {GPIO_INT_DISABLE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode);
        ASSERT_EQ(gpio_pin_interrupt_configure(p0(), 23, c.mode), 0);
        // all_in_isr is not reset along with these, so the check after the loop covers the calls
        // of every mode.
        capture_.calls = 0;
        capture_.pins = 0;
        // The line rests at 1, so driving 0 is a falling edge. On this active-low pin that is also
        // the edge to active, which is why the falling and to-active modes expect the same counts.
        ASSERT_TRUE(sim::gpio_drive("BUTTON1", 0, nullptr));
        // The count is checked straight after the drive because the handler has run by the time
        // gpio_drive returns.
        EXPECT_EQ(capture_.calls, c.press_calls);
        EXPECT_EQ(gpio_pin_get(p0(), 23), 1) << "pressed reads active";
        ASSERT_TRUE(sim::gpio_drive("P0_23", 1, nullptr));
        EXPECT_EQ(capture_.calls, c.press_calls + c.release_calls);
        // Driving the level it already has is no edge.
        ASSERT_TRUE(sim::gpio_drive("P0_23", 1, nullptr));
        EXPECT_EQ(capture_.calls, c.press_calls + c.release_calls);
        // Modes that expect no call leave port from an earlier mode and pins at 0, so both are
        // checked only after a call.
        if (capture_.calls > 0) {
            EXPECT_EQ(capture_.pins, 1u << 23);
            EXPECT_EQ(capture_.port, p0());
        }
    }
    EXPECT_TRUE(capture_.all_in_isr);
}

TEST_F(GpioIrq, OnlyCallbacksForThePinRun) {
    ASSERT_EQ(gpio_pin_interrupt_configure(p0(), 23, GPIO_INT_EDGE_BOTH), 0);
    ASSERT_EQ(gpio_pin_configure(p0(), 24, GPIO_INPUT | GPIO_PULL_UP), 0);
    // Pin 24 has its own interrupt enabled, so its edge does occur. Only the callback's pin mask
    // keeps the handler from running.
    ASSERT_EQ(gpio_pin_interrupt_configure(p0(), 24, GPIO_INT_EDGE_BOTH), 0);
    ASSERT_TRUE(sim::gpio_drive("P0_24", 0, nullptr));
    EXPECT_EQ(capture_.calls, 0) << "the callback's mask is pin 23 only";
    ASSERT_TRUE(sim::gpio_drive("P0_23", 0, nullptr));
    EXPECT_EQ(capture_.calls, 1);
    ASSERT_EQ(gpio_remove_callback(p0(), &capture_.cb), 0);
    ASSERT_TRUE(sim::gpio_drive("P0_23", 1, nullptr));
    EXPECT_EQ(capture_.calls, 1) << "removed callbacks do not run";
    // A second removal is an error and not silently accepted. TearDown removes the callback once
    // more and ignores that result.
    EXPECT_EQ(gpio_remove_callback(p0(), &capture_.cb), -Z_EINVAL);
    gpio_pin_interrupt_configure(p0(), 24, GPIO_INT_DISABLE);
    reset_pin(p0(), 24, "P0_24");
}

TEST_F(GpioIrq, DriveFromAnotherThreadRunsTheHandlerThereInIsrContext) {
    ASSERT_EQ(gpio_pin_interrupt_configure(p0(), 23, GPIO_INT_EDGE_TO_ACTIVE), 0);
    EXPECT_FALSE(sim::in_isr());
    std::thread bench([] { sim::gpio_drive("P0_23", 0, nullptr); });
    // The join ensures that the handler is done before its results are read.
    bench.join();
    // all_in_isr starts out true, so it proves something only together with a call count of 1.
    EXPECT_EQ(capture_.calls, 1);
    EXPECT_TRUE(capture_.all_in_isr);
    EXPECT_FALSE(sim::in_isr());
}

TEST_F(GpioIrq, FirmwareDrivenOutputEdgesFireToo) {
    // An output looped to its own interrupt: writing it is an edge like any other.
    ASSERT_EQ(gpio_pin_configure(p0(), 23, GPIO_OUTPUT_LOW), 0);
    ASSERT_EQ(gpio_pin_interrupt_configure(p0(), 23, GPIO_INT_EDGE_RISING), 0);
    ASSERT_EQ(gpio_pin_set_raw(p0(), 23, 1), 0);
    EXPECT_EQ(capture_.calls, 1);
    EXPECT_TRUE(capture_.all_in_isr);
}

}  // namespace
