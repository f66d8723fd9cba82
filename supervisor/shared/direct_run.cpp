// Direct-run mode entry. Until the interpreter lands it can only say so.
#include <zephyr/device.h>
#include <zephyr/drivers/uart.h>

#include "sim/app.h"

extern "C" int emberlyn_direct_run(const char* filename, const char* source, size_t len) {
    (void)filename;
    (void)source;
    (void)len;
    const struct device* console = DEVICE_DT_GET(DT_NODELABEL(cdc_acm_uart0));
    for (const char* s = "emberlyn: this build has no Python interpreter yet; nothing was run\n"; *s; ++s)
        uart_poll_out(console, static_cast<unsigned char>(*s));
    return 1;
}
