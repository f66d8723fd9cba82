// Values from /settings.toml.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
  SETTINGS_OK = 0,
  SETTINGS_ERR_OPEN,
  SETTINGS_ERR_UNICODE,
  SETTINGS_ERR_LENGTH,
  SETTINGS_ERR_NOT_FOUND,
  SETTINGS_ERR_BAD_VALUE,
} settings_err_t;

settings_err_t settings_get_int(const char* key, int32_t* value);
settings_err_t settings_get_str(const char* key, char* value, size_t value_len);
