// The processor as the supervisor reads it.
#pragma once

#include <cstdint>

constexpr unsigned COMMON_HAL_MCU_PROCESSOR_UID_LENGTH = 8;
void common_hal_mcu_processor_get_uid(uint8_t raw_id[COMMON_HAL_MCU_PROCESSOR_UID_LENGTH]);
