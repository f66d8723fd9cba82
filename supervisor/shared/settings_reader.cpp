// The scanner of /settings.toml: `key = value` lines before the first table header,
// read byte by byte through the engine's own sector buffer, and the integer reader the
// typed forms share.
#include <cstring>

#include "extmod/vfs_fat.h"
#include "lib/fat/fat_engine.h"
#include "py/nlr.h"
#include "py/vstr.h"
#include "supervisor/shared/filesystem.h"
#include "supervisor/shared/settings.h"

namespace {

// Where a value goes: a growable vstr, or a fixed buffer whose length keeps counting
// past its end so that a value too long is noticed rather than cut.
struct sink_t {
  vstr_t* vstr;
  char* buf;
  size_t cap;
  size_t len;
  bool nul;  // a NUL byte went in (from a \u0000 escape)
};

void put(sink_t* s, uint8_t b) {
  if (b == 0) s->nul = true;
  if (s->vstr != nullptr) {
    vstr_add_byte(s->vstr, b);
  } else if (s->len < s->cap) {
    s->buf[s->len] = static_cast<char>(b);
  }
  ++s->len;
}

void put_utf8(sink_t* s, uint32_t cp) {
  if (cp < 0x80) {
    put(s, uint8_t(cp));
  } else if (cp < 0x800) {
    put(s, uint8_t(0xC0 | (cp >> 6)));
    put(s, uint8_t(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    put(s, uint8_t(0xE0 | (cp >> 12)));
    put(s, uint8_t(0x80 | ((cp >> 6) & 0x3F)));
    put(s, uint8_t(0x80 | (cp & 0x3F)));
  } else {
    put(s, uint8_t(0xF0 | (cp >> 18)));
    put(s, uint8_t(0x80 | ((cp >> 12) & 0x3F)));
    put(s, uint8_t(0x80 | ((cp >> 6) & 0x3F)));
    put(s, uint8_t(0x80 | (cp & 0x3F)));
  }
}

void drop_tail(sink_t* s, size_t n) {
  if (n > s->len) n = s->len;
  s->len -= n;
  if (s->vstr != nullptr) vstr_cut_tail_bytes(s->vstr, n);
}

// A newline is not white space here: it ends the line.
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The bytes scanned: the open file, or text in memory.
struct src_t {
  FIL* file;
  const uint8_t* data;
  size_t len;
  size_t pos;
};

int next(src_t* f) {
  if (f->file == nullptr) return f->pos < f->len ? f->data[f->pos++] : 0;
  uint8_t c = 0;
  UINT got = 0;
  if (f_read(f->file, &c, 1, &got) != FR_OK || got == 0) return 0;
  return c;
}

bool at_end(src_t* f) {
  if (f->file == nullptr) return f->pos >= f->len;
  return f_tell(f->file) == f_size(f->file) || f->file->err != 0;
}

void seek_end(src_t* f) {
  if (f->file == nullptr) {
    f->pos = f->len;
  } else {
    f_lseek(f->file, f_size(f->file));
  }
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Base 16 as strtoul takes it (leading space, a sign, a 0x prefix), which must use up
// every byte; false otherwise. A negative number wraps as strtoul's does.
bool parse_hex_all(const char* p, uint32_t* out) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_value(p[2]) >= 0) p += 2;
  if (hex_value(*p) < 0) return false;
  uint64_t v = 0;
  for (; hex_value(*p) >= 0; ++p) {
    v = v * 16 + uint64_t(hex_value(*p));
    if (v > UINT32_MAX) v = UINT64_MAX;  // saturates like strtoul's ULONG_MAX
  }
  if (*p != '\0') return false;
  uint32_t r = v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
  *out = neg ? uint32_t(0u - r) : r;
  return true;
}

// Positions the file at the value of `key`; SETTINGS_OK with the value's first byte.
settings_err_t find_key(src_t* f, const char* key, int* first) {
  while (true) {
    if (at_end(f)) return SETTINGS_ERR_NOT_FOUND;
    int c = next(f);
    while (is_ws(c)) c = next(f);
    if (c == '[' || c == 0) {
      // A table header ends the part of the file that holds top-level keys.
      seek_end(f);
      continue;
    }
    const char* k = key;
    while (*k != '\0' && c == static_cast<uint8_t>(*k)) {
      ++k;
      c = next(f);
    }
    if (*k == '\0') {
      while (is_ws(c)) c = next(f);
      if (c == '=') {
        c = next(f);
        while (is_ws(c)) c = next(f);
        *first = c;
        return SETTINGS_OK;
      }
    }
    while (c != '\n' && c != 0) c = next(f);
  }
}

settings_err_t read_value(src_t* f, int c, sink_t* out, bool* quoted) {
  if (c == '\n' || c == 0) return SETTINGS_ERR_BAD_VALUE;
  *quoted = c == '"';
  if (!*quoted) {
    size_t trailing = 0;  // spaces, tabs and CRs at the current end
    while (c != '\n' && c != 0 && c != '#') {
      put(out, uint8_t(c));
      trailing = (c == ' ' || c == '\t' || c == '\r') ? trailing + 1 : 0;
      c = next(f);
    }
    drop_tail(out, trailing);
    return SETTINGS_OK;
  }
  while (true) {
    c = next(f);
    if (c == '\n' || c == 0) return SETTINGS_ERR_BAD_VALUE;
    if (c == '"') break;
    if (c != '\\') {
      put(out, uint8_t(c));
      continue;
    }
    c = next(f);
    switch (c) {
      case 'b': put(out, 8); break;
      case 'f': put(out, 12); break;
      case 'n': put(out, 10); break;
      case 'r': put(out, 13); break;
      case 't': put(out, 9); break;
      case 'v': put(out, 11); break;
      case 'u':
      case 'U': {
        int n = c == 'u' ? 4 : 8;
        char digits[9];
        for (int i = 0; i < n; ++i) digits[i] = static_cast<char>(next(f));
        digits[n] = '\0';
        uint32_t cp = 0;
        // A NUL among the digits (end of file) leaves some unused, so it is refused too.
        if (std::strlen(digits) != size_t(n) || !parse_hex_all(digits, &cp)) return SETTINGS_ERR_BAD_VALUE;
        if (cp >= 0x110000) return SETTINGS_ERR_UNICODE;
        put_utf8(out, cp);
        break;
      }
      case '\n':
      case 0:
        return SETTINGS_ERR_BAD_VALUE;
      default:
        put(out, uint8_t(c));
        break;
    }
  }
  c = next(f);
  while (is_ws(c)) c = next(f);
  if (c != '\n' && c != 0 && c != '#') return SETTINGS_ERR_BAD_VALUE;
  return SETTINGS_OK;
}

settings_err_t scan(src_t* src, const char* key, sink_t* out, bool* quoted) {
  int c = 0;
  settings_err_t result = find_key(src, key, &c);
  return result == SETTINGS_OK ? read_value(src, c, out, quoted) : result;
}

settings_err_t finish_fixed(settings_err_t r, const sink_t& out, char* value, size_t value_len) {
  if (r != SETTINGS_OK) return r;
  // A NUL from a \u0000 escape would cut the terminated string short unnoticed.
  if (out.nul) return SETTINGS_ERR_BAD_VALUE;
  if (out.len + 1 > value_len) return SETTINGS_ERR_LENGTH;
  value[out.len] = '\0';
  return SETTINGS_OK;
}

settings_err_t get(const char* key, sink_t* out, bool* quoted) {
  fs_user_mount_t* vfs = filesystem_tavrin();
  if (vfs == nullptr) return SETTINGS_ERR_OPEN;
  // The USB host may have rewritten the file since the engine last looked.
  filesystem_revalidate(vfs);
  FIL f;
  if (f_open(&vfs->fatfs, &f, "/settings.toml", FA_READ) != FR_OK) return SETTINGS_ERR_OPEN;
  src_t src = {&f, nullptr, 0, 0};
  settings_err_t result;
  if (out->vstr == nullptr) {
    result = scan(&src, key, out, quoted);
  } else {
    // Growing the vstr may raise: the file is closed before the exception goes on.
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
      result = scan(&src, key, out, quoted);
      nlr_pop();
    } else {
      f_close(&f);
      nlr_jump(nlr.ret_val);
    }
  }
  f_close(&f);
  return result;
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

settings_err_t settings_get_vstr(const char* key, vstr_t* vstr, bool* quoted) {
  sink_t out = {vstr, nullptr, 0, 0, false};
  bool q = false;
  settings_err_t r = get(key, &out, &q);
  if (quoted != nullptr) *quoted = q;
  return r;
}

settings_err_t settings_get_raw_vstr(const char* key, vstr_t* vstr) { return settings_get_vstr(key, vstr, nullptr); }

settings_err_t settings_get_buf_terminated(const char* key, char* value, size_t value_len, bool* quoted) {
  sink_t out = {nullptr, value, value_len, 0, false};
  bool q = false;
  settings_err_t r = get(key, &out, &q);
  if (quoted != nullptr) *quoted = q;
  return finish_fixed(r, out, value, value_len);
}

settings_err_t settings_scan_text(const uint8_t* text, size_t text_len, const char* key, char* value,
    size_t value_len, bool* quoted) {
  src_t src = {nullptr, text, text_len, 0};
  sink_t out = {nullptr, value, value_len, 0, false};
  bool q = false;
  settings_err_t r = scan(&src, key, &out, &q);
  if (quoted != nullptr) *quoted = q;
  return finish_fixed(r, out, value, value_len);
}

settings_err_t settings_get_int_quiet(const char* key, int32_t* value) {
  char buf[16];
  bool quoted = false;
  settings_err_t r = settings_get_buf_terminated(key, buf, sizeof buf, &quoted);
  if (r == SETTINGS_OK && (quoted || !parse_int(buf, value))) r = SETTINGS_ERR_BAD_VALUE;
  return r;
}
