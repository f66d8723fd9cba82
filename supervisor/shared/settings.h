// Values from /settings.toml, read afresh on every request straight through the FAT
// engine, so they work before a Python heap exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/obj.h"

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

// Typed readers that report nothing. Integers as strtol reads them in base 0 (at most
// 15 characters); booleans exactly true or false; floats with an optional sign, inf,
// nan or what the float parser takes in full. All bare (unquoted) values.
settings_err_t settings_get_int_quiet(const char* key, int32_t* value);
settings_err_t settings_get_bool(const char* key, bool* value);
settings_err_t settings_get_float(const char* key, zv_float_t* value);
// A str for a quoted value, else a bool, int or float, tried in that order.
settings_err_t settings_get_obj(const char* key, zv_obj_t* value);
