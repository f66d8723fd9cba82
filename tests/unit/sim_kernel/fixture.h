// A fresh chip per test: virtual clock at 0, the scenario run as the firmware's main.
#pragma once
#include <gtest/gtest.h>

#include <zephyr/kernel.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sim/clock.h>
#include <sim/kernel.h>

namespace kt {

inline std::function<int()>& scenario() {
    static std::function<int()> f;
    return f;
}

// Runs body on the firmware main thread and returns its result.
inline int run_main(std::function<int()> body, size_t stack = sim::kMainStackSize) {
    scenario() = std::move(body);
    return sim::kernel_run([]() { return scenario()(); }, stack);
}

class Kernel : public ::testing::Test {
protected:
    void SetUp() override {
        sim::kernel_reset_for_tests();
        sim::clock_configure(sim::ClockMode::Virtual);
    }
    void TearDown() override {
        sim::kernel_reset_for_tests();
        sim::clock_configure(sim::ClockMode::Virtual);
    }
};

// The board clock now, without paying a read (the test's own host thread reads free).
inline uint64_t peek_ticks() { return sim::clock_ticks(); }

// A thread-safe event log: (tick, what).
struct Trace {
    std::mutex m;
    std::vector<std::pair<uint64_t, std::string>> events;
    void add(uint64_t tick, std::string what) {
        std::lock_guard<std::mutex> l(m);
        events.emplace_back(tick, std::move(what));
    }
};

}  // namespace kt
