// Random numbers. On the simulated board every generator is a deterministic stream from
// the board's entropy seed, so runs are reproducible.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Cryptographically secure generator; answers 0.
int sys_csrand_get(void* dst, size_t len);
uint32_t sys_rand32_get(void);
void sys_rand_get(void* dst, size_t len);

#ifdef __cplusplus
}
#endif
