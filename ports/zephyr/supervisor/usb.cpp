// Least body until the USB device work replaces it: the console is the board's CDC ACM
// port, which the stand-in connects without any set-up.
#include "supervisor/usb.h"

#include <zephyr/sys/printk.h>

void usb_init(void) { printk("Initializing USB\n"); }
void usb_set_defaults(void) {}
void usb_setup_with_vm(void) {}
