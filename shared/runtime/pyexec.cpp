// Least body until the REPL and file-runner work replaces it: the REPLs read what is
// typed and say that it runs no code yet; the result rules are the real ones.
#include "shared/runtime/pyexec.h"

#include <cstring>

#include "py/runtime_raise.h"
#include "supervisor/shared/serial.h"

pyexec_mode_kind_t pyexec_mode_kind = PYEXEC_MODE_FRIENDLY_REPL;

namespace {
const char kNoInterpreter[] = "The REPL does not run code yet.";
}  // namespace

int pyexec_result_from_exception(zv_obj_t exc, pyexec_result_t* result) {
  result->exception = ZV_OBJ_NULL;
  result->exception_line = -1;
  if (zv_obj_exception_match(exc, &zv_type_SystemExit)) {
    zv_obj_t value = zv_obj_exception_get_value(exc);
    int code = 0;
    if (zv_obj_is_small_int(value)) {
      code = static_cast<int>(zv_obj_small_int_value(value));
    } else if (value != zv_const_none) {
      code = 1;  // a message or another object: failure, as the reference does
    }
    result->return_code = PYEXEC_FORCED_EXIT | (code & 0xff);
  } else if (zv_obj_exception_match(exc, &zv_type_ReloadException)) {
    result->return_code = PYEXEC_RELOAD;
  } else {
    result->exception = exc;
    result->return_code =
        zv_obj_exception_match(exc, &zv_type_KeyboardInterrupt) ? PYEXEC_KEYBOARD_INTERRUPT : PYEXEC_EXCEPTION;
  }
  return result->return_code;
}

bool pyexec_file(const char* filename, pyexec_result_t* result) {
  std::strncpy(result->exception_filename, filename, sizeof(result->exception_filename) - 1);
  result->exception_filename[sizeof(result->exception_filename) - 1] = '\0';
  zv_hal_stdout_tx_str(kNoInterpreter);
  zv_hal_stdout_tx_str("\r\n");
  result->return_code = PYEXEC_EXCEPTION;
  result->exception = ZV_OBJ_NULL;
  result->exception_line = -1;
  return false;
}

int pyexec_friendly_repl(void) {
  serial_write("\r\nEmberlyn 10.3.0-alpha.2 on 2026-05-15; nRF5340 DK with nrf5340\r\n");
  static char line[256];
  for (;;) {
    zv_hal_stdout_tx_str(">>> ");
    size_t len = 0;
    for (;;) {
      char c = serial_read();
      if (c == 1) {  // Ctrl-A
        pyexec_mode_kind = PYEXEC_MODE_RAW_REPL;
        serial_write("\r\n");
        return 0;
      }
      if (c == 4) {  // Ctrl-D: soft reboot from an empty line
        if (len == 0) {
          serial_write("\r\n");
          return PYEXEC_FORCED_EXIT;
        }
        continue;
      }
      if (c == 3) {  // Ctrl-C drops the line
        serial_write("\r\nKeyboardInterrupt\r\n");
        break;
      }
      if (c == '\r' || c == '\n') {
        serial_write("\r\n");
        if (len > 0) {
          zv_hal_stdout_tx_str(kNoInterpreter);
          zv_hal_stdout_tx_str("\r\n");
        }
        break;
      }
      if (c == 8 || c == 127) {
        if (len > 0) {
          --len;
          serial_write("\b \b");
        }
        continue;
      }
      if (static_cast<unsigned char>(c) >= 32 && len < sizeof(line) - 1) {
        line[len++] = c;
        char echo[2] = {c, '\0'};
        serial_write(echo);
      }
    }
  }
}

int pyexec_raw_repl(void) {
  serial_write("raw REPL; CTRL-B to exit\r\n");
  for (;;) {
    serial_write(">");
    size_t len = 0;
    for (;;) {
      char c = serial_read();
      if (c == 2) {  // Ctrl-B: back to the friendly REPL
        pyexec_mode_kind = PYEXEC_MODE_FRIENDLY_REPL;
        serial_write("\r\n");
        return 0;
      }
      if (c == 3) {
        len = 0;
        continue;
      }
      if (c == 4) {
        if (len == 0) {  // soft reboot
          serial_write("\r\n");
          return PYEXEC_FORCED_EXIT;
        }
        serial_write("OK");
        serial_write("\x04");
        serial_write(kNoInterpreter);
        serial_write("\r\n\x04");
        break;
      }
      ++len;
    }
  }
}
