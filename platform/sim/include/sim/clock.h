// The board clock: 32768 kernel ticks per second since the chip started.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

enum class ClockMode { Real, Virtual };

constexpr uint32_t kTicksPerSecond = 32768;

// Chosen once, before the kernel starts.
void clock_configure(ClockMode mode);
ClockMode clock_mode();

// Kernel ticks since the chip started. In virtual mode every read from a firmware
// thread (outside interrupt handlers) costs one tick of virtual time, so busy-waits on
// the clock end; reads from other host threads (the bench) are free.
uint64_t clock_ticks();
uint64_t clock_ms();
// The same clock without a read's cost, for time stamps taken by the stand-in itself.
uint64_t clock_peek_ticks();

// Virtual mode, for the bench: hold the clock at now + ms at the latest (it stops
// there, whatever the firmware does) and return once it has reached that time.
// Timers due on the way fire in order. Afterwards the clock stays held until
// clock_release(). Fails (false, *error set) in real mode or if the firmware keeps
// running without idling or reading the clock for too long.
bool clock_advance(uint64_t ms, std::string* error);
// Let the virtual clock run free again (jumping to the next deadline whenever the
// firmware idles).
void clock_release();

}  // namespace sim
