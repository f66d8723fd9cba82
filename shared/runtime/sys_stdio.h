// The console as sys.stdin, sys.stdout and sys.stderr, and the console calls they use.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/obj.h"
#include "supervisor/shared/serial.h"

// Record of the three standard stream objects: fd 0 stdin, 1 stdout, 2 stderr.
struct sys_stdio_obj_t {
    zv_obj_base_t base;
    int fd;
};

extern const zv_obj_type_t zv_type_textio_wrapper;
// The binary layer under each (sys.stdout.buffer): bytes pass unchanged.
extern const zv_obj_type_t zv_type_stdio_buffer;
extern const sys_stdio_obj_t zv_sys_stdin_obj;
extern const sys_stdio_obj_t zv_sys_stdout_obj;
extern const sys_stdio_obj_t zv_sys_stderr_obj;

// Console calls (weak fallbacks over the serial console here until the console
// routing provides them): a blocking byte read and read-readiness. Cooked output is
// the serial console's zv_hal_stdout_tx_strn_cooked.
int zv_hal_stdin_rx_chr(void);
uintptr_t zv_hal_stdio_poll(uintptr_t poll_flags);
