// Least body until the settings-file work replaces it: there is no file system to read
// /settings.toml from, so every key is missing.
#include "supervisor/shared/settings.h"

settings_err_t settings_get_int(const char* key, int32_t* value) {
  (void)key;
  (void)value;
  return SETTINGS_ERR_NOT_FOUND;
}

settings_err_t settings_get_str(const char* key, char* value, size_t value_len) {
  (void)key;
  if (value_len > 0) value[0] = '\0';
  return SETTINGS_ERR_NOT_FOUND;
}
