// The USB device as the supervisor starts and resets it.
#pragma once

struct usbd_context;

void usb_init(void);            // once, after boot.py
void usb_set_defaults(void);    // CDC configuration back to its defaults (before boot.py)
void usb_setup_with_vm(void);   // parts of USB that need a runtime
bool usb_connected(void);       // never on this port
void usb_disconnect(void);

// Which CDC ACM ports usb_init registers (usb_cdc.enable in boot.py sets them).
bool usb_cdc_console_enabled(void);
bool usb_cdc_data_enabled(void);
void usb_cdc_set_enabled(bool console, bool data);

// The device context, for tests, and the stack taken down again as after a reset.
usbd_context* usb_device_context(void);
void usb_reset_for_tests(void);
