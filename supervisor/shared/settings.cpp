// Typed settings: integers and quoted strings, with a short report on the console
// when a value is there but unusable (the caller then falls back to its default).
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

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit(char c, int base) {
  int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 99;
  return d < base ? d : -1;
}

// strtol in base 0 over the whole text (trailing white space allowed); false when
// nothing was parsed, something else follows, or the value leaves int32_t.
bool parse_int(const char* p, int32_t* out) {
  while (is_space(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit(p[2], 16) >= 0) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  if (digit(*p, base) < 0) return false;
  int64_t v = 0;
  for (; digit(*p, base) >= 0; ++p) {
    v = v * base + digit(*p, base);
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  while (is_space(*p)) ++p;
  if (*p != '\0') return false;
  *out = int32_t(v);
  return true;
}

}  // namespace

settings_err_t settings_get_int(const char* key, int32_t* value) {
  char buf[16];
  bool quoted = false;
  settings_err_t r = settings_get_buf_terminated(key, buf, sizeof buf, &quoted);
  if (r == SETTINGS_OK && (quoted || !parse_int(buf, value))) r = SETTINGS_ERR_BAD_VALUE;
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
