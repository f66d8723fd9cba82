// Values from /settings.toml, read afresh on every request straight through the FAT
// engine, so they work before a Python heap exists.
#pragma once

#include <cstddef>
#include <cstdint>

struct vstr_t;

typedef enum {
  SETTINGS_OK = 0,
  SETTINGS_ERR_OPEN,
  SETTINGS_ERR_UNICODE,
  SETTINGS_ERR_LENGTH,
  SETTINGS_ERR_NOT_FOUND,
  SETTINGS_ERR_BAD_VALUE,
} settings_err_t;

// The raw value of `key` appended to a growable vstr; *quoted tells whether it was a
// quoted string. The file is closed even when growing the vstr raises.
settings_err_t settings_get_vstr(const char* key, vstr_t* vstr, bool* quoted);
settings_err_t settings_get_raw_vstr(const char* key, vstr_t* vstr);
// The value NUL-terminated in value (value_len bytes with the NUL); no heap.
// SETTINGS_ERR_LENGTH when it does not fit, SETTINGS_ERR_BAD_VALUE when it holds a NUL
// (which the terminated form cannot carry).
settings_err_t settings_get_buf_terminated(const char* key, char* value, size_t value_len, bool* quoted);
// The same scan over settings text in memory instead of the file.
settings_err_t settings_scan_text(const uint8_t* text, size_t text_len, const char* key, char* value,
    size_t value_len, bool* quoted);

// Typed readers; they report problems on the console.
settings_err_t settings_get_int(const char* key, int32_t* value);
settings_err_t settings_get_str(const char* key, char* value, size_t value_len);
