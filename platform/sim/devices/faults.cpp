// Allocation faults for the port allocator, armed from the bench or a test.
#include <atomic>
#include <sim/faults.h>

namespace {
// > 0: that many allocations still to fail; < 0: all fail; 0: none.
std::atomic<int> g_fail_count{0};
}  // namespace

namespace sim {
void malloc_fail(int n) { g_fail_count.store(n); }
}  // namespace sim

extern "C" bool sim_malloc_should_fail(void) {
    int n = g_fail_count.load();
    for (;;) {
        if (n < 0) return true;
        if (n == 0) return false;
        // Only one of several racing allocators may take each armed failure.
        if (g_fail_count.compare_exchange_weak(n, n - 1)) return true;
    }
}
