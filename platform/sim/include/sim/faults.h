// Faults the bench can inject into services that are not a device of their own.
#pragma once

namespace sim {

// The next n allocations from the port allocator's memory fail (n < 0: all of them).
void malloc_fail(int n);

}  // namespace sim

// Asked by the port allocator before each allocation.
extern "C" bool sim_malloc_should_fail(void);
