// Disk access: block devices registered by name, used by file systems and the USB
// mass-storage class.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DISK_STATUS_OK 0x00
#define DISK_STATUS_UNINIT 0x01
#define DISK_STATUS_NOMEDIA 0x02
#define DISK_STATUS_WR_PROTECT 0x04

#define DISK_IOCTL_GET_SECTOR_COUNT 1
#define DISK_IOCTL_GET_SECTOR_SIZE 2
#define DISK_IOCTL_GET_ERASE_BLOCK_SZ 4
#define DISK_IOCTL_CTRL_SYNC 5
#define DISK_IOCTL_CTRL_INIT 6
#define DISK_IOCTL_CTRL_DEINIT 7

struct device;
struct disk_info;

struct disk_operations {
    int (*init)(struct disk_info* disk);
    int (*status)(struct disk_info* disk);
    int (*read)(struct disk_info* disk, uint8_t* data_buf, uint32_t start_sector, uint32_t num_sector);
    int (*write)(struct disk_info* disk, const uint8_t* data_buf, uint32_t start_sector, uint32_t num_sector);
    int (*ioctl)(struct disk_info* disk, uint8_t cmd, void* buff);
    int (*erase)(struct disk_info* disk, uint32_t start_sector, uint32_t num_sector);
};

struct disk_info {
    struct disk_info* next;  // registry link, the disk layer's own
    const char* name;
    const struct disk_operations* ops;
    const struct device* dev;
    uint32_t refcnt;
};

// 0, -EINVAL (no name or operations) or -EALREADY (the name is taken).
int disk_access_register(struct disk_info* disk);
int disk_access_unregister(struct disk_info* disk);

// By disk name; -ENODEV for an unknown disk, -ENOTSUP for a missing operation.
int disk_access_init(const char* pdrv);
int disk_access_status(const char* pdrv);
int disk_access_read(const char* pdrv, uint8_t* data_buf, uint32_t start_sector, uint32_t num_sector);
int disk_access_write(const char* pdrv, const uint8_t* data_buf, uint32_t start_sector, uint32_t num_sector);
int disk_access_ioctl(const char* pdrv, uint8_t cmd, void* buff);

#ifdef __cplusplus
}
#endif
