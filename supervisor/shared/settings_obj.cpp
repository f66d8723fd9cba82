// Settings as Python values: a quoted string, or the first of boolean, integer and
// float that the bare text reads as. Nothing is reported; the caller decides.
#include <cmath>
#include <cstring>

#include "py/obj.h"
#include "py/objstr.h"
#include "py/parsenum.h"
#include "py/vstr.h"
#include "supervisor/shared/settings.h"

// Each reader scans the settings file afresh and writes its result only on success, so a caller's
// default survives a failure. The bool and float readers copy the text into a small stack buffer
// and must match all of it. The object reader first fetches the value into a growable string to
// learn whether it is quoted, then lets the typed readers try bare text in turn.
settings_err_t settings_get_bool(const char* key, bool* value) {
  char buf[16];
  bool quoted = false;
  settings_err_t r = settings_get_buf_terminated(key, buf, sizeof buf, &quoted);
  if (r != SETTINGS_OK) return r;
  if (quoted) return SETTINGS_ERR_BAD_VALUE;
  if (std::strcmp(buf, "true") == 0) {
    *value = true;
  } else if (std::strcmp(buf, "false") == 0) {
    *value = false;
  } else {
    return SETTINGS_ERR_BAD_VALUE;
  }
  return SETTINGS_OK;
}

settings_err_t settings_get_float(const char* key, zv_float_t* value) {
  char buf[48];
  bool quoted = false;
  settings_err_t r = settings_get_buf_terminated(key, buf, sizeof buf, &quoted);
  if (r != SETTINGS_OK) return r;
  if (quoted) return SETTINGS_ERR_BAD_VALUE;
  const char* p = buf;
  bool neg = false;
  // The sign comes off first so that "-inf" matches "inf" and is negated at the end.
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  zv_float_t f;
  if (std::strcmp(p, "inf") == 0) {
    f = INFINITY;
  } else if (std::strcmp(p, "nan") == 0) {
    f = NAN;
  } else {
    size_t len = std::strlen(p);
    // A second sign is not a number, though the parser might take it.
    if (len == 0 || *p == '+' || *p == '-') return SETTINGS_ERR_BAD_VALUE;
    const char* end = zv_parse_float_internal(p, len, &f);
    // The parser must stop exactly at the terminator: "1.5x" leaves the x over and is refused.
    if (end != p + len) return SETTINGS_ERR_BAD_VALUE;
  }
  *value = neg ? -f : f;
  return SETTINGS_OK;
}

settings_err_t settings_get_obj(const char* key, zv_obj_t* value) {
  vstr_t vstr;
  vstr_init(&vstr, 32);
  bool quoted = false;
  settings_err_t r = settings_get_vstr(key, &vstr, &quoted);
  if (r != SETTINGS_OK || quoted) {
    if (r == SETTINGS_OK) {
      // The scanner copies file bytes unchecked, so the encoding is tested before a str is made.
      if (!utf8_check(reinterpret_cast<const byte*>(vstr.buf), vstr.len)) {
        vstr_clear(&vstr);
        return SETTINGS_ERR_BAD_VALUE;
      }
      *value = zv_obj_new_str_from_vstr(&vstr);
    } else {
      vstr_clear(&vstr);
    }
    return r;
  }
  vstr_clear(&vstr);
  bool b = false;
  if (settings_get_bool(key, &b) == SETTINGS_OK) {
    *value = zv_obj_new_bool(b);
    return SETTINGS_OK;
  }
  int32_t i = 0;
  // Trying int before float keeps "10" an int, while "3000000000" exceeds int32_t and goes on to
  // the float reader.
  if (settings_get_int_quiet(key, &i) == SETTINGS_OK) {
    *value = zv_obj_new_int(i);
    return SETTINGS_OK;
  }
  zv_float_t f = 0;
  if (settings_get_float(key, &f) == SETTINGS_OK) {
    *value = zv_obj_new_float(f);
    return SETTINGS_OK;
  }
  return SETTINGS_ERR_BAD_VALUE;
}
