// The flash map: the board's fixed flash partitions (Zephyr's names and signatures).
//
// The nRF5340 DK's partitions all lie on the SoC's internal flash (bootloader, image
// slots, TF-M storage, settings storage). The external QSPI NOR flash carries no
// partition: the firmware claims that whole device for the user drive.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <zephyr/device.h>

#ifdef __cplusplus
extern "C" {
#endif

struct flash_area {
    uint8_t fa_id;
    uint8_t fa_device_id;
    uint16_t pad16;
    off_t fa_off;
    size_t fa_size;
    const struct device* fa_dev;
    const char* fa_label;
};

struct flash_sector {
    off_t fs_off;
    size_t fs_size;
};

typedef void (*flash_area_cb_t)(const struct flash_area* fa, void* user_data);

// Calls user_cb for every partition of the board, in id order.
void flash_area_foreach(flash_area_cb_t user_cb, void* user_data);
// 0 and *fa for a known id, -ENOENT otherwise.
int flash_area_open(uint8_t id, const struct flash_area** fa);
void flash_area_close(const struct flash_area* fa);

// Offsets are relative to the area; ranges must lie inside it (-EINVAL). These work on
// any area record, also one built by the caller over a device.
int flash_area_read(const struct flash_area* fa, off_t off, void* dst, size_t len);
int flash_area_write(const struct flash_area* fa, off_t off, const void* src, size_t len);
int flash_area_erase(const struct flash_area* fa, off_t off, size_t len);
uint32_t flash_area_align(const struct flash_area* fa);
uint8_t flash_area_erased_val(const struct flash_area* fa);
const struct device* flash_area_get_device(const struct flash_area* fa);
const char* flash_area_label(const struct flash_area* fa);

// The erase pages of partition fa_id, relative to its start. *count holds the room in
// sectors on entry and the number filled on return; -ENOMEM when there is too little
// room, -ENOENT for an unknown id.
int flash_area_get_sectors(int fa_id, uint32_t* count, struct flash_sector* sectors);

// Partition ids by node label.
#define FIXED_PARTITION_ID(label) DT_CAT(FLASH_AREA_ID_, label)
#define FLASH_AREA_ID_boot_partition 0
#define FLASH_AREA_ID_slot0_partition 1
#define FLASH_AREA_ID_slot0_ns_partition 2
#define FLASH_AREA_ID_slot1_partition 3
#define FLASH_AREA_ID_slot1_ns_partition 4
#define FLASH_AREA_ID_tfm_ps_partition 5
#define FLASH_AREA_ID_tfm_its_partition 6
#define FLASH_AREA_ID_tfm_otp_partition 7
#define FLASH_AREA_ID_storage_partition 8

#ifdef __cplusplus
}
#endif
