// Chip reset.
#pragma once
#include <zephyr/toolchain.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_REBOOT_WARM 0
#define SYS_REBOOT_COLD 1

// Restarts the chip with all RAM state gone; does not return.
FUNC_NORETURN void sys_reboot(int type);

#ifdef __cplusplus
}
#endif
