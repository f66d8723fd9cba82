// The USB device as the supervisor starts and resets it.
#pragma once

void usb_init(void);
void usb_set_defaults(void);    // CDC configuration back to its defaults
void usb_setup_with_vm(void);   // parts of USB that need a runtime
