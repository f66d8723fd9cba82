// Typed settings for the firmware's own keys: integers and quoted strings, with a short
// report on the console when a value is there but unusable (the caller then falls back
// to its default).
#include "supervisor/shared/settings.h"

#include <cstring>

#include "py/messages.h"
#include "py/print.h"

namespace {

void print_message(zv_rom_error_text_t msg, const char* key) {
  char buf[96];
  if (decompress_length(msg) > sizeof buf) return;
  zv_printf(&zv_plat_print, decompress(msg, buf), key);
}

void report(const char* key, settings_err_t err) {
  if (err != SETTINGS_ERR_UNICODE && err != SETTINGS_ERR_LENGTH && err != SETTINGS_ERR_BAD_VALUE) return;
  print_message(ZV_ERROR_TEXT("Error in settings.toml for %s: "), key);
  if (err == SETTINGS_ERR_UNICODE) {
    print_message(ZV_ERROR_TEXT("invalid Unicode escape"), key);
  } else if (err == SETTINGS_ERR_BAD_VALUE) {
    print_message(ZV_ERROR_TEXT("invalid value"), key);
  } else {
    print_message(ZV_ERROR_TEXT("value too long"), key);
  }
  zv_printf(&zv_plat_print, "\n");
}

}  // namespace

settings_err_t settings_get_int(const char* key, int32_t* value) {
  settings_err_t r = settings_get_int_quiet(key, value);
  report(key, r);
  return r;
}

settings_err_t settings_get_str(const char* key, char* value, size_t value_len) {
  bool quoted = false;
  settings_err_t r = settings_get_buf_terminated(key, value, value_len, &quoted);
  if (r == SETTINGS_OK && !quoted) r = SETTINGS_ERR_BAD_VALUE;
  if (r != SETTINGS_OK && value_len > 0) value[0] = '\0';
  report(key, r);
  return r;
}
