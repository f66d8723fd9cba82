// Running a program file from the drive, and (least body until the REPL work replaces
// it) the REPLs, which read what is typed and say that they run no code yet.
#include "shared/runtime/pyexec.h"

#include <cstring>

#include <zephyr/sys/errno_values.h>

#include "extmod/vfs.h"
#include "extmod/vfs_fat.h"
#include "lib/fat/fat_engine.h"
#include "py/compile.h"
#include "py/lexer.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/parse.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "supervisor/shared/filesystem.h"
#include "supervisor/shared/serial.h"

// Runs a program file through reading, compiling and calling, and turns whatever ended it into a
// result code; beside that stand two console loops that take input. An exception raised at any
// stage lands in one handler in pyexec_file, which classifies it, records where it happened and
// prints it unless it was an exit or a reload. The two loops share this mode variable: each sets
// it to the other's mode before returning 0, so the caller can tell which to start next. A return
// of PYEXEC_FORCED_EXIT asks for a soft reboot instead.
pyexec_mode_kind_t pyexec_mode_kind = PYEXEC_MODE_FRIENDLY_REPL;

namespace {
const char kNoInterpreter[] = "The REPL does not run code yet.";
}  // namespace

// Exits and reloads leave the exception null, since they are not errors to report; any other
// exception is stored in result for the caller.
int pyexec_result_from_exception(zv_obj_t exc, pyexec_result_t* result) {
  result->exception = ZV_OBJ_NULL;
  // -1 stands for an unknown line until note_exception_place finds one.
  result->exception_line = -1;
  if (zv_obj_exception_match(exc, &zv_type_SystemExit)) {
    zv_obj_t value = zv_obj_exception_get_value(exc);
    int code = 0;
    // Only small integers carry their value over. An integer too large for that form falls into
    // the next branch and counts as 1.
    if (zv_obj_is_small_int(value)) {
      code = static_cast<int>(zv_obj_small_int_value(value));
    } else if (value != zv_const_none) {
      code = 1;  // a message or another object: failure, as the reference does
    }
    // SystemExit(3) gives 0x103, None gives 0x100 and a message gives 0x101. The mask makes 256
    // come out as 0x100 and -1 as 0x1ff.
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

namespace {

// The whole file on the heap; raises OSError when it cannot be read. The engine's file
// record is closed before anything can raise, so no open file outlives a failed read.
const char* read_program(const char* filename, size_t* len) {
  char abs[FF_CWD_BUF];
  if (!zv_vfs_abspath_buf(filename, abs, sizeof abs)) zv_raise_OSError(Z_ENAMETOOLONG);
  const char* inside = abs;
  fs_user_mount_t* vfs = filesystem_for_path(abs, &inside);
  if (vfs == nullptr) zv_raise_OSError(Z_ENOENT);
  // Comes before f_open so that the file is looked up in the revalidated volume.
  filesystem_revalidate(vfs);
  FIL f;
  FRESULT res = f_open(&vfs->fatfs, &f, inside, FA_READ);
  if (res != FR_OK) zv_raise_OSError_fresult(res);
  FSIZE_t size = f_size(&f);
  // One byte more than the file is needed for the closing NUL, so an empty file still gets a
  // buffer. The allocator that returns null is used because a raise at this point would skip
  // f_close. Sizes from 0x7fffffff up take the same out-of-memory path.
  char* buf = size < 0x7fffffff ? static_cast<char*>(m_malloc_maybe(static_cast<size_t>(size) + 1)) : nullptr;
  UINT got = 0;
  if (buf == nullptr) {
    res = FR_NOT_ENOUGH_CORE;
  } else {
    res = f_read(&f, buf, static_cast<UINT>(size), &got);
    // Fewer bytes than the file's size count as a disk error, so a truncated program is never
    // compiled.
    if (res == FR_OK && got != size) res = FR_DISK_ERR;
  }
  f_close(&f);
  // Lack of memory becomes MemoryError; the remaining codes become OSError below.
  if (res == FR_NOT_ENOUGH_CORE) zv_raise_msg(&zv_type_MemoryError, ZV_ERROR_TEXT("memory allocation failed"));
  if (res != FR_OK) zv_raise_OSError_fresult(res);
  buf[got] = '\0';
  *len = got;
  return buf;
}

// The innermost traceback entry: where the run stopped.
void note_exception_place(zv_obj_t exc, pyexec_result_t* result) {
  size_t n = 0;
  size_t* tb = nullptr;
  zv_obj_exception_get_traceback(exc, &n, &tb);
  // Entries come in groups of three values, with the file name first and the line second. Fewer
  // than three means no entry, and the place set earlier stands.
  if (n < 3) return;
  result->exception_line = static_cast<int>(tb[1]);
  // strncpy adds no NUL when the name fills the space, hence the explicit one below. The 33-byte
  // field keeps 32 characters, so a 40-character name loses its last 8.
  std::strncpy(result->exception_filename, qstr_str(tb[0]), sizeof(result->exception_filename) - 1);
  result->exception_filename[sizeof(result->exception_filename) - 1] = '\0';
}

}  // namespace

// True covers a normal end, SystemExit and a reload; false means another exception, including a
// file that could not be read or compiled.
bool pyexec_file(const char* filename, pyexec_result_t* result) {
  std::strncpy(result->exception_filename, filename, sizeof(result->exception_filename) - 1);
  result->exception_filename[sizeof(result->exception_filename) - 1] = '\0';
  result->return_code = 0;
  result->exception = ZV_OBJ_NULL;
  result->exception_line = 0;
  nlr_buf_t nlr;
  // nlr_push gives 0 on the first pass; a raise inside the block jumps back here with another
  // value and so continues below it.
  if (nlr_push(&nlr) == 0) {
    size_t len = 0;
    // Each step feeds the next: source text, lexer, parse tree, raw code, then a function without
    // arguments whose call runs the program.
    const char* source = read_program(filename, &len);
    qstr src_name = qstr_from_str(filename);
    zv_lexer_t* lex = zv_lexer_new_from_str_len(src_name, source, len, 0);
    zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
    zv_module_context_t* context = nullptr;
    zv_raw_code_t* rc = zv_compile_to_raw_code(&tree, src_name, false, &context);
    zv_obj_t fun = zv_make_function_from_proto_fun(rc, context, nullptr);
    zv_hal_set_interrupt_char(3);  // Ctrl-C stops the program
    zv_call_function_0(fun);
    zv_hal_set_interrupt_char(-1);
    // Needed on the normal way out only, since a raise has already removed this handler.
    nlr_pop();
    return true;
  }
  // A raise out of the program skips the call above, so Ctrl-C is disarmed here as well, before
  // anything is printed.
  zv_hal_set_interrupt_char(-1);
  zv_obj_t exc = static_cast<zv_obj_t>(nlr.ret_val);
  pyexec_result_from_exception(exc, result);
  // The exit and reload bits occur in neither 0x001 nor 0x082, so errors and Ctrl-C go on to be
  // printed.
  if (result->return_code & PYEXEC_FORCED_EXIT) return true;
  if (result->return_code & PYEXEC_RELOAD) return true;
  // Must follow the classification, which resets the line to -1.
  note_exception_place(exc, result);
  // Printing may raise too (a broken __str__): the run's result stands either way.
  nlr_buf_t print_nlr;
  if (nlr_push(&print_nlr) == 0) {
    zv_obj_print_exception(&zv_stdout_print, exc);
    nlr_pop();
  }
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
        // With text on the line, Ctrl-D is ignored.
        continue;
      }
      if (c == 3) {  // Ctrl-C drops the line
        serial_write("\r\nKeyboardInterrupt\r\n");
        break;
      }
      // Either character ends the line, so a terminal sending both produces an empty second line,
      // which merely prompts again.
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
          // Steps back, overwrites the character with a space and steps back again.
          serial_write("\b \b");
        }
        continue;
      }
      // The unsigned comparison lets bytes above 127 through even where char is signed. Once 255
      // bytes are held, further ones are dropped without an echo.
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
        // Forgets the input so far without an answer or a new prompt.
        len = 0;
        continue;
      }
      if (c == 4) {
        if (len == 0) {  // soft reboot
          serial_write("\r\n");
          return PYEXEC_FORCED_EXIT;
        }
        // The reply is framed for a program at the other end: OK, the output (empty here) closed
        // by byte 4, then the error text closed by another byte 4.
        serial_write("OK");
        serial_write("\x04");
        serial_write(kNoInterpreter);
        serial_write("\r\n\x04");
        break;
      }
      // Input is counted and not echoed; Ctrl-D needs to know only whether anything came before
      // it.
      ++len;
    }
  }
}
