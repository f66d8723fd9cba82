// Interrupt masking. On the simulated board every emulated interrupt handler runs under
// one recursive lock; irq_lock() takes it for the calling thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Nests: each irq_lock() needs its irq_unlock(). The key is kept for the API's sake.
unsigned int irq_lock(void);
void irq_unlock(unsigned int key);

#ifdef __cplusplus
}
#endif
