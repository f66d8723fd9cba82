// Emulated interrupts. Every emulated interrupt handler (timer expiry, UART receive,
// GPIO edge, ...) runs under one recursive interrupt lock with the ISR flag set for the
// calling host thread, so firmware code sees the same exclusion as on the chip.
#pragma once

namespace sim {

void irq_lock();    // recursive for the owning host thread
void irq_unlock();
bool in_isr();      // true inside an IsrScope on this host thread

// Runs the enclosed code as an interrupt handler: takes the interrupt lock and marks the
// thread as in-ISR for its lifetime.
class IsrScope {
public:
    IsrScope();
    ~IsrScope();
    IsrScope(const IsrScope&) = delete;
    IsrScope& operator=(const IsrScope&) = delete;
};

}  // namespace sim
