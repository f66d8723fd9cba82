// The storage module's services for the rest of the firmware.
#pragma once

// Set by the USB device side: drops the drive from the host before the internal
// volume is re-created. Null while no USB drive is served.
extern void (*storage_usb_disconnect_hook)(void);

// Re-creates the internal drive (empty, labelled, default files) and resets the board.
[[noreturn]] void common_hal_storage_erase_filesystem(void);
