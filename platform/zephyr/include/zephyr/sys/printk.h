// printk: kernel diagnostics to the board log, never to the Python console.
#pragma once
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

void printk(const char* fmt, ...) __attribute__((__format__(__printf__, 1, 2)));
void vprintk(const char* fmt, va_list ap) __attribute__((__format__(__printf__, 1, 0)));

#ifdef __cplusplus
}
#endif
