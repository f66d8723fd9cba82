// The disk-access driver through which the USB host reads and writes the internal
// drive ("TAVRIN"): host writes suspend auto-reload until the host syncs, and a sync
// after content changed starts the reload.
#pragma once

#include <zephyr/storage/disk_access.h>

inline constexpr const char kUsbDiskName[] = "TAVRIN";

// The driver record, registered by usb_init.
disk_info* usb_disk_info(void);

int usb_disk_init(disk_info* disk);
int usb_disk_status(disk_info* disk);
int usb_disk_read(disk_info* disk, uint8_t* buf, uint32_t start_sector, uint32_t count);
int usb_disk_write(disk_info* disk, const uint8_t* buf, uint32_t start_sector, uint32_t count);
int usb_disk_ioctl(disk_info* disk, uint8_t cmd, void* buff);

// The drive claim and the pending-content flag, for tests.
bool usb_disk_locked(void);
bool usb_disk_content_written(void);
// Back to a fresh chip: no claim, no content written.
void usb_disk_reset(void);
