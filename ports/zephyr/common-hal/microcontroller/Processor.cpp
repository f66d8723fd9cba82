/*
 * Reads the chip's device ID into the caller's buffer; bytes the driver leaves unwritten stay
 * zero.
 */
#include "shared-bindings/microcontroller/Processor.h"

#include <cstring>

#include <zephyr/drivers/hwinfo.h>

void common_hal_mcu_processor_get_uid(uint8_t raw_id[COMMON_HAL_MCU_PROCESSOR_UID_LENGTH]) {
  std::memset(raw_id, 0, COMMON_HAL_MCU_PROCESSOR_UID_LENGTH);
  hwinfo_get_device_id(raw_id, COMMON_HAL_MCU_PROCESSOR_UID_LENGTH);
}
